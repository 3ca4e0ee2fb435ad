/*
 * Turns a stream of grey thumbnails into one trigger per settled placement. Each update after the
 * first measures two shares of changed pixels, one against the previous frame (motion) and one
 * against a running picture of the empty scene (vs_empty), and these drive the moves between
 * EMPTY, SETTLING and HOLD. The empty picture is blended only while the state is EMPTY, so a part
 * that is settling or held is not slowly learned as background. With no empty picture yet, a
 * thumbnail only becomes the reference and cannot fire.
 */
#include "core/match/autotrigger.h"

#include <cmath>
#include <stdexcept>

#include "core/util/log.h"

namespace velmo {

double diff_ratio(const cv::Mat& a, const cv::Mat& b, int pixel_tol) {
  return log_errors("autotrigger.diff_ratio", [&] {
    // Two empty images also count as fully different. Leaving early matters because absdiff throws
    // on mismatched inputs.
    if (a.empty() || b.empty() || a.dims != b.dims || a.size != b.size || a.type() != b.type())
      return 1.0;
    cv::Mat diff, changed;
    cv::absdiff(a, b, diff);  // exact for 8-bit, same as a signed 16-bit difference
    // reshape(1) lays the channels out as separate elements, since countNonZero takes one channel
    // only. The test is strict: with pixel_tol 12 a difference of 12 is unchanged and 13 is
    // changed.
    cv::compare(diff.reshape(1), cv::Scalar(pixel_tol), changed, cv::CMP_GT);
    return static_cast<double>(cv::countNonZero(changed)) / static_cast<double>(changed.total());
  });
}

PlacementWatcher::PlacementWatcher(AutoTriggerConfig config, TransitionCallback on_transition)
    : config_(std::move(config)), on_transition_(std::move(on_transition)) {}

double PlacementWatcher::presence_bar() const {
  return confined ? config_.presence_threshold : config_.change_threshold;
}

double PlacementWatcher::reposition_bar() const {
  return confined ? config_.reposition_threshold : config_.change_threshold;
}

std::string PlacementWatcher::status_text_of(std::string_view state) {
  auto it = STATUS_TEXT.find(state);
  return std::string(it != STATUS_TEXT.end() ? it->second : state);
}

void PlacementWatcher::go(std::string_view to, const char* reason, double motion,
                          double vs_empty) {
  if (state_ == to) return;
  // The old name is moved out before the new one is read, so "to" must not be a view into state_.
  // The callback runs after the assignment and so sees the new state.
  std::string from = std::move(state_);
  state_ = std::string(to);
  if (on_transition_)
    on_transition_(from, state_, reason, {{"motion", motion}, {"vs_empty", vs_empty}});
}

void PlacementWatcher::blend_into_empty_reference(const cv::Mat& thumbnail) {
  // Follows slow lighting drift. Kept in floating point: truncated to whole
  // grey levels, a slow rise would never lift the reference (each step gains
  // less than one level) while a slow fall would, so brightening alone would
  // end up looking like a placement.
  const double a = config_.empty_ema_alpha;
  for (int y = 0; y < empty_ref_.rows; ++y) {
    double* r = empty_ref_.ptr<double>(y);
    const uchar* t = thumbnail.ptr<uchar>(y);
    // With alpha 0.1, a reference of 100 under a pixel of 104 becomes 100.4, then 100.76.
    for (int x = 0; x < empty_ref_.cols; ++x) r[x] = (1.0 - a) * r[x] + a * t[x];
  }
}

double PlacementWatcher::diff_to_empty(const cv::Mat& thumbnail) const {
  const double tol = config_.pixel_tol;
  int changed = 0;
  for (int y = 0; y < empty_ref_.rows; ++y) {
    const double* r = empty_ref_.ptr<double>(y);
    const uchar* t = thumbnail.ptr<uchar>(y);
    // The comparison adds 0 or 1 per pixel. Equal sizes are a precondition, checked by update(),
    // because the row pointers are not bounds-checked.
    for (int x = 0; x < empty_ref_.cols; ++x) changed += std::abs(t[x] - r[x]) > tol;
  }
  return static_cast<double>(changed) / static_cast<double>(empty_ref_.total());
}

std::optional<std::string> PlacementWatcher::update(const cv::Mat& thumbnail) {
  return log_errors("PlacementWatcher.update", [&]() -> std::optional<std::string> {
    if (thumbnail.empty() || thumbnail.type() != CV_8UC1 || thumbnail.dims != 2)
      throw std::invalid_argument("placement watcher needs an 8-bit single-channel thumbnail");
    if (empty_ref_.empty()) {
      thumbnail.convertTo(empty_ref_, CV_64F);
      prev_ = thumbnail.clone();
      return std::nullopt;
    }
    if (thumbnail.size() != empty_ref_.size())
      throw std::invalid_argument("thumbnail size changed from " + std::to_string(empty_ref_.cols) +
                                  "x" + std::to_string(empty_ref_.rows) + " to " +
                                  std::to_string(thumbnail.cols) + "x" +
                                  std::to_string(thumbnail.rows));
    const int tol = config_.pixel_tol;
    // After a reset that supplied a thumbnail, prev_ is empty and motion reads 1.0, so that frame
    // counts as moving.
    const double motion = diff_ratio(thumbnail, prev_, tol);
    // Taken before the blend below, so a frame is not compared with a reference it has already
    // pulled towards itself.
    const double vs_empty = diff_to_empty(thumbnail);
    std::optional<std::string> event;

    if (state_ == EMPTY) {
      blend_into_empty_reference(thumbnail);
      if (vs_empty > presence_bar()) {
        calm_ = 0;
        go(SETTLING, "placement", motion, vs_empty);
      }
    } else if (state_ == SETTLING) {
      if (vs_empty <= presence_bar()) {
        // Forgetting the held view makes the next placement fire even if it looks just like the
        // last one.
        hold_ref_.release();
        go(EMPTY, "removed-before-settle", motion, vs_empty);
      } else if (motion < config_.change_threshold) {
        // Calm frames must be consecutive: with settle_frames 3, two calm frames and one moving
        // frame start the count again.
        if (++calm_ >= config_.settle_frames) {
          // Settled where it was last scanned (a hand passed over it): hold
          // again without a second scan.
          const bool unchanged =
              !hold_ref_.empty() && diff_ratio(thumbnail, hold_ref_, tol) <= reposition_bar();
          hold_ref_ = thumbnail.clone();
          if (unchanged) {
            go(HOLD, "unchanged", motion, vs_empty);
          } else {
            event = std::string(TRIGGER);
            go(HOLD, "settled-fire", motion, vs_empty);
          }
        }
      } else {
        calm_ = 0;
      }
    } else if (state_ == HOLD) {
      if (vs_empty <= presence_bar()) {
        hold_ref_.release();
        go(EMPTY, "removed", motion, vs_empty);
      } else if (!hold_ref_.empty()) {
        // Compared with the held view rather than the previous frame, so a slow slide in small
        // steps still adds up. The held view is kept on leaving, for the unchanged test in
        // SETTLING.
        if (diff_ratio(thumbnail, hold_ref_, tol) > reposition_bar()) {
          calm_ = 0;
          go(SETTLING, "reposition", motion, vs_empty);
        }
      } else if (motion > config_.retrigger_threshold) {
        calm_ = 0;
        go(SETTLING, "reposition", motion, vs_empty);
      } else if (motion < config_.change_threshold) {
        hold_ref_ = thumbnail.clone();  // first calm frame after a manual scan
      }
    }
    // Cloned because assigning a Mat shares its pixels, and the caller may reuse the buffer.
    prev_ = thumbnail.clone();
    return event;
  });
}

void PlacementWatcher::reset_empty_reference(const std::optional<cv::Mat>& thumbnail) {
  log_errors("PlacementWatcher.reset_empty_reference", [&] {
    if (thumbnail && !thumbnail->empty()) {
      if (thumbnail->type() != CV_8UC1 || thumbnail->dims != 2)
        throw std::invalid_argument("placement watcher needs an 8-bit single-channel thumbnail");
      thumbnail->convertTo(empty_ref_, CV_64F);
    } else {
      empty_ref_.release();
    }
    prev_.release();
    hold_ref_.release();
    calm_ = 0;
    // Does nothing when the state is already EMPTY, so the callback does not hear of such a reset.
    go(EMPTY, "reference-reset", 0.0, 0.0);
  });
}

void PlacementWatcher::mark_scanned() {
  log_errors("PlacementWatcher.mark_scanned", [&] {
    calm_ = 0;
    // With no held view, update() judges by motion until a calm frame supplies one.
    hold_ref_.release();
    go(HOLD, "manual-scan", 0.0, 0.0);
  });
}

}  // namespace velmo
