/*
 * Prepares a whole camera frame for the network: check the format, cut to the tray if one is
 * given, resize, convert the channels. The crops made in normalize.cpp end in the same channel
 * conversion, so both paths deliver one pixel layout.
 */
#include "core/vision/preprocess.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"

namespace velmo {

cv::Mat _apply_polygon(const cv::Mat& image, const TrayPolygon& polygon) {
  return log_errors("_apply_polygon", [&] {
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    std::vector<cv::Point> pts;
    pts.reserve(polygon.size());
    for (const auto& p : polygon) pts.emplace_back(p[0], p[1]);
    std::vector<std::vector<cv::Point>> polys{pts};
    cv::fillPoly(mask, polys, cv::Scalar(255));
    cv::Mat masked = cv::Mat::zeros(image.size(), image.type());
    image.copyTo(masked, mask);
    cv::Rect r = cv::boundingRect(pts) & cv::Rect(0, 0, image.cols, image.rows);
    // A polygon entirely outside the frame has no box to crop to, so the result is a black image
    // of full frame size.
    if (r.area() > 0) return cv::Mat(masked(r));
    return masked;
  });
}

cv::Mat preprocess(const cv::Mat& image, bool color, const std::optional<TrayRegion>& tray_region,
                   const std::optional<TrayPolygon>& tray_polygon) {
  return log_errors("preprocess", [&] {
    if (image.empty() || image.dims != 2 || image.channels() != 3 || image.depth() != CV_8U)
      throw std::invalid_argument("preprocess expects a BGR image of shape (H, W, 3)");
    cv::Mat src = image;
    // The polygon wins over the rectangle; with fewer than 3 points it is passed over and the
    // rectangle, if given, applies.
    if (tray_polygon && tray_polygon->size() >= 3) {
      src = _apply_polygon(image, *tray_polygon);
    } else if (tray_region && tray_region->size() >= 4) {
      const auto& t = *tray_region;
      cv::Rect r = cv::Rect(t[0], t[1], t[2], t[3]) & cv::Rect(0, 0, image.cols, image.rows);
      // A rectangle that misses the frame is ignored, and the whole frame is used.
      if (r.area() > 0) src = image(r);
    }
    cv::Mat resized;
    // This stretches both axes to fit, unlike the letterbox: 640x480 shrinks by 0.35 across and
    // about 0.47 down.
    cv::resize(src, resized, cv::Size(MODEL_INPUT.first, MODEL_INPUT.second), 0, 0, cv::INTER_AREA);
    return _to_model_rgb(resized, color);
  });
}

cv::Mat _to_model_rgb(const cv::Mat& bgr, bool color) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  if (!color) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  }
  return rgb.isContinuous() ? rgb : rgb.clone();
}

}  // namespace velmo
