# Calibrated vision pipeline: markers and canonical view, segmentation,
# measurement, crops and augmentation, box dimensions, legacy tray finder.
velmo_add_library(velmo_vision
  SOURCES core/vision/calibrate.cpp core/vision/segment.cpp core/vision/measure.cpp core/vision/normalize.cpp core/vision/augment.cpp core/vision/dimension_infer.cpp core/vision/tray_detect.cpp core/vision/mask_ops.cpp
  DEPS velmo_embed velmo_imageio opencv_core opencv_imgproc opencv_imgcodecs opencv_aruco opencv_calib3d)
# Local features of crops, for the geometric check of a match.
target_sources(velmo_vision PRIVATE core/vision/local_features.cpp)
target_link_libraries(velmo_vision PUBLIC opencv_features2d)
# The printable marker sheet (PNG with its resolution, true-scale PDF).
target_sources(velmo_vision PRIVATE core/vision/marker_sheet.cpp)
# Codes and printed part numbers on the parts (ZXing, Tesseract).
velmo_add_library(velmo_codes
  SOURCES core/vision/code_reader.cpp
  DEPS opencv_core opencv_imgproc ZXing::ZXing
  PRIVATE_DEPS PkgConfig::TESSERACT)
