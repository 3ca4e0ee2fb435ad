# The Data Source screen: a 50,000-row catalog file imported, and the
# built-in table opened on 50,000 items.
if(TARGET velmo_ui AND TARGET velmo_context)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
  velmo_add_bench(bench_data_source_screen SOURCES bench_data_source_screen.cpp DEPS velmo_ui)
endif()
