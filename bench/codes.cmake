velmo_add_bench(bench_codes SOURCES bench_codes.cpp DEPS velmo_codes velmo_scene)
