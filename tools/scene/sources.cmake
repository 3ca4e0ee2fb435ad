# Synthetic tray scenes: tests and benchmarks use them in place of a camera.
velmo_add_library(velmo_scene
  SOURCES ${CMAKE_SOURCE_DIR}/tools/scene/scene.cpp
  DEPS velmo_vision opencv_core opencv_imgproc opencv_aruco opencv_calib3d)
target_include_directories(velmo_scene PUBLIC ${CMAKE_SOURCE_DIR}/tools)

add_executable(velmo-render-scene ${CMAKE_SOURCE_DIR}/tools/scene/render_scene_main.cpp)
target_link_libraries(velmo-render-scene PRIVATE velmo_scene opencv_imgcodecs)
velmo_warnings(velmo-render-scene)

# Labels with real codes and printed numbers on part faces.
target_sources(velmo_scene PRIVATE ${CMAKE_SOURCE_DIR}/tools/scene/labels.cpp)
target_link_libraries(velmo_scene PUBLIC ZXing::ZXing)
