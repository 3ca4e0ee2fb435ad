#include "core/vision/calibrate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/rounding.h"
#include "core/util/stage_times.h"

namespace velmo {

namespace {

struct NamedDictionary {
  const char* name;
  cv::aruco::PREDEFINED_DICTIONARY_NAME id;
};

// The names accepted for marker_dict. get_dictionary compares them exactly, so "dict_4x4_50" is
// unknown.
constexpr NamedDictionary DICTIONARIES[] = {
    {"DICT_4X4_50", cv::aruco::DICT_4X4_50},
    {"DICT_4X4_100", cv::aruco::DICT_4X4_100},
    {"DICT_4X4_250", cv::aruco::DICT_4X4_250},
    {"DICT_4X4_1000", cv::aruco::DICT_4X4_1000},
    {"DICT_5X5_50", cv::aruco::DICT_5X5_50},
    {"DICT_5X5_100", cv::aruco::DICT_5X5_100},
    {"DICT_5X5_250", cv::aruco::DICT_5X5_250},
    {"DICT_5X5_1000", cv::aruco::DICT_5X5_1000},
    {"DICT_6X6_50", cv::aruco::DICT_6X6_50},
    {"DICT_6X6_100", cv::aruco::DICT_6X6_100},
    {"DICT_6X6_250", cv::aruco::DICT_6X6_250},
    {"DICT_6X6_1000", cv::aruco::DICT_6X6_1000},
    {"DICT_7X7_50", cv::aruco::DICT_7X7_50},
    {"DICT_7X7_100", cv::aruco::DICT_7X7_100},
    {"DICT_7X7_250", cv::aruco::DICT_7X7_250},
    {"DICT_7X7_1000", cv::aruco::DICT_7X7_1000},
    {"DICT_ARUCO_ORIGINAL", cv::aruco::DICT_ARUCO_ORIGINAL},
    {"DICT_APRILTAG_16h5", cv::aruco::DICT_APRILTAG_16h5},
    {"DICT_APRILTAG_25h9", cv::aruco::DICT_APRILTAG_25h9},
    {"DICT_APRILTAG_36h10", cv::aruco::DICT_APRILTAG_36h10},
    {"DICT_APRILTAG_36h11", cv::aruco::DICT_APRILTAG_36h11},
};

std::string bracket_list(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

void check_bgr(const cv::Mat& frame) {
  if (frame.empty() || frame.channels() != 3) throw std::invalid_argument("detect_markers expects a BGR image (H, W, 3)");
}

// The homography needs one centre per tray corner.
void check_corner_ids(const CalibrationConfig& cfg) {
  if (cfg.marker_ids.size() != 4)
    throw std::invalid_argument("marker_ids must name exactly four markers (top-left, top-right, bottom-right, "
                                "bottom-left), got " +
                                std::to_string(cfg.marker_ids.size()));
}

// Two parallel lists: corners[i] holds the outline of the marker ids[i], in pixels of the image
// that was searched.
struct Detections {
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
};

// Stateless on purpose: a fresh detector with OpenCV's default parameters on
// every call, so nothing from an earlier frame can leak into this one.
Detections run_detector(const cv::Mat& frame, const std::string& dict_name) {
  Detections d;
  auto dictionary = get_dictionary(dict_name);
  cv::aruco::detectMarkers(frame, dictionary, d.corners, d.ids, cv::aruco::DetectorParameters::create());
  return d;
}

// Centres of the configured markers among detections; other ids ignored, a
// repeated id: the later detection wins.
std::map<int, cv::Point2d> configured_centers(const Detections& d, const CalibrationConfig& cfg) {
  std::map<int, cv::Point2d> centers;
  for (size_t i = 0; i < d.ids.size(); ++i) {
    if (std::find(cfg.marker_ids.begin(), cfg.marker_ids.end(), d.ids[i]) == cfg.marker_ids.end()) continue;
    cv::Point2d c(0, 0);
    for (const auto& p : d.corners[i]) c += cv::Point2d(p.x, p.y);
    // The centre is the mean of the corners: (10,10), (30,10), (30,30), (10,30) give (20,20).
    c *= 1.0 / static_cast<double>(d.corners[i].size());
    centers[d.ids[i]] = c;
  }
  return centers;
}

// The camera over the tray is fixed, so the markers of the next frame are
// almost always where they were. Searching small windows around their last
// corners costs a fraction of a full-frame search; anything unusual (a marker
// missing, seen twice, or near a window's edge) falls back to the full search,
// so the answer is the full search's answer.
//
// Between two frames of a still tray the windows differ by sensor noise
// alone, and searching them again would find the same markers to a few
// hundredths of a pixel. So the windows of the frame the answer came from
// are kept, and a frame whose windows match them block by block (the mean
// signed difference over 8 x 8 pixels: noise averages out, while a marker
// edge moved by a quarter of a pixel, a hand, a shadow or a change of light
// does not) takes that answer without a search.
class MarkerTracker {
 public:
  std::optional<std::map<int, cv::Point2d>> find(const cv::Mat& frame, const CalibrationConfig& cfg) {
    std::vector<std::vector<cv::Point2f>> last;
    std::vector<cv::Mat> still;
    std::map<int, cv::Point2d> still_answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (frame.size() != size_ || cfg.marker_dict != dict_ || cfg.marker_ids != ids_) return std::nullopt;
      last = corners_;
      still = still_;
      still_answer = still_answer_;
    }
    const cv::Rect whole(0, 0, frame.cols, frame.rows);
    std::vector<cv::Rect> windows;
    for (const auto& c : last) {
      const cv::Rect box = cv::boundingRect(c);
      const int pad = std::max(MIN_PAD, std::max(box.width, box.height) / 2);
      windows.push_back(cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) & whole);
    }
    std::vector<cv::Mat> greys;
    for (const auto& win : windows) greys.push_back(grey_of(frame(win)));
    if (still.size() == windows.size()) {
      bool same = true;
      for (size_t k = 0; same && k < windows.size(); ++k) same = unchanged(still[k], greys[k]);
      if (same) return still_answer;
    }
    Detections found;
    for (size_t k = 0; k < last.size(); ++k) {
      const cv::Rect win = windows[k];
      Detections d = run_detector(frame(win), cfg.marker_dict);
      // Far enough inside the window that the local thresholds saw exactly
      // what a full-frame search sees.
      const cv::Rect inner(win.x + EDGE_CLEARANCE, win.y + EDGE_CLEARANCE, win.width - 2 * EDGE_CLEARANCE,
                           win.height - 2 * EDGE_CLEARANCE);
      int hits = 0;
      for (size_t i = 0; i < d.ids.size(); ++i) {
        if (d.ids[i] != cfg.marker_ids[k]) continue;
        std::vector<cv::Point2f> c = d.corners[i];
        for (auto& p : c) {
          p.x += static_cast<float>(win.x);
          p.y += static_cast<float>(win.y);
          const bool framed = (win.x == 0 || p.x >= inner.x) && (win.y == 0 || p.y >= inner.y) &&
                              (win.br().x == whole.br().x || p.x < inner.br().x) &&
                              (win.br().y == whole.br().y || p.y < inner.br().y);
          if (!framed) return std::nullopt;
        }
        found.ids.push_back(d.ids[i]);
        found.corners.push_back(std::move(c));
        ++hits;
      }
      if (hits != 1) return std::nullopt;
    }
    auto answer = configured_centers(found, cfg);
    std::lock_guard<std::mutex> lock(mu_);
    if (corners_ == last) {  // not replaced by another thread's search meanwhile
      still_ = std::move(greys);
      still_answer_ = answer;
    }
    return answer;
  }

  // Remembers the configured markers of a full search that found them all once each.
  void remember(const cv::Mat& frame, const CalibrationConfig& cfg, const Detections& d) {
    std::vector<std::vector<cv::Point2f>> corners;
    for (int id : cfg.marker_ids) {
      if (std::count(d.ids.begin(), d.ids.end(), id) != 1) {
        forget();
        return;
      }
      corners.push_back(d.corners[static_cast<size_t>(std::find(d.ids.begin(), d.ids.end(), id) - d.ids.begin())]);
    }
    std::lock_guard<std::mutex> lock(mu_);
    size_ = frame.size();
    dict_ = cfg.marker_dict;
    ids_ = cfg.marker_ids;
    corners_ = std::move(corners);
    still_.clear();  // the next frame is searched in the windows, then kept
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    size_ = cv::Size();
    still_.clear();
  }

 private:
  static cv::Mat grey_of(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
  }

  // The window shows what it showed: no 8 x 8 block's mean grey level moved
  // by STILL_LEVELS or more.
  static bool unchanged(const cv::Mat& before, const cv::Mat& now) {
    if (before.size() != now.size() || before.cols < BLOCK || before.rows < BLOCK) return false;
    cv::Mat diff;
    cv::subtract(now, before, diff, cv::noArray(), CV_16S);
    cv::Mat blocks;
    cv::resize(diff, blocks, cv::Size(diff.cols / BLOCK, diff.rows / BLOCK), 0, 0, cv::INTER_AREA);
    double lo = 0, hi = 0;
    cv::minMaxLoc(blocks, &lo, &hi);
    return hi < STILL_LEVELS && lo > -STILL_LEVELS;
  }

  static constexpr int MIN_PAD = 40;
  static constexpr int EDGE_CLEARANCE = 16;
  static constexpr int BLOCK = 8;
  static constexpr double STILL_LEVELS = 3.0;
  std::mutex mu_;
  cv::Size size_;
  std::string dict_;
  std::vector<int> ids_;
  std::vector<std::vector<cv::Point2f>> corners_;
  // The windows of the frame that gave still_answer_, as grey images.
  std::vector<cv::Mat> still_;
  std::map<int, cv::Point2d> still_answer_;
};

// One tracker for all callers and threads. Callers that alternate between frame sizes or marker
// settings replace each other's memory and pay for a full search each time.
MarkerTracker& tracker() {
  static MarkerTracker t;
  return t;
}

// Every frame of calibrate: the windows around the last markers first, the
// whole frame when they do not give the complete answer.
std::map<int, cv::Point2d> locate_markers(const cv::Mat& frame, const CalibrationConfig& cfg) {
  check_bgr(frame);
  if (auto tracked = tracker().find(frame, cfg)) return *tracked;
  Detections d = run_detector(frame, cfg.marker_dict);
  // Called for incomplete results too, since that is what clears an outdated memory.
  tracker().remember(frame, cfg, d);
  return configured_centers(d, cfg);
}

}  // namespace

Json report_to_json(const CalibrationReport& r) {
  return Json{{"mode", r.mode}, {"detected", r.detected}, {"missing", r.missing}, {"px_per_mm", r.px_per_mm}};
}

cv::Ptr<cv::aruco::Dictionary> get_dictionary(const std::string& name) {
  return log_errors("get_dictionary", [&] {
    for (const auto& d : DICTIONARIES)
      if (name == d.name) return cv::aruco::getPredefinedDictionary(d.id);
    throw std::invalid_argument("Unknown ArUco dictionary: '" + name + "'");
  });
}

// Searches the whole frame on each call and neither reads nor updates the tracker, so its result
// does not depend on earlier frames.
std::map<int, cv::Point2d> detect_markers(const cv::Mat& frame, const CalibrationConfig& cfg) {
  return log_errors("detect_markers", [&] {
    check_bgr(frame);
    return configured_centers(run_detector(frame, cfg.marker_dict), cfg);
  });
}

CalibrationResult calibrate(const cv::Mat& frame, const CalibrationConfig& cfg) {
  // Declared first so that its destructor runs last: early returns and exceptions are timed as
  // well.
  const stage_times::Stage timed(&stage_times::Tally::calibrate_ms);
  return log_errors("calibrate", [&] {
    CalibrationResult r;
    r.px_per_mm = cfg.px_per_mm;
    // Comes before the checks, so with calibration off neither the frame nor marker_ids is
    // validated. Being disabled or missing a marker is reported in r.error; a wrong id count or an
    // unusable frame throws.
    if (!cfg.enabled) {
      r.error = "Marker calibration disabled";
      return r;
    }
    check_corner_ids(cfg);
    r.marker_centers = log_errors("detect_markers", [&] { return locate_markers(frame, cfg); });
    // The map is sorted by id, so detected_ids ascend, while missing below follows the order of
    // marker_ids.
    for (const auto& [id, c] : r.marker_centers) r.detected_ids.push_back(id);
    std::vector<int> missing;
    for (int id : cfg.marker_ids)
      if (!r.marker_centers.count(id)) missing.push_back(id);
    if (!missing.empty()) {
      r.error = "Tray markers not visible — check for glare or obstruction (missing marker IDs " +
                bracket_list(missing) + ")";
      return r;
    }
    auto [w, h] = cfg.canonical_size();
    // The corners run clockwise from the top left and must match the order of marker_ids, or the
    // view comes out mirrored or twisted. At 300 by 200 mm and 2 px per mm they are (0,0),
    // (600,0), (600,400) and (0,400).
    std::vector<cv::Point2f> src, dst = {{0.f, 0.f},
                                         {static_cast<float>(w), 0.f},
                                         {static_cast<float>(w), static_cast<float>(h)},
                                         {0.f, static_cast<float>(h)}};
    for (int id : cfg.marker_ids) {
      // at() cannot throw here, because the return above has dealt with missing ids.
      const auto& c = r.marker_centers.at(id);
      src.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
    }
    // Maps frame pixels to canonical pixels; warpPerspective inverts it internally to sample the
    // frame.
    cv::Mat homography = cv::getPerspectiveTransform(src, dst);
    cv::Mat canonical;
    cv::warpPerspective(frame, canonical, homography, cv::Size(w, h));
    r.mode = "full";
    r.canonical = canonical;
    r.homography = homography;
    return r;
  });
}

std::pair<cv::Mat, CalibrationReport> annotate_calibration(const cv::Mat& frame, const CalibrationConfig& cfg) {
  return log_errors("annotate_calibration", [&] {
    check_bgr(frame);
    Detections d = run_detector(frame, cfg.marker_dict);
    cv::Mat out = frame.clone();
    if (!d.ids.empty()) cv::aruco::drawDetectedMarkers(out, d.corners, d.ids);

    CalibrationReport rep;
    rep.px_per_mm = cfg.px_per_mm;
    // Holds every id seen, including ones that are not configured and repeats, unlike detected_ids
    // in calibrate.
    rep.detected = d.ids;
    std::sort(rep.detected.begin(), rep.detected.end());
    for (int id : cfg.marker_ids)
      if (std::find(rep.detected.begin(), rep.detected.end(), id) == rep.detected.end()) rep.missing.push_back(id);
    bool full = cfg.enabled && rep.missing.empty();
    rep.mode = full ? "full" : "appearance";

    std::string mode_upper = rep.mode;
    // The unsigned char parameter matters: toupper is undefined for negative char values.
    std::transform(mode_upper.begin(), mode_upper.end(), mode_upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.2f", cfg.px_per_mm);
    // Gives for example "FULL  2.00 px/mm  markers:[0, 1, 2, 3]", or "markers:none" when nothing
    // was found.
    std::string line = mode_upper + "  " + scale + " px/mm  markers:" +
                       (rep.detected.empty() ? std::string("none") : bracket_list(rep.detected));
    // Colours are in BGR order: green for full, red for appearance.
    cv::Scalar color = full ? cv::Scalar(60, 170, 60) : cv::Scalar(40, 40, 210);
    cv::putText(out, line, cv::Point(12, 30), cv::FONT_HERSHEY_SIMPLEX, 0.7, color, 2, cv::LINE_AA);
    return std::make_pair(out, rep);
  });
}

cv::Mat generate_marker_sheet(const CalibrationConfig& cfg, double dpi, std::optional<double> margin_mm) {
  return log_errors("generate_marker_sheet", [&] {
    check_corner_ids(cfg);
    // Written as a negation so that NaN is refused too.
    if (!(dpi > 0)) throw std::invalid_argument("dpi must be positive");
    const double ppm = dpi / 25.4;
    // Markers are centred on the tray corners, so half of each lies outside the tray. The default
    // margin of one marker side leaves another half marker of white around them.
    const double margin = margin_mm.value_or(cfg.marker_mm);
    // At 300 dpi with the default tray and margin, 350 mm * 11.811 px per mm gives 4134 px.
    const int cw = static_cast<int>(round_half_even((cfg.tray_width_mm + 2 * margin) * ppm));
    const int ch = static_cast<int>(round_half_even((cfg.tray_height_mm + 2 * margin) * ppm));
    if (cw <= 0 || ch <= 0) throw std::invalid_argument("marker sheet would be empty");
    cv::Mat sheet(ch, cw, CV_8UC1, cv::Scalar(255));
    const int m = std::max<int>(1, static_cast<int>(round_half_even(cfg.marker_mm * ppm)));
    auto dictionary = get_dictionary(cfg.marker_dict);
    // Same corner order as dst in calibrate; changing one without the other would make printed
    // sheets calibrate wrongly.
    const double xs[4] = {0.0, cfg.tray_width_mm, cfg.tray_width_mm, 0.0};
    const double ys[4] = {0.0, 0.0, cfg.tray_height_mm, cfg.tray_height_mm};
    for (int i = 0; i < 4; ++i) {
      cv::Mat marker;
      cv::aruco::drawMarker(dictionary, cfg.marker_ids[i], m, marker);
      const int cx = static_cast<int>(round_half_even((margin + xs[i]) * ppm));
      const int cy = static_cast<int>(round_half_even((margin + ys[i]) * ppm));
      const cv::Rect dst(cx - m / 2, cy - m / 2, m, m);
      // With a small margin a marker may hang over the sheet's edge: paste the part that fits.
      const cv::Rect clipped = dst & cv::Rect(0, 0, cw, ch);
      if (clipped.empty()) continue;
      // Subtracting dst.tl() turns sheet coordinates into marker coordinates. A 295 px marker
      // centred on (0,0) starts at -147, so its part from (147,147) on lands at the sheet's
      // origin.
      marker(clipped - dst.tl()).copyTo(sheet(clipped));
    }
    return sheet;
  });
}

std::string save_marker_sheet(const std::string& path, const CalibrationConfig& cfg, double dpi) {
  return log_errors("save_marker_sheet", [&] {
    cv::Mat sheet = generate_marker_sheet(cfg, dpi);
    try {
      // Only writing is inside the try: errors about the settings from generate_marker_sheet reach
      // the caller with their own text.
      write_image(path, sheet);
    } catch (const std::runtime_error& e) {
      // Unknown extension, encoder failure or unwritable path: one report, the cause in the log.
      debuglog::debug(std::string("save_marker_sheet: ") + e.what());
      throw std::runtime_error("Failed to write marker sheet to '" + path + "'");
    }
    return path;
  });
}

}  // namespace velmo
