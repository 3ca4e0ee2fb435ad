/*
 * Finds ORB corner points in a part's crop and converts them to and from one byte record for
 * storage. Detection works on a grey version of the crop and keeps it beside the points. Writer
 * and reader share one layout, so a change to the magic, the field order or the descriptor size
 * has to be made in both. Unusable crops give an empty result, whereas malformed records throw.
 */
#include "core/vision/local_features.h"

#include <cstring>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace velmo {

namespace {

constexpr char MAGIC[4] = {'V', 'L', 'F', '1'};
constexpr int MAX_FEATURES = 250;
// The crop is only 224 pixels across: a smaller border and patch than ORB's
// defaults keep the points near the part's outline, and three levels are all
// the scale change a letterboxed crop shows.
constexpr int PATCH = 19;
// Comes to 46 pixels: the detector ignores a 19-pixel border on each side, leaving at least 8
// pixels to search.
constexpr int MIN_SIDE = 2 * PATCH + 8;

// Each thread gets its own detector, built on first use, so concurrent calls share no detector
// state.
const cv::Ptr<cv::ORB> &orb() {
  thread_local cv::Ptr<cv::ORB> detector =
      cv::ORB::create(MAX_FEATURES, 1.25f, 3, PATCH, 0, 2, cv::ORB::HARRIS_SCORE, PATCH, 12);
  return detector;
}

}  // namespace

LocalFeatures compute_local_features(const cv::Mat &crop) {
  LocalFeatures out;
  if (crop.empty() || crop.depth() != CV_8U || crop.rows < MIN_SIDE || crop.cols < MIN_SIDE) return out;
  cv::Mat grey;
  if (crop.channels() == 3)
    cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  else if (crop.channels() == 4)
    cv::cvtColor(crop, grey, cv::COLOR_RGBA2GRAY);
  else if (crop.channels() == 1)
    grey = crop;
  else
    return out;
  std::vector<cv::KeyPoint> kps;
  cv::Mat desc;
  orb()->detectAndCompute(grey, cv::noArray(), kps, desc);
  // Points and descriptor rows are paired by index, so a result where they disagree is dropped
  // whole.
  if (kps.empty() || desc.rows != static_cast<int>(kps.size()) || desc.cols != DESCRIPTOR_BYTES) return out;
  out.points.reserve(kps.size());
  for (const auto &k : kps) out.points.push_back(k.pt);
  out.descriptors = desc;
  // A single-channel crop was only aliased above; cloning it stops later changes to the caller's
  // pixels from reaching the result.
  out.grey = grey.data == crop.data ? grey.clone() : grey;
  return out;
}

std::vector<std::uint8_t> features_to_blob(const LocalFeatures &f) {
  const std::uint32_t n = static_cast<std::uint32_t>(f.points.size());
  std::vector<std::uint8_t> jpeg;
  if (n > 0 && !f.grey.empty()) cv::imencode(".jpg", f.grey, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  // A point takes 40 bytes, 8 of position and 32 of descriptor, so 250 points end at byte 10008,
  // where the JPEG starts.
  std::vector<std::uint8_t> b(8 + n * (8 + DESCRIPTOR_BYTES) + jpeg.size());
  std::memcpy(b.data(), MAGIC, 4);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::uint8_t *p = b.data() + 8;
  for (const auto &pt : f.points) {
    std::memcpy(p, &pt.x, 4);
    std::memcpy(p + 4, &pt.y, 4);
    p += 8;
  }
  for (std::uint32_t i = 0; i < n; ++i, p += DESCRIPTOR_BYTES)
    std::memcpy(p, f.descriptors.ptr<std::uint8_t>(static_cast<int>(i)), DESCRIPTOR_BYTES);
  if (!jpeg.empty()) std::memcpy(p, jpeg.data(), jpeg.size());
  return b;
}

LocalFeatures features_from_blob(const std::vector<std::uint8_t> &b) {
  if (b.size() < 8 || std::memcmp(b.data(), MAGIC, 4) != 0)
    throw std::runtime_error("local features: not a feature record");
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(b[4 + i]) << (8 * i);
  const std::size_t fixed = 8 + static_cast<std::size_t>(n) * (8 + DESCRIPTOR_BYTES);
  // Checked before anything is sized from the count, so a count too large for the record is
  // refused without allocating. A record with no points must be exactly 8 bytes; one with points
  // may lack the JPEG, leaving grey empty.
  if (b.size() < fixed || (n == 0 && b.size() != fixed))
    throw std::runtime_error("local features: record of " + std::to_string(b.size()) + " bytes for " +
                             std::to_string(n) + " points");
  LocalFeatures f;
  f.points.resize(n);
  const std::uint8_t *p = b.data() + 8;
  for (auto &pt : f.points) {
    std::memcpy(&pt.x, p, 4);
    std::memcpy(&pt.y, p + 4, 4);
    p += 8;
  }
  if (n > 0) {
    f.descriptors.create(static_cast<int>(n), DESCRIPTOR_BYTES, CV_8U);
    // A newly created matrix has no gaps between rows, so one copy fills it.
    std::memcpy(f.descriptors.data, p, static_cast<std::size_t>(n) * DESCRIPTOR_BYTES);
  }
  if (b.size() > fixed) {
    const std::vector<std::uint8_t> jpeg(b.begin() + static_cast<std::ptrdiff_t>(fixed), b.end());
    f.grey = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
    if (f.grey.empty()) throw std::runtime_error("local features: the grey crop cannot be read");
  }
  return f;
}

}  // namespace velmo
