#pragma once
// Scan & Find: the operator's working screen. A live preview with the strip
// of scanned poses on the left, the outcome (status chip and line, match
// cards) on the right, the recent scans under them. One key takes the
// current frame as a pose and identifies the part from every pose so far;
// the placement watcher can press that key by itself (hands-free), and a
// confident match can go to the clipboard and be typed into the program in
// front. The poses, the tie, the recent list and the scan history are the
// scan session's; identification and training the context's. This class
// holds the widgets and the state of the interaction.
#include <QFrame>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/context/app_context.h"
#include "core/context/scan_session.h"
#include "core/context/training_session.h"
#include "core/match/hands_free.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/job_post.h"
#include "ui/widgets/elided_label.h"

class QGridLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmo {

class CameraWidget;

inline constexpr double CAMERA_SETTLE_SEC = 1.2;
inline constexpr int POSE_THUMB = 84;
inline constexpr int READY_POLL_MS = 100;
inline constexpr int READY_POLL_MAX = 100;

// The text in double quotes with line breaks and other control characters
// written as backslash escapes, for a debug line.
std::string quoted_escaped(const std::string& text);

// The keyboard wedge as the screen sees it; tests put their own in place to
// play the desktop (typing available, who has the focus) and record typing.
struct TypingHooks {
  std::function<bool()> available;
  std::function<bool()> foreground_is_self;
  std::function<bool(const std::string& text, bool enter)> type_text;
};
TypingHooks wedge_typing();

class ScanningScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ScanningScreen(AppContext& ctx, QWidget* parent = nullptr);
  ~ScanningScreen() override;

  // Scans an injected frame instead of the live camera (no settle wait, no
  // watcher call); the rendered result, or nothing when the scan did not
  // reach identification.
  std::optional<ScanResult> do_scan(const cv::Mat& frame);

  // ---- what tests and the window look at ---------------------------------
  CameraWidget* preview() const { return preview_; }
  QPushButton* scan_button() const { return scan_btn_; }
  QPushButton* new_button() const { return new_btn_; }
  QPushButton* add_button() const { return add_btn_; }
  QLabel* add_hint() const { return add_hint_; }
  QLabel* status_chip() const { return chip_; }
  QLabel* status_line() const { return line_; }
  QLabel* auto_chip() const { return auto_chip_; }
  QLabel* poses_caption() const { return caption_; }
  QLabel* recent_link() const { return recent_link_; }
  QListWidget* recent_list() const { return recent_list_; }
  // The codes read on the part, one line each (hidden when none were read).
  QWidget* codes_block() const { return codes_block_; }
  QWidget* recent_block() const { return recent_block_; }
  const QVector<QFrame*>& cards() const { return cards_; }
  QVector<QFrame*> pose_tiles() const;
  bool busy() const { return busy_; }
  // A capture is on its way into training (Add to training): the window
  // waits for it before it navigates, locks or closes.
  Q_INVOKABLE bool job_running() const { return adding_ != nullptr; }
  const std::optional<ItemPanel>& copy_target() const { return copy_panel_; }
  const std::vector<ItemId>& pending_tie() const { return session_.pending_tie(); }
  QTimer& tick_timer() { return tick_timer_; }
  // Item ids of the recent list, top first.
  std::vector<ItemId> recent_ids() const;
  // Scans shown in the recent list but not yet in the scan history (the
  // database was busy); written in order as soon as it lets us.
  size_t history_backlog() const { return session_.history_backlog(); }
  // The last debug lines this screen wrote (the hands-free and typing
  // decisions), newest last, for tests and diagnostics.
  const std::deque<std::string>& debug_trail() const { return debug_trail_; }
  bool is_shown() const { return shown_; }
  TypingHooks typing = wedge_typing();

  // Shows a result as a scan does: status, codes, cards; a confident one is
  // recorded, copied and typed as the settings say.
  void _render(const ScanResult& result);

 public slots:
  void on_shown();
  void on_hidden();
  // The single scan entry of the keys, the button, Ctrl+Enter and the
  // hands-free trigger: one scan of the live frame.
  void do_scan();
  void new_scan();
  void copy_current();
  void toggle_recent();
  void set_recent_open(bool open);
  void add_to_training();
  // Shows a recent row's item as the match (nothing recorded or typed).
  void show_recent_item(ItemId item_id);
  // One hands-free sample; run by the tick timer.
  void _tick();
  // Writes what the scan history still owes; false while the database
  // refuses (a locked database refuses at once), and the retry is set.
  bool _flush_history();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // ---- scanning -----------------------------------------------------------
  std::optional<ScanResult> _scan(std::optional<cv::Mat> injected);
  std::optional<cv::Mat> _ready_frame();
  bool _frame_ready(const cv::Mat& frame) const;
  bool _tray_ok(const cv::Mat& frame) const;
  void _resolve_tie(const cv::Mat& frame);
  void _show_rejected(const CaptureOutcome& out);
  void _restore_last();
  // New's work: the buffer, a pending tie and the result on screen go.
  void _clear_scan();
  void _after_confident(const ItemPanel& panel, double score);
  void _start_camera();
  void _on_warm_done();
  void _ready_poll();
  void _watch_frames();
  bool _camera_stalled() const;

  // ---- widgets ------------------------------------------------------------
  void _build();
  QWidget* _build_scan_box();
  QWidget* _build_results();
  QWidget* _build_recent();
  void _populate(const std::vector<Match>& matches, std::optional<ItemId> best,
                 const std::optional<Dimensions>& footprint, int limit);
  QFrame* _make_card(const ItemPanel& panel, int rank, double score, bool is_best,
                     const std::optional<Dimensions>& footprint);
  void _clear_cards();
  void _show_codes(const std::vector<CodeShown>& codes);
  void _set_status(const QString& chip_kind, const QString& line_kind, const QString& chip_text,
                   const QString& line_text);
  void _message(const QString& text, bool ok);
  void _busy_status(const QString& text);
  void _append_note(const QString& note);
  void _set_busy(bool on);
  void _rebuild_strip();
  QFrame* _make_tile(const Shot* shot, int n);
  void _show_add(bool show, bool with_hint);
  void _set_copy(const std::optional<ItemPanel>& panel);

  // ---- hands-free -----------------------------------------------------------
  void _hands_free_setup();
  std::optional<std::vector<cv::Point>> _zone_quad();
  // The matched part has left the tray: its poses go.
  void _end_placement();
  void _update_auto_chip();
  void _debug(const std::string& line);
  void _auto_copy(const ItemPanel& panel);
  void _auto_type(const ItemPanel& panel);

  // ---- recent scans -----------------------------------------------------------
  void _load_recent();
  void _record_recent(const ItemPanel& panel, double score);
  // The list as the session has it.
  void _show_recent();
  void _add_recent_row(const RecentScan& row);
  void _fit_recent();
  void _refresh_recent_link();
  // Adds `frame` to the item's training as a training session saves it: the
  // capture prepared as a job, stored here; the result on the status line.
  void _train_frame(ItemId item_id, const cv::Mat& frame);
  void _train_next();
  void _train_done(const TrainingOutcome& out);

  AppContext& ctx_;

  CameraWidget* preview_ = nullptr;
  QVector<QLabel*> corners_;
  QPushButton* new_btn_ = nullptr;
  QPushButton* scan_btn_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* auto_chip_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QWidget* strip_body_ = nullptr;
  QGridLayout* strip_grid_ = nullptr;
  QVector<QFrame*> tiles_;
  QWidget* results_ = nullptr;
  QLabel* chip_ = nullptr;
  QLabel* line_ = nullptr;
  QWidget* codes_block_ = nullptr;
  QVBoxLayout* card_list_ = nullptr;
  QVector<QFrame*> cards_;
  QPushButton* add_btn_ = nullptr;
  QLabel* add_hint_ = nullptr;
  QWidget* recent_block_ = nullptr;
  QLabel* recent_link_ = nullptr;
  QListWidget* recent_list_ = nullptr;

  bool shown_ = false;
  bool camera_started_ = false;  // since the last showing
  bool busy_ = false;
  bool warming_ = false;
  std::chrono::steady_clock::time_point settle_deadline_{};
  ScanSession session_{ctx_};
  cv::Mat last_frame_;  // what Add to training trains
  std::optional<ItemPanel> copy_panel_;
  int ready_polls_ = 0;
  QTimer ready_timer_;

  // Frame freshness of the live camera.
  QTimer frame_watch_;
  FrameStallWatch stall_;

  // Hands-free.
  std::unique_ptr<HandsFree> hands_free_;
  QTimer tick_timer_;
  std::optional<std::vector<cv::Point>> zone_quad_;
  std::deque<std::string> debug_trail_;

  // Recent scans.
  bool recent_open_ = false;
  QTimer history_retry_;

  // Add to training: the session of the capture on its way, and its label.
  std::unique_ptr<TrainingSession> adding_;
  QString adding_label_;
  cv::Mat adding_frame_;

  // The model's warm-up and the preparation of a capture added to training;
  // last, so they are waited for before anything else goes.
  JobRunner warm_jobs_{post_to(this)};
  JobRunner train_jobs_{post_to(this)};
};

}  // namespace velmo
