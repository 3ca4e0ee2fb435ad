#pragma once
// Marker calibration: four ArUco markers at the tray corners give every frame
// a known millimetre scale; the frame is warped to a canonical top-down view.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo {

// Outcome of calibrating one frame.
struct CalibrationResult {
  std::string mode = "appearance";  // "full" or "appearance"
  double px_per_mm = 2.0;           // the configured scale
  std::optional<cv::Mat> canonical;   // 8-bit BGR of canonical_size(); full mode only
  std::optional<cv::Mat> homography;  // 3x3 CV_64F frame -> canonical; full mode only
  std::map<int, cv::Point2d> marker_centers;  // detected configured markers, frame pixels
  std::vector<int> detected_ids;              // ascending
  std::optional<std::string> error;           // banner reason whenever not full

  bool is_full() const { return mode == "full"; }
};

// What the live check view reports beside its annotated copy.
struct CalibrationReport {
  std::string mode;           // "full" or "appearance"
  std::vector<int> detected;  // every id seen, foreign ids and repeats included, ascending
  std::vector<int> missing;   // configured ids not seen, in configuration order
  double px_per_mm = 0.0;
};

// {"mode", "detected", "missing", "px_per_mm"}
Json report_to_json(const CalibrationReport& r);

// OpenCV predefined dictionary by its name ("DICT_4X4_50", ...).
// Throws std::invalid_argument "Unknown ArUco dictionary: 'NAME'".
cv::Ptr<cv::aruco::Dictionary> get_dictionary(const std::string& name);

// Centres (mean of the four corners) of the configured markers found in a BGR
// frame; other ids are ignored. Throws for a frame that is not H x W x 3.
std::map<int, cv::Point2d> detect_markers(const cv::Mat& frame, const CalibrationConfig& cfg);

// Full mode with the canonical view when every configured marker is found,
// the appearance-only fallback with its reason otherwise. Never throws for a
// missing marker. Looks first in small windows around the markers of the last
// frame of the same size (a fixed camera) and searches the whole frame when
// that does not find each of them once; either way the centres are those a
// whole-frame search gives.
CalibrationResult calibrate(const cv::Mat& frame, const CalibrationConfig& cfg);

// Annotated copy of the frame (detections and one status line) and its report.
std::pair<cv::Mat, CalibrationReport> annotate_calibration(const cv::Mat& frame, const CalibrationConfig& cfg);

// Printable sheet (single-channel 8-bit, white) with the four markers whose
// centres are exactly tray_width_mm x tray_height_mm apart when printed at
// 100 % and `dpi`. The margin defaults to marker_mm.
cv::Mat generate_marker_sheet(const CalibrationConfig& cfg, double dpi = 300.0,
                              std::optional<double> margin_mm = std::nullopt);

// Writes the sheet (format from the file name); returns the path.
// Throws std::runtime_error "Failed to write marker sheet to 'PATH'".
std::string save_marker_sheet(const std::string& path, const CalibrationConfig& cfg, double dpi = 300.0);

}  // namespace velmo
