velmo_add_bench(bench_match SOURCES bench_match.cpp DEPS velmo_match)
if(TARGET velmo_scene AND TARGET velmo_vision)
  velmo_add_bench(bench_verify SOURCES bench_verify.cpp DEPS velmo_match velmo_vision velmo_scene)
endif()
