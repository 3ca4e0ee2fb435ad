#pragma once
// Local features of a part's canonical crop: corner points with binary
// descriptors, kept per stored capture so that a match found by appearance
// can be checked point by point (see core/match/verify.h).
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace velmo {

struct LocalFeatures {
  std::vector<cv::Point2f> points;  // crop pixels
  cv::Mat descriptors;              // CV_8U, one DESCRIPTOR_BYTES row per point
  // The crop in grey, for comparing two crops pixel by pixel once the
  // points have aligned them (empty when there are no points).
  cv::Mat grey;

  int size() const { return static_cast<int>(points.size()); }
  bool empty() const { return points.empty(); }
};

inline constexpr int DESCRIPTOR_BYTES = 32;  // ORB: 256 binary tests

// ORB keypoints of an 8-bit crop (RGB, BGR or grey). A crop with nothing to
// find (blank, saturated, tiny, empty) gives no points rather than an error:
// such a part is identified by its appearance alone.
LocalFeatures compute_local_features(const cv::Mat &crop);

// Stored form: "VLF1", a little-endian u32 count, then count (x, y) float32
// pairs, then count descriptors, then the grey crop as a JPEG (when there
// are points). from_blob throws std::runtime_error on a blob that does not
// have that shape.
std::vector<std::uint8_t> features_to_blob(const LocalFeatures &f);
LocalFeatures features_from_blob(const std::vector<std::uint8_t> &blob);

}  // namespace velmo
