velmo_add_library(velmo_context
  SOURCES core/context/backup.cpp
  DEPS velmo_util)
