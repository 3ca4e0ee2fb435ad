#pragma once
// Finds the one part in the placement zone of the canonical view by
// background subtraction against the stored empty-tray reference.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo {

using Contour = std::vector<cv::Point>;
using ContourGroup = std::vector<Contour>;

// Segmentation statuses and their operator messages.
namespace seg {
inline constexpr const char* OK = "ok";
inline constexpr const char* EMPTY = "empty";
inline constexpr const char* MULTIPLE = "multiple";
inline constexpr const char* EDGE = "edge";
inline constexpr const char* STALE = "stale";

inline constexpr const char* EMPTY_MESSAGE = "No part detected.";
inline constexpr const char* MULTIPLE_MESSAGE = "Multiple parts detected — place one part at a time.";
inline constexpr const char* EDGE_MESSAGE = "Part partially outside detection zone.";
inline constexpr const char* STALE_MESSAGE =
    "Empty-tray reference looks out of date — recapture it (lighting or tray moved).";

// The message of a status; absent for "ok" and unknown values.
std::optional<std::string> message_for(const std::string& status);
}  // namespace seg

struct SegmentResult {
  std::string status = seg::EMPTY;
  std::optional<cv::Mat> mask;       // CV_8UC1 canonical size, 255 = part; OK and EDGE
  std::optional<Contour> contour;    // part outline; OK and EDGE
  double area_mm2 = 0.0;             // sum of the fragment areas; OK and EDGE
  std::optional<std::string> message;  // absent for OK
  std::optional<cv::Mat> debug_mask;   // changed-pixel mask the decision was made on
};

// 255 inside zone_px (clipped to the image), 0 elsewhere.
cv::Mat zone_mask(cv::Size shape, const CalibrationConfig& cfg);
// The canonical image with everything outside the zone black.
cv::Mat apply_zone(const cv::Mat& canonical, const CalibrationConfig& cfg);

// Throws std::invalid_argument for absent images or different shapes; every
// other outcome is a status.
SegmentResult segment(const cv::Mat& canonical, const cv::Mat& reference, const CalibrationConfig& cfg);

// What the segmenter saw, cropped around the evidence, for a rejected capture.
cv::Mat diagnostic_bgr(const cv::Mat& canonical, const SegmentResult& result, const CalibrationConfig& cfg,
                       int margin = 10);

// Where segment's time goes, by stage, added up while a benchmark points this
// at its tally on the thread that segments (nothing is timed otherwise).
struct SegmentStageTimes {
  double gain_ms = 0.0;     // matching the frame's exposure to the reference
  double change_ms = 0.0;   // difference, threshold, clean-up, stale check
  double shadow_ms = 0.0;   // finding cast shadows among the changed pixels
  double trim_ms = 0.0;     // removing them and what they leave at the part's edge
  double groups_ms = 0.0;   // outlines, merging fragments, illumination veto, result
};
inline thread_local SegmentStageTimes* _segment_stage_times = nullptr;

// Building blocks, exposed for tests.
cv::Mat _match_reference_gain(const cv::Mat& canonical, const cv::Mat& reference, const cv::Mat& zone,
                              const CalibrationConfig& cfg);
// Pixels that merely darkened under a cast shadow: dimmed with hue and
// saturation kept, and with the tray's own fine structure still showing.
// `where` (optional) limits the work to the pixels that need an answer.
cv::Mat _shadow_mask(const cv::Mat& canonical, const cv::Mat& reference, const CalibrationConfig& cfg,
                     const cv::Mat& where = cv::Mat());

// What the per-blob illumination veto needs to judge a group; absent = no veto.
struct VetoContext {
  cv::Mat canonical;  // gain-matched
  cv::Mat reference;
  cv::Mat blurred_diff;  // CV_8UC1
  cv::Mat zone;          // CV_8UC1
};

std::vector<ContourGroup> _significant_groups(const cv::Mat& mask, const CalibrationConfig& cfg,
                                              const VetoContext* veto);
std::vector<ContourGroup> _merge_nearby(const std::vector<Contour>& contours, const CalibrationConfig& cfg,
                                        cv::Size shape);
bool _group_is_shadow(const ContourGroup& group, const VetoContext& ctx, const CalibrationConfig& cfg);
std::vector<std::string> _zone_edge_sides(const Contour& outline, const CalibrationConfig& cfg, cv::Size shape,
                                          int margin = 2);

}  // namespace velmo
