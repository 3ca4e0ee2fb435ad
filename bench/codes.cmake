if(TARGET velmo_scene AND TARGET velmo_context)
  velmo_add_bench(bench_codes SOURCES bench_codes.cpp DEPS velmo_codes velmo_context velmo_scene)
endif()
