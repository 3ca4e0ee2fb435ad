velmo_add_bench(bench_pipeline SOURCES bench_pipeline.cpp DEPS velmo_vision velmo_scene)
velmo_add_bench(bench_segment SOURCES bench_segment.cpp DEPS velmo_vision velmo_scene)
