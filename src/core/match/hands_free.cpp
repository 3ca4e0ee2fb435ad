#include "core/match/hands_free.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace velmo {

cv::Mat zone_thumbnail(const cv::Mat& frame, const std::optional<std::vector<cv::Point>>& quad,
                       const Settings& settings) {
  const cv::Size out_size(std::max(1, settings.auto_trigger.thumb_w), std::max(1, settings.auto_trigger.thumb_h));
  auto gray_of = [](const cv::Mat& m) {
    cv::Mat g;
    if (m.channels() == 3)
      cv::cvtColor(m, g, cv::COLOR_BGR2GRAY);
    else if (m.channels() == 4)
      cv::cvtColor(m, g, cv::COLOR_BGRA2GRAY);
    else
      g = m.clone();
    return g;
  };
  cv::Mat out;
  if (quad && !quad->empty()) {
    const cv::Rect bounds = cv::boundingRect(*quad);
    const int x0 = std::max(0, bounds.x), y0 = std::max(0, bounds.y);
    const int x1 = std::min(frame.cols, bounds.br().x), y1 = std::min(frame.rows, bounds.br().y);
    if (x1 > x0 && y1 > y0) {
      cv::Mat box = gray_of(frame(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
      // Nothing outside the markers may reach the watcher through the box's
      // corners (a hand passing beside the tray).
      cv::Mat mask = cv::Mat::zeros(box.size(), CV_8U);
      std::vector<cv::Point> shifted;
      for (const auto& p : *quad) shifted.emplace_back(p.x - x0, p.y - y0);
      cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(255));
      cv::Mat masked = cv::Mat::zeros(box.size(), CV_8U);
      box.copyTo(masked, mask);
      cv::resize(masked, out, out_size, 0, 0, cv::INTER_AREA);
      return out;
    }
  }
  cv::Mat img = frame;
  if (settings.tray_mode && settings.tray_region && settings.tray_region->size() == 4) {
    const auto& r = *settings.tray_region;
    const cv::Rect cut = cv::Rect(r[0], r[1], r[2], r[3]) & cv::Rect(0, 0, frame.cols, frame.rows);
    if (!cut.empty()) img = frame(cut);
  }
  cv::resize(gray_of(img), out, out_size, 0, 0, cv::INTER_AREA);
  return out;
}

HandsFree::HandsFree(AutoTriggerConfig config, DebugLine debug)
    : config_(config),
      debug_(std::move(debug)),
      watcher_(std::move(config), [this](const std::string& from, const std::string& to,
                                         const std::string& reason, const PlacementWatcher::Ratios& ratios) {
        if (!debug_) return;
        auto ratio = [&](const char* key) {
          auto it = ratios.find(key);
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.4f", it == ratios.end() ? 0.0 : it->second);
          return std::string(buf);
        };
        debug_("auto: " + from + "->" + to + " (" + reason + ") motion=" + ratio("motion") +
               " vs_empty=" + ratio("vs_empty"));
      }) {}

void HandsFree::debug(const std::string& line) const {
  if (debug_) debug_(line);
}

HandsFreeDecision HandsFree::tick(const HandsFreeSample& in) {
  HandsFreeDecision out;
  if (in.busy || in.dialog_open || in.thumbnail.empty()) return out;
  const bool was_empty = watcher_.state() == PlacementWatcher::EMPTY;
  bool fire = watcher_.update(in.thumbnail).has_value();
  const std::optional<std::string>& status = in.zone_status;
  const int settle = config_.settle_frames;
  bool part_gone = false;
  if (status && *status == "empty") {
    ++empty_streak_;
    if (watcher_.state() == PlacementWatcher::EMPTY) watcher_agreed_empty_ = true;
    // The overlay's status alone does not prove the scanned part gone: it
    // can say "empty" over a part lying still (a thin part lost for a
    // while). The view must have changed since the scan as well.
    if (empty_streak_ >= settle && view_changed_since_scan(in.thumbnail)) {
      already_placed_ = false;
      scanned_view_.release();
      part_gone = true;
      // The watcher learned a scene with a part in it, and the part is
      // gone. Not when the watcher took this spell's view for the empty
      // zone itself: then a part that leaves EMPTY has just landed, and the
      // status, refreshed only every few frames, has not caught up yet.
      if (!watcher_agreed_empty_) watcher_.reset_empty_reference(in.thumbnail);
    }
  } else {
    empty_streak_ = 0;
    watcher_agreed_empty_ = false;
  }
  // Without a zone overlay only the watcher can tell that the tray was cleared.
  if (!in.zone_overlay && !was_empty && watcher_.state() == PlacementWatcher::EMPTY) part_gone = true;
  out.drop_poses = part_gone && in.holds_confident_poses && !in.tie_pending;

  // A part already lying there when the watcher learned the empty zone never
  // leaves EMPTY; a steady "ok" from the overlay scans it once.
  if (!fire && watcher_.state() == PlacementWatcher::EMPTY && status && *status == "ok" && !already_placed_) {
    if (++ok_streak_ >= settle) {
      fire = true;
      debug("auto: already-placed fallback fires (steady ok x" + std::to_string(ok_streak_) + ")");
    }
  } else {
    ok_streak_ = 0;
  }
  if (fire) {
    ok_streak_ = 0;
    block_note_ = fire_block(in);
    debug("auto: fire status=" + status.value_or("none") + " blocked=" + block_note_.value_or("no"));
    out.held_back = block_note_;
    if (!block_note_) {
      if (status && *status == "ok") already_placed_ = true;
      out.scan = true;
    }
  }
  if (watcher_.state() != PlacementWatcher::HOLD) block_note_.reset();
  return out;
}

std::optional<std::string> HandsFree::fire_block(const HandsFreeSample& in) const {
  if (!in.zone_overlay) return std::nullopt;
  if (!in.zone_status) return "markers hidden — waiting for a clear view";
  if (*in.zone_status == "edge") return "zone edge crossed — waiting for a clear view";
  if (*in.zone_status == "empty" && empty_streak_ >= config_.settle_frames) return "zone empty — waiting for a part";
  return std::nullopt;
}

bool HandsFree::view_changed_since_scan(const cv::Mat& thumbnail) const {
  return scanned_view_.empty() || diff_ratio(thumbnail, scanned_view_, config_.pixel_tol) > watcher_.reposition_bar();
}

void HandsFree::scanned(const cv::Mat& thumbnail) {
  watcher_.mark_scanned();
  scanned_view_ = thumbnail.clone();
  already_placed_ = true;
}

void HandsFree::confine() {
  watcher_.confined = true;
  watcher_.reset_empty_reference(std::nullopt);
}

std::string HandsFree::status_text() const { return block_note_ ? *block_note_ : watcher_.status_text(); }

}  // namespace velmo
