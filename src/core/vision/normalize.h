#pragma once
// The model-ready crop of a segmented part: the part alone on neutral grey,
// letterboxed into the model's square input.
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/vision/preprocess.h"

namespace velmo {

inline constexpr int GRAY = 128;

// 8-bit RGB image of `output_size` (width, height). With color false the one
// grey channel is replicated into three. Throws std::invalid_argument
// "normalize_crop requires canonical, mask, and contour".
cv::Mat normalize_crop(const cv::Mat& canonical, const cv::Mat& mask, const std::vector<cv::Point>& contour,
                       bool color = true, int margin = 8, std::pair<int, int> output_size = MODEL_INPUT);

// Aspect-preserving resize onto a GRAY canvas of (width, height), centred.
cv::Mat _letterbox(const cv::Mat& image, std::pair<int, int> output_size);

}  // namespace velmo
