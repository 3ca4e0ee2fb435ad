# Catalog connectors: the source contract and field mapping, file, SQL and
# HTTP/JSON sources, and the factory that builds one from the settings.
if(TARGET velmo_store)
  velmo_add_library(velmo_sources
    SOURCES core/store/sources/base.cpp
    DEPS velmo_store velmo_util
    PRIVATE_DEPS PkgConfig::ICU)
endif()
