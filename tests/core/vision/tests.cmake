velmo_add_test(test_vision
  SOURCES core/vision/test_calibrate.cpp core/vision/test_scene.cpp core/vision/test_segment.cpp core/vision/test_segment_parts.cpp core/vision/test_measure.cpp core/vision/test_dimension_infer.cpp core/vision/test_tray_detect.cpp core/vision/test_mask_ops.cpp
  DEPS velmo_vision velmo_scene)

# The command-line tool's vision commands, run as a separate process.
if(TARGET velmoidenta-cli)
  velmo_add_test(test_vision_cli SOURCES core/vision/test_vision_cli.cpp DEPS velmo_scene opencv_imgcodecs)
  add_dependencies(test_vision_cli velmoidenta-cli velmo-render-scene)
endif()

# Pale, grey and metal parts through the whole context, with the real model.
if(TARGET velmo_context)
  velmo_add_test(test_parts_e2e SOURCES core/vision/test_parts_e2e.cpp DEPS velmo_context velmo_scene
                 LABELS model TIMEOUT 600)
endif()

# Codes and printed numbers read on labelled parts in rendered scenes.
velmo_add_test(test_codes SOURCES core/vision/test_codes.cpp DEPS velmo_codes velmo_store velmo_scene)
