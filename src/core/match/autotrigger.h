#pragma once
// Hands-free placement watcher: a state machine over small greyscale
// thumbnails of the tray that fires once when a part has been put down and
// the hand has withdrawn, and holds until the part is moved or removed. It
// owns no camera and no clock, so every transition can be driven by tests.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo {

// Fraction of pixels whose grey values differ by more than pixel_tol; 1.0 when
// either image is empty or the two differ in shape.
double diff_ratio(const cv::Mat& a, const cv::Mat& b, int pixel_tol);

class PlacementWatcher {
 public:
  static constexpr std::string_view EMPTY = "EMPTY";
  static constexpr std::string_view SETTLING = "SETTLING";
  static constexpr std::string_view HOLD = "HOLD";
  static constexpr std::string_view TRIGGER = "trigger";

  // {"motion": vs previous thumbnail, "vs_empty": vs empty reference}
  using Ratios = std::map<std::string, double>;
  // (from state, to state, reason, ratios); called only on a real change of state.
  using TransitionCallback = std::function<void(const std::string& from, const std::string& to,
                                                const std::string& reason, const Ratios& ratios)>;

  explicit PlacementWatcher(AutoTriggerConfig config, TransitionCallback on_transition = {});

  // Feeds one 8-bit single-channel thumbnail (the same size every time).
  // Returns TRIGGER on the one frame that should fire a scan.
  std::optional<std::string> update(const cv::Mat& thumbnail);

  // Sets (or, with an empty Mat / nullopt, clears so that the next thumbnail
  // bootstraps it) the empty-tray reference and re-arms to EMPTY.
  void reset_empty_reference(const std::optional<cv::Mat>& thumbnail = std::nullopt);

  // A manual scan just happened: hold without firing until the part moves.
  void mark_scanned();

  // Texts shown for each state.
  inline static const std::map<std::string_view, std::string_view> STATUS_TEXT = {
      {EMPTY, "Waiting"}, {SETTLING, "Settling"}, {HOLD, "Part present"}};
  // STATUS_TEXT of a state, or the state's own name.
  static std::string status_text_of(std::string_view state);
  std::string status_text() const { return status_text_of(state_); }
  const std::string& state() const { return state_; }

  // Set when the thumbnails show only the inside of the marker zone: the tray
  // floor is then uniform enough for the finer presence and reposition bars.
  bool confined = false;
  double presence_bar() const;
  double reposition_bar() const;

  const AutoTriggerConfig& config() const { return config_; }
  // Copies of the references, empty when absent (for diagnostics and tests);
  // the empty reference is a running average in double precision (CV_64F).
  cv::Mat empty_reference() const { return empty_ref_.clone(); }
  cv::Mat hold_reference() const { return hold_ref_.clone(); }

 private:
  void go(std::string_view to, const char* reason, double motion, double vs_empty);
  void blend_into_empty_reference(const cv::Mat& thumbnail);
  // Fraction of pixels further than pixel_tol from the running empty reference.
  double diff_to_empty(const cv::Mat& thumbnail) const;

  AutoTriggerConfig config_;
  TransitionCallback on_transition_;
  std::string state_{EMPTY};
  cv::Mat empty_ref_;  // CV_64F
  cv::Mat prev_;
  cv::Mat hold_ref_;
  int calm_ = 0;
};

}  // namespace velmo
