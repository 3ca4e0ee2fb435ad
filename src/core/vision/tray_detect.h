#pragma once
// Legacy tray mode: finds the tray as the most prominent rectangular object in
// the frame and checks it is still where its region was defined.
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/vision/preprocess.h"

namespace velmo {

inline constexpr double MIN_AREA_FRAC = 0.03;
inline constexpr double MAX_AREA_FRAC = 0.97;
inline constexpr double MIN_EXTENT = 0.55;
inline constexpr double DEFAULT_MIN_IOU = 0.55;

// A box is TrayRegion [x, y, w, h] in full-frame pixels.

// Absent for a frame of the wrong shape or when nothing qualifies.
std::optional<TrayRegion> detect_tray(const cv::Mat& frame);

// Intersection over union in [0, 1]; 0 for an absent, empty or malformed box.
double region_iou(const std::optional<TrayRegion>& a, const std::optional<TrayRegion>& b);

// (in position, detected box); (true, absent) when no region is set.
std::pair<bool, std::optional<TrayRegion>> tray_in_position(const cv::Mat& frame,
                                                            const std::optional<TrayRegion>& region,
                                                            double min_iou = DEFAULT_MIN_IOU);

// Building blocks, exposed for tests.
std::vector<std::pair<TrayRegion, double>> _candidates(const cv::Mat& mask, double frame_area);
cv::Mat _saturation_mask(const cv::Mat& frame);
cv::Mat _edge_mask(const cv::Mat& frame);

}  // namespace velmo
