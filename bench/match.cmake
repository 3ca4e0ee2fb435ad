velmo_add_bench(bench_match SOURCES bench_match.cpp DEPS velmo_match)
