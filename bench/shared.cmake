# The shared catalog against a real MariaDB server: a fresh counter's pull
# and a scan during a sync.
if(TARGET velmo_shared AND TARGET velmo_context AND TARGET velmo_scene AND TARGET velmo_test_support)
  velmo_add_bench(bench_shared
    SOURCES bench_shared.cpp ${CMAKE_SOURCE_DIR}/tests/core/sources/mariadb_server.cpp
    DEPS velmo_shared velmo_context velmo_scene velmo_test_support)
endif()
