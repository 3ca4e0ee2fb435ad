/*
 * Turns an outline in canonical-view pixels into millimetre dimensions with the one scale in the
 * calibration, and lists them as JSON.
 */
#include "core/vision/measure.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"

namespace velmo {

Dimensions measure(const std::vector<cv::Point>& contour, const CalibrationConfig& cfg) {
  return log_errors("measure", [&] {
    if (contour.size() < 3) throw std::invalid_argument("measure requires a contour with >= 3 points");
    const double mm = 1.0 / cfg.px_per_mm;
    // The minimum-area rectangle makes the footprint independent of how the part lies.
    const cv::RotatedRect box = cv::minAreaRect(contour);
    Dimensions d;
    d.length_mm = std::max(box.size.width, box.size.height) * mm;
    d.width_mm = std::min(box.size.width, box.size.height) * mm;
    // Area takes the scale twice, lengths once: at 4 px per mm, 800 px² is 800 * 0.25 * 0.25 = 50
    // mm².
    d.area_mm2 = cv::contourArea(contour) * mm * mm;
    d.perimeter_mm = cv::arcLength(contour, true) * mm;
    // Points all on one line give a rectangle of zero width; the ratio is then 0 instead of a
    // division by zero.
    d.aspect_ratio = d.width_mm > 0 ? d.length_mm / d.width_mm : 0.0;
    return d;
  });
}

Json as_dict(const Dimensions& d) {
  return Json{{"length_mm", d.length_mm},
              {"width_mm", d.width_mm},
              {"area_mm2", d.area_mm2},
              {"aspect_ratio", d.aspect_ratio},
              {"perimeter_mm", d.perimeter_mm}};
}

}  // namespace velmo
