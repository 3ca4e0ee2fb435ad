#include "core/context/scan_session.h"

#include <algorithm>
#include <exception>

#include "core/util/foreground.h"
#include "core/util/log.h"

namespace velmo {

ScanSession::ScanSession(AppContext& ctx) : ctx_(ctx) {
  // The context's pose buffer is this session's from now on; it starts empty.
  ctx_.clear_scan_buffer();
}

ScanSession::~ScanSession() {
  try {
    flush_history(Clock::now(), true);  // the last chance: worth waiting out a short lock
  } catch (...) {
    // logged by the write; nothing more can be done for it here
  }
}

// ------------------------------------------------------------------ poses

CaptureOutcome ScanSession::capture(const cv::Mat& frame) {
  return log_errors("ScanSession.capture", [&] {
    // From the frame to the result: a background sync waits meanwhile.
    const foreground::Scope scanning;
    if (tie_.empty()) return add_pose(ctx_.prepare_scan_shot(frame));
    // The part was stood another way: this capture's footprint picks the variant.
    CaptureOutcome out;
    auto [winner, message] = ctx_.resolve_disambiguation(frame, tie_);
    out.message = std::move(message);
    if (!winner) {
      out.kind = CaptureOutcome::Kind::still_ambiguous;
      out.result = last_;
      return out;
    }
    out.kind = CaptureOutcome::Kind::tie_resolved;
    out.winner = winner;
    // The tied poses are done with: the part is known, and the next capture
    // starts from it.
    ctx_.clear_scan_buffer();
    tie_.clear();
    held_item_ = winner;
    confident_ = true;
    ScanResult settled = last_.value_or(ScanResult{});
    settled.disambiguate.reset();
    double score = 0;
    for (const Match& m : settled.candidates)
      if (m.item_id == *winner) score = m.score;
    settled.confident = Match{*winner, score};
    last_ = settled;
    out.result = std::move(settled);
    return out;
  });
}

CaptureOutcome ScanSession::add_pose(const Shot& shot) {
  CaptureOutcome out;
  out.route = route_pose(ctx_, shot, confident_ ? held_item_ : std::nullopt);
  out.status = shot.status;
  if (out.route == PoseRoute::rejected) {
    // A pose that cannot be measured never replaces what the held poses found.
    out.kind = CaptureOutcome::Kind::rejected;
    out.reason = shot.note;
    out.result = last_;
    return out;
  }
  ScanResult result = ctx_.scan_multi();
  held_item_ = result.candidates.empty() ? std::nullopt : std::optional<ItemId>(result.candidates[0].item_id);
  confident_ = result.is_confident();
  if (result.disambiguate)
    tie_ = {(*result.disambiguate)[0], (*result.disambiguate)[1]};
  else
    tie_.clear();
  last_ = result;
  out.result = std::move(result);
  return out;
}

void ScanSession::reset() {
  end_placement();
  tie_.clear();
  last_.reset();
}

void ScanSession::end_placement() {
  ctx_.clear_scan_buffer();
  held_item_.reset();
  confident_ = false;
}

// ------------------------------------------------------------------ recent list and history

void ScanSession::put_recent(RecentScan row) {
  std::erase_if(recent_, [&](const RecentScan& r) { return r.item_id == row.item_id; });
  recent_.push_front(std::move(row));
  while (recent_.size() > static_cast<size_t>(RECENT_LIMIT)) recent_.pop_back();
}

void ScanSession::load_recent() {
  log_errors("ScanSession.load_recent", [&] {
    const std::vector<RecentScanRow> rows = ctx_.db().recent_scans(RECENT_LIMIT);
    recent_.clear();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      put_recent({it->item_id, AppContext::label_of(*it), it->item_name.value_or(""), it->score});
    // Scans the history still owes are listed all the same, unless their item went.
    for (const RecentScan& owed : backlog_)
      if (ctx_.item_by_id(owed.item_id)) put_recent(owed);
  });
}

void ScanSession::record(const ItemRow& item, double score) {
  RecentScan row{item.item_id, AppContext::label_of(item), item.item_name.value_or(""), score};
  backlog_.push_back(row);
  put_recent(std::move(row));
}

bool ScanSession::history_due(Clock::time_point now) const {
  return !backlog_.empty() && (!retry_at_ || now >= *retry_at_);
}

HistoryFlush ScanSession::flush_history(Clock::time_point now, bool wait) {
  HistoryFlush out;
  while (!backlog_.empty()) {
    const RecentScan& owed = backlog_.front();
    try {
      if (wait)
        ctx_.db().add_scan(owed.item_id, owed.score);
      else
        ctx_.db().add_scan_nowait(owed.item_id, owed.score);
    } catch (const std::exception& e) {
      debuglog::error(std::string("scan history write deferred: ") + e.what());
      out.done = false;
      out.error = e.what();
      out.retry_in = retry_delay_;
      retry_at_ = now + retry_delay_;
      retry_delay_ = std::min(2 * retry_delay_, std::chrono::milliseconds(HISTORY_RETRY_MAX_MS));
      return out;
    }
    backlog_.pop_front();
  }
  retry_at_.reset();
  retry_delay_ = std::chrono::milliseconds(HISTORY_RETRY_MS);
  return out;
}

}  // namespace velmo
