#pragma once
// One scan at the counter, from the first pose to the history row: which
// captures join the pose buffer (route_pose), the size-variant tie settled by
// the next capture, the recent list and the scan-history writes that wait
// while another process holds the database. Scan & Find and the command
// line's `identify --poses` both drive this, so a capture means the same in
// both. No clock or thread of its own: the caller passes the time and runs
// the retry when told.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/context/app_context.h"
#include "core/context/scan_poses.h"

namespace velmo {

// How soon a scan-history write that met a locked database is tried again;
// the wait doubles up to the second figure while the lock lasts.
inline constexpr int HISTORY_RETRY_MS = 2000;
inline constexpr int HISTORY_RETRY_MAX_MS = 30000;
inline constexpr int RECENT_LIMIT = 5;

// What one capture did.
struct CaptureOutcome {
  enum class Kind {
    pose,             // routed into the pose buffer (see route); result is the poses' result
    rejected,         // not measured: not added, and the last result stands (result)
    tie_resolved,     // the capture settled a pending tie: winner
    still_ambiguous,  // a tie is pending and this capture did not settle it
  };
  Kind kind = Kind::pose;
  PoseRoute route = PoseRoute::added;  // for pose and rejected
  // The result that stands after the capture; absent after a rejected
  // capture when nothing was held before it.
  std::optional<ScanResult> result;
  // Why a capture was rejected ("no part detected", a marker missing ...),
  // and the segmentation's status of it ("empty" for an empty tray).
  std::optional<std::string> reason;
  std::optional<std::string> status;
  std::optional<ItemId> winner;
  std::string message;  // the tie's "Resolved to …" / "Still ambiguous …"
};

// A row of the recent list.
struct RecentScan {
  ItemId item_id = 0;
  std::string label;  // SKU, else the name
  std::string name;
  double score = 0;
};

// What a scan-history flush did.
struct HistoryFlush {
  bool done = true;                          // nothing is owed any more
  std::optional<std::string> error;          // why the database refused
  std::chrono::milliseconds retry_in{0};     // when not done: try again after this
};

class ScanSession {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScanSession(AppContext& ctx);
  // What the history still owes is written, waiting out a short lock.
  ~ScanSession();
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  // ---- poses ----------------------------------------------------------------
  // One capture of the part: settles a pending tie, or becomes a pose and
  // identifies the part from every pose held. Throws when identification fails.
  CaptureOutcome capture(const cv::Mat& frame);
  // A prepared pose (what capture does after preparing the frame).
  CaptureOutcome add_pose(const Shot& shot);
  // New: the poses, a pending tie and the standing result go.
  void reset();
  // The matched part left the tray: its poses go, so whatever comes next is a
  // new part even if it is the same item again. The result stays on show.
  void end_placement();

  const std::vector<Shot>& poses() const { return ctx_.scan_buffer; }
  // The poses held ended in a confident match.
  bool holds_confident_poses() const { return confident_ && !ctx_.scan_buffer.empty(); }
  // The two size variants waiting for the next capture; empty when none.
  const std::vector<ItemId>& pending_tie() const { return tie_; }
  const std::optional<ScanResult>& last_result() const { return last_; }

  // ---- recent list and scan history -----------------------------------------
  // The items scanned last, newest first, at most RECENT_LIMIT: the history
  // with the scans it still owes on top.
  const std::deque<RecentScan>& recent() const { return recent_; }
  // Reads the history afresh; throws (the list kept) while it cannot be read.
  void load_recent();
  // A confident scan: on the recent list at once, owed to the history until
  // flush_history writes it.
  void record(const ItemRow& item, double score);
  size_t history_backlog() const { return backlog_.size(); }
  // Something is owed and no retry is waiting: flush now.
  bool history_due(Clock::time_point now) const;
  // Writes what is owed, in order. Without `wait` a locked database refuses
  // at once, and the answer says when to try next (doubling while it lasts).
  HistoryFlush flush_history(Clock::time_point now, bool wait = false);

 private:
  void put_recent(RecentScan row);

  AppContext& ctx_;
  std::optional<ItemId> held_item_;  // best item of the poses held
  bool confident_ = false;
  std::vector<ItemId> tie_;
  std::optional<ScanResult> last_;

  std::deque<RecentScan> recent_;
  std::deque<RecentScan> backlog_;
  std::optional<Clock::time_point> retry_at_;
  std::chrono::milliseconds retry_delay_{HISTORY_RETRY_MS};
};

}  // namespace velmo
