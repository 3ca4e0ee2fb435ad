# The Scan & Find screen: scan key to cards painted, and the hands-free tick.
if(TARGET velmo_ui AND TARGET velmo_scene AND TARGET velmo_context)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
  velmo_add_bench(bench_scanning_screen SOURCES bench_scanning_screen.cpp DEPS velmo_ui velmo_scene Qt6::Test)
endif()
