if(TARGET velmo_scene AND TARGET velmo_context)
  velmo_add_bench(bench_scan SOURCES bench_scan.cpp DEPS velmo_context velmo_scene)
endif()
