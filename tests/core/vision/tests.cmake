velmo_add_test(test_vision
  SOURCES core/vision/test_calibrate.cpp core/vision/test_scene.cpp core/vision/test_segment.cpp core/vision/test_measure.cpp core/vision/test_dimension_infer.cpp core/vision/test_tray_detect.cpp
  DEPS velmo_vision velmo_scene)
