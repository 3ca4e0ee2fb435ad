#pragma once
// The hands-free decision of Scan & Find: on each sample of the placement
// zone, whether to press the scan key, whether the part of the last
// placement has left the tray (so its poses go), and why a fire that was due
// is held back. It owns the placement watcher and the streaks over the zone
// overlay's statuses; the screen owns the camera, the timer and the widgets,
// feeds one sample per tick and does what it is told. One placement, one scan.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/match/autotrigger.h"
#include "core/util/settings.h"

namespace velmo {

// Grey thumbnail of the placement zone for the watcher: the bounding box of
// the latched zone quad with everything outside the quad blacked out, else
// the legacy tray region (or the whole frame); resized to thumb_w x thumb_h.
cv::Mat zone_thumbnail(const cv::Mat& frame, const std::optional<std::vector<cv::Point>>& quad,
                       const Settings& settings);

// What the screen knows at one sample.
struct HandsFreeSample {
  // Grey thumbnail of the placement zone (the watcher's input); empty when no
  // frame has arrived yet, and then the sample is skipped.
  cv::Mat thumbnail;
  // A zone overlay (calibration) reports on the zone at all.
  bool zone_overlay = false;
  // Its verdict: "ok", "empty" or "edge"; absent while the markers are hidden
  // (and always without an overlay).
  std::optional<std::string> zone_status;
  // A scan is running, or a dialog of ours is open and the clerk is busy with
  // it: a scan now would replace the result the dialog is about. The sample
  // is skipped whole; the screen need not even make the thumbnail.
  bool busy = false;
  bool dialog_open = false;
  // The poses on screen ended in a confident match; a size-variant tie is
  // waiting for the next capture.
  bool holds_confident_poses = false;
  bool tie_pending = false;
};

struct HandsFreeDecision {
  // The matched part has left the tray: its poses go, so whatever is laid
  // down next, even the same item, is a new scan rather than "same pose".
  // Never for unconfident poses (a part is lifted to be stood another way)
  // nor while a tie waits for its next capture.
  bool drop_poses = false;
  // Scan the live frame now.
  bool scan = false;
  // A fire was due but is held back, and why (also shown by status_text()).
  std::optional<std::string> held_back;
};

class HandsFree {
 public:
  using DebugLine = std::function<void(const std::string& line)>;

  explicit HandsFree(AutoTriggerConfig config, DebugLine debug = {});
  HandsFree(const HandsFree&) = delete;  // the watcher reports to this object
  HandsFree& operator=(const HandsFree&) = delete;

  HandsFreeDecision tick(const HandsFreeSample& sample);

  // A live scan was made of this view, whoever pressed the key: the
  // placement is scanned and must not fire again.
  void scanned(const cv::Mat& thumbnail);

  // The zone's outline is latched: thumbnails show only the inside of the
  // markers from now on, and the empty zone is learned afresh.
  void confine();

  // What the hands-free chip says after "Auto: ".
  std::string status_text() const;
  const PlacementWatcher& watcher() const { return watcher_; }

 private:
  std::optional<std::string> fire_block(const HandsFreeSample& sample) const;
  bool view_changed_since_scan(const cv::Mat& thumbnail) const;
  void debug(const std::string& line) const;

  AutoTriggerConfig config_;
  DebugLine debug_;
  PlacementWatcher watcher_;
  int empty_streak_ = 0;
  bool watcher_agreed_empty_ = false;  // the watcher was in EMPTY during the current empty streak
  int ok_streak_ = 0;
  bool already_placed_ = false;
  cv::Mat scanned_view_;  // thumbnail of the last live scan
  std::optional<std::string> block_note_;
};

}  // namespace velmo
