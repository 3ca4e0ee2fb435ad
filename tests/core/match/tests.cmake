velmo_add_test(test_match
  SOURCES core/match/test_vector_index.cpp core/match/test_match.cpp core/match/test_autotrigger.cpp
          core/match/test_hands_free.cpp
  DEPS velmo_match)
if(TARGET velmo_vision)
  velmo_add_test(test_verify SOURCES core/match/test_verify.cpp DEPS velmo_match velmo_vision)
endif()
