#pragma once
// Footprint of a segmented part in millimetres on the canonical view.
#include <vector>

#include <opencv2/core.hpp>

#include "core/types.h"
#include "core/util/settings.h"

namespace velmo {

// Minimum-area rectangle of the outline: length the longer side. Throws
// std::invalid_argument "measure requires a contour with >= 3 points".
Dimensions measure(const std::vector<cv::Point>& contour, const CalibrationConfig& cfg);

// {"length_mm", "width_mm", "area_mm2", "aspect_ratio", "perimeter_mm"}
Json as_dict(const Dimensions& d);

}  // namespace velmo
