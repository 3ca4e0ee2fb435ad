#pragma once
// Rotated and photometrically jittered copies of a model-ready crop for
// enrollment, so one resting pose matches at any in-plane rotation.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo {

struct AugmentedCrop {
  cv::Mat image;    // model-ready RGB
  std::string tag;  // "orig", "rot15", "rot15_bc+0.15", ...
};

// First element always (input, "orig"); 32 variants at the defaults.
std::vector<AugmentedCrop> augment_crop(const cv::Mat& crop, const AugmentationConfig& cfg);

// One rotation of the plan and the photometric copy made from it, if any.
// augment_crop is "orig" followed by every step's copies in order; the steps
// let callers spread the work over several threads.
struct AugmentStep {
  int angle_deg = 0;
  std::string tag;
  bool photometric = false;
  double brightness = 0.0, contrast = 0.0;
  std::string photometric_tag;
  size_t copies() const { return photometric ? 2 : 1; }
};
std::vector<AugmentStep> augment_steps(const AugmentationConfig& cfg);
std::vector<AugmentedCrop> augment_step(const cv::Mat& crop, const AugmentStep& step);

// Same-size rotation about the centre (positive = counter-clockwise), grey corners.
cv::Mat _rotate(const cv::Mat& image, double angle_deg);
// Contrast about mid-grey, then brightness; fractions truncated.
cv::Mat _photometric(const cv::Mat& image, double brightness, double contrast);

}  // namespace velmo
