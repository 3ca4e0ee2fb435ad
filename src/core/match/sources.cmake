velmo_add_library(velmo_match
  SOURCES core/match/scoring.cpp core/match/vector_index.cpp core/match/match.cpp
          core/match/autotrigger.cpp core/match/hands_free.cpp core/match/verify.cpp
  DEPS velmo_util opencv_core opencv_imgproc opencv_calib3d)
# Every scoring kernel must give the same bits: no fusing multiply and add
# where the instruction set happens to allow it.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(core/match/scoring.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
endif()
# Codes read on a part matched to items (beside the code reader).
target_sources(velmo_codes PRIVATE core/match/code_match.cpp)
target_link_libraries(velmo_codes PUBLIC velmo_match)
