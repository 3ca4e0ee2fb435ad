/*
 * Plans and makes the extra views of a crop. augment_steps turns the settings into a list of
 * rotations without touching pixels, augment_step carries out one of them, and augment_crop runs
 * the whole list in order behind the unchanged crop. A step depends only on the crop and its own
 * values, so steps can run in any order.
 */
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
    // One table of 256 levels serves all channels of an 8-bit image. At +0.15 for both, 200
    // becomes (72 * 1.15 + 128) * 1.15 = 242.42, stored as 242.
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

std::vector<AugmentStep> augment_steps(const AugmentationConfig& cfg) {
  std::vector<AugmentStep> steps;
  if (!cfg.enabled) return steps;
  const int step = cfg.rotation_step_deg;
  // A step of zero or less would never reach 360 in the loop below.
  if (step <= 0 || step >= 360) return steps;
  const int stride = cfg.photometric_stride;
  for (int i = 0;; ++i) {
    const int angle = step * (i + 1);
    if (angle >= 360) break;
    AugmentStep s;
    s.angle_deg = angle;
    s.tag = "rot" + std::to_string(angle);
    // At the defaults the 23 angles from 15 to 345 get a photometric copy at every third, 8 in
    // all, with alternating sign: rot15 is brightened, rot60 darkened.
    if (cfg.photometric && stride > 0 && i % stride == 0) {
      const double sign = (i / stride) % 2 == 0 ? 1.0 : -1.0;
      s.photometric = true;
      s.brightness = sign * cfg.brightness_delta;
      s.contrast = sign * cfg.contrast_delta;
      char delta[32];
      std::snprintf(delta, sizeof delta, "%+.2f", s.brightness);
      s.photometric_tag = s.tag + "_bc" + delta;
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

std::vector<AugmentedCrop> augment_step(const cv::Mat& crop, const AugmentStep& step) {
  return log_errors("augment_step", [&] {
    std::vector<AugmentedCrop> out{{_rotate(crop, step.angle_deg), step.tag}};
    if (step.photometric)
      out.push_back({_photometric(out.front().image, step.brightness, step.contrast), step.photometric_tag});
    return out;
  });
}

std::vector<AugmentedCrop> augment_crop(const cv::Mat& crop, const AugmentationConfig& cfg) {
  return log_errors("augment_crop", [&] {
    // The first entry shares its pixels with crop, as copying a cv::Mat copies no image data.
    std::vector<AugmentedCrop> out{{crop, "orig"}};
    if (crop.empty()) return out;
    for (const auto& step : augment_steps(cfg))
      for (auto& copy : augment_step(crop, step)) out.push_back(std::move(copy));
    return out;
  });
}

}  // namespace velmo
