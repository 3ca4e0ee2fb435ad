# The Item Training screen: saving one capture through Training & Save.
if(TARGET velmo_ui AND TARGET velmo_scene AND TARGET velmo_context)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
  velmo_add_bench(bench_training_screen SOURCES bench_training_screen.cpp DEPS velmo_ui velmo_scene)
endif()
