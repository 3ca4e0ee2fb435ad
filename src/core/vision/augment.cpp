#include "core/vision/augment.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"
#include "core/vision/normalize.h"

namespace velmo {

cv::Mat _rotate(const cv::Mat& image, double angle_deg) {
  return log_errors("_rotate", [&] {
    const cv::Point2f center(image.cols / 2.0f, image.rows / 2.0f);
    const cv::Mat m = cv::getRotationMatrix2D(center, angle_deg, 1.0);
    cv::Mat out;
    // Exposed corners get the crop's own grey, so no variant shows a border.
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(GRAY));
    return out;
  });
}

cv::Mat _photometric(const cv::Mat& image, double brightness, double contrast) {
  return log_errors("_photometric", [&] {
    const float c = static_cast<float>(1.0 + contrast);
    const float b = static_cast<float>(1.0 + brightness);
    cv::Mat lut(1, 256, CV_8UC1);
    for (int v = 0; v < 256; ++v) {
      float t = ((static_cast<float>(v) - 128.0f) * c + 128.0f) * b;
      t = std::min(255.0f, std::max(0.0f, t));
      lut.at<uchar>(v) = static_cast<uchar>(t);  // fraction dropped
    }
    cv::Mat out;
    cv::LUT(image, lut, out);
    return out;
  });
}

std::vector<AugmentedCrop> augment_crop(const cv::Mat& crop, const AugmentationConfig& cfg) {
  return log_errors("augment_crop", [&] {
    std::vector<AugmentedCrop> out{{crop, "orig"}};
    if (crop.empty() || !cfg.enabled) return out;
    const int step = cfg.rotation_step_deg;
    if (step <= 0 || step >= 360) return out;
    const int stride = cfg.photometric_stride;
    for (int i = 0;; ++i) {
      const int angle = step * (i + 1);
      if (angle >= 360) break;
      const std::string tag = "rot" + std::to_string(angle);
      cv::Mat rotated = _rotate(crop, angle);
      out.push_back({rotated, tag});
      if (cfg.photometric && stride > 0 && i % stride == 0) {
        const double sign = (i / stride) % 2 == 0 ? 1.0 : -1.0;
        const double b = sign * cfg.brightness_delta;
        char delta[32];
        std::snprintf(delta, sizeof delta, "%+.2f", b);
        out.push_back({_photometric(rotated, b, sign * cfg.contrast_delta), tag + "_bc" + delta});
      }
    }
    return out;
  });
}

}  // namespace velmo
