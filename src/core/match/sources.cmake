velmo_add_library(velmo_match
  SOURCES core/match/vector_index.cpp core/match/match.cpp core/match/autotrigger.cpp
  DEPS velmo_util opencv_core opencv_imgproc)
