/*
 * Finds the most prominent box-shaped blob in a BGR frame and compares its place with a stored
 * region. detect_tray builds two binary masks, one from colour saturation and one from edges, has
 * _candidates turn both into boxes with a fill ratio, and keeps the best score over the two.
 * tray_in_position passes that box to region_iou and tests the overlap against a limit. Nothing is
 * kept between calls except the constant kernel in rect7.
 */
#include "core/vision/tray_detect.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"

namespace velmo {

namespace {

const cv::Mat& rect7() {
  static const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
  return k;
}

// Median of an 8-bit single-channel image; the mean of the two middle values
// for an even count.
double median_u8(const cv::Mat& grey) {
  long long hist[256] = {0};
  for (int y = 0; y < grey.rows; ++y) {
    const uchar* p = grey.ptr<uchar>(y);
    for (int x = 0; x < grey.cols; ++x) ++hist[p[x]];
  }
  const long long n = static_cast<long long>(grey.total());
  // nth(k) adds up histogram bins until it passes the k-th smallest pixel, counted from 0. For
  // pixels 10, 20, 30, 40, nth(1) is 20 and nth(2) is 30, so the median is 25.
  auto nth = [&](long long k) {
    long long acc = 0;
    for (int v = 0; v < 256; ++v) {
      acc += hist[v];
      if (acc > k) return v;
    }
    return 255;
  };
  if (n == 0) return 0.0;
  return n % 2 ? nth(n / 2) : (nth(n / 2 - 1) + nth(n / 2)) / 2.0;
}

bool valid_box(const std::optional<TrayRegion>& b) { return b && b->size() == 4 && (*b)[2] > 0 && (*b)[3] > 0; }

}  // namespace

std::vector<std::pair<TrayRegion, double>> _candidates(const cv::Mat& mask, double frame_area) {
  return log_errors("_candidates", [&] {
    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours are taken, so a hollow rim from _edge_mask is measured by the area its
    // outline encloses, not by its few white pixels.
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<std::pair<TrayRegion, double>> out;
    for (const auto& c : contours) {
      const cv::Rect b = cv::boundingRect(c);
      const double box_area = static_cast<double>(b.width) * b.height;
      // A zero frame area gives 0, which is below MIN_AREA_FRAC, so no contour qualifies.
      const double frac = frame_area > 0 ? box_area / frame_area : 0.0;
      if (frac < MIN_AREA_FRAC || frac > MAX_AREA_FRAC) continue;
      // The contour runs through pixel centres, so even a full 100x50 rectangle gives 99 * 49 /
      // 5000, about 0.97, not 1.
      const double extent = box_area > 0 ? cv::contourArea(c) / box_area : 0.0;
      if (extent < MIN_EXTENT) continue;
      out.push_back({TrayRegion{b.x, b.y, b.width, b.height}, extent});
    }
    return out;
  });
}

cv::Mat _saturation_mask(const cv::Mat& frame) {
  return log_errors("_saturation_mask", [&] {
    cv::Mat hsv, channels[3], mask;
    cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
    cv::split(hsv, channels);
    cv::GaussianBlur(channels[1], channels[1], cv::Size(5, 5), 0);
    // Otsu picks the threshold from the frame's own saturation histogram; the 0 passed here is
    // ignored.
    cv::threshold(channels[1], mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Closing comes first so that broken parts of a blob join up before the opening removes small
    // specks; an opening first could erase those parts.
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, rect7(), cv::Point(-1, -1), 2);
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, rect7());
    return mask;
  });
}

cv::Mat _edge_mask(const cv::Mat& frame) {
  return log_errors("_edge_mask", [&] {
    cv::Mat grey, edges;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0);
    const double m = median_u8(grey);
    // The Canny limits follow the frame's brightness: a median of 120 gives 79 and 159, while a
    // median of 200 caps the upper one at 255.
    const double lo = std::floor(std::max(0.0, 0.66 * m));
    const double hi = std::floor(std::min(255.0, 1.33 * m));
    cv::Canny(grey, edges, lo, hi);
    // No opening: the rim is a thin outline that an opening would erase; the
    // closing joins it into one loop around the whole tray.
    cv::morphologyEx(edges, edges, cv::MORPH_CLOSE, rect7(), cv::Point(-1, -1), 2);
    return edges;
  });
}

std::optional<TrayRegion> detect_tray(const cv::Mat& frame) {
  return log_errors("detect_tray", [&]() -> std::optional<TrayRegion> {
    if (frame.empty() || frame.dims != 2 || frame.channels() != 3 || frame.total() == 0) return std::nullopt;
    const double frame_area = static_cast<double>(frame.cols) * frame.rows;
    std::optional<TrayRegion> best;
    double best_score = 0.0;
    for (const cv::Mat& mask : {_saturation_mask(frame), _edge_mask(frame)}) {
      for (const auto& [box, extent] : _candidates(mask, frame_area)) {
        // Size counts most, but a poor fill costs up to three quarters of the score. A box of 40%
        // of the frame with extent 0.8 scores 0.34 and beats one of 50% with extent 0.55, at about
        // 0.331.
        const double score = (static_cast<double>(box[2]) * box[3] / frame_area) * (0.25 + 0.75 * extent);
        if (score > best_score) {
          best_score = score;
          best = box;
        }
      }
    }
    return best;
  });
}

double region_iou(const std::optional<TrayRegion>& a, const std::optional<TrayRegion>& b) {
  return log_errors("region_iou", [&] {
    if (!valid_box(a) || !valid_box(b)) return 0.0;
    const auto& p = *a;
    const auto& q = *b;
    // Boxes that don't overlap give a negative span, clamped to 0. For [0,0,10,10] and [5,0,10,10]
    // the overlap is 50, the union 150 and the result one third.
    const double iw = std::max(0, std::min(p[0] + p[2], q[0] + q[2]) - std::max(p[0], q[0]));
    const double ih = std::max(0, std::min(p[1] + p[3], q[1] + q[3]) - std::max(p[1], q[1]));
    const double inter = iw * ih;
    const double uni = static_cast<double>(p[2]) * p[3] + static_cast<double>(q[2]) * q[3] - inter;
    return uni > 0 ? inter / uni : 0.0;
  });
}

std::pair<bool, std::optional<TrayRegion>> tray_in_position(const cv::Mat& frame,
                                                            const std::optional<TrayRegion>& region,
                                                            double min_iou) {
  return log_errors("tray_in_position", [&]() -> std::pair<bool, std::optional<TrayRegion>> {
    // Without a region there is nothing to compare, so detection is skipped; with one, finding no
    // tray counts as out of position.
    if (!region) return {true, std::nullopt};
    auto found = detect_tray(frame);
    if (!found) return {false, std::nullopt};
    return {region_iou(found, region) >= min_iou, found};
  });
}

}  // namespace velmo
