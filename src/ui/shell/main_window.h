#pragma once
// The one top-level window: a gradient navigation bar over a stack of the
// four screens. It tells each screen when it becomes visible or hidden (so
// only the visible one runs its camera), owns the window-wide shortcuts,
// remembers its placement between runs and backs the data up on close.
#include <QButtonGroup>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QVector>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "core/context/job_runner.h"
#include "ui/widgets/job_post.h"
#include "core/util/settings.h"

class QAction;
class QFrame;
class QHBoxLayout;
class QLabel;
class QMenu;
class QTimer;

namespace velmo {

class AppContext;
class ElidedLabel;

struct ScreenRow {
  const char* label;  // button text ("&&" is a literal "&")
  const char* key;
  bool is_protected;
};

inline constexpr std::array<ScreenRow, 4> SCREENS{{
    {"🔍  Scan && Find", "scanning", false},
    {"🎯  Item Training", "training", true},
    {"📂  Data Source", "data_source", true},
    {"⚙\uFE0F  Settings", "settings", true},
}};

// A retired check of the legacy tray mode; always false so that an old
// setting never holds the user on Settings.
bool needs_calibration(const Settings& settings);
// First screen to show: 0 Scan & Find, 1 Item Training, 2 Data Source, 3 Settings.
// A catalog without items opens on Data Source, where items come from.
int initial_screen_index(AppContext& ctx, bool unlocked = true);

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(AppContext& ctx, QWidget* parent = nullptr);
  ~MainWindow() override;

  AppContext& ctx;
  QWidget* scanning = nullptr;
  QWidget* training = nullptr;
  QWidget* data_source = nullptr;
  QWidget* settings_screen = nullptr;

  // Screens in SCREENS order: positions are stack indexes, button ids and
  // shortcut numbers.
  const QVector<QWidget*>& screens() const { return screens_; }
  QWidget* screen_by_key(const QString& key) const;
  QStackedWidget* stack() const { return stack_; }
  QButtonGroup* nav_group() const { return nav_group_; }
  QFrame* topbar() const { return topbar_; }
  int previous_index() const { return prev_index_; }

  // Shows screen `index` if the gate lets it through.
  void go(int index);

  // True while a screen runs a job the window waits for (a screen says so
  // through an invokable `job_running()`). Navigation, the shortcuts, the
  // lock and closing are refused meanwhile, with a note in the top bar.
  bool job_running() const;
  QLabel* busy_note() const { return busy_note_; }

  // The shared catalog's background sync: started every shared.interval_s
  // while shared.enabled, never while a screen's job runs. It does not count
  // as a job the window waits for (scanning and navigation go on); a failure
  // shows in the top bar's sharedStatus label until a sync succeeds. False
  // when it was not started (off, not due, or something else running).
  bool sync_shared_in_background(bool even_if_not_due = false);
  bool shared_sync_running() const { return shared_jobs_.busy(); }
  ElidedLabel* shared_status() const { return shared_status_; }

  // The PIN gate before screen `index`: true when it may be shown. Prompts
  // for the PIN when the screen is protected and the run is locked.
  bool _require_pin(int index);
  // Lock indicator, the "⋮" menu's entries and their enabled/ticked states
  // from the context's PIN state.
  void _sync_lock_ui();
  QLabel* lock_label() const { return lock_label_; }
  QPushButton* user_menu_button() const { return usermenu_; }
  QMenu* pin_menu() const { return pin_menu_; }
  QAction* change_pin_action() const { return change_act_; }
  QAction* require_pin_action() const { return require_act_; }
  QAction* lock_action() const { return lock_act_; }

  // Work area of the window's screen less room for the frame and task bar;
  // 1040 x 680 at (0, 0) when there is no screen.
  QRect _work_area() const;
  void _save_placement();

 public slots:
  void scan_now();
  void capture_now();
  void _on_lock();
  void _show_lock_menu();
  void _on_change_pin();
  void _setup_pin_now();
  void _on_toggle_pin(bool enable);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _on_current_changed(int index);
  void _notify(int index);
  void _restore_placement();
  void _ensure_on_screen();
  void _build_nav();
  void _install_shortcuts();
  void _build_lock_menu(QHBoxLayout* bar);
  // Shows the busy note and answers true while a job runs.
  // `background_too`: the background sync counts as well (closing waits for it).
  bool _refuse_while_busy(bool background_too = false);

  QVector<QWidget*> screens_;
  QStackedWidget* stack_ = nullptr;
  QButtonGroup* nav_group_ = nullptr;
  QFrame* topbar_ = nullptr;
  int prev_index_ = -1;
  bool placed_ = false;
  QLabel* lock_label_ = nullptr;
  QLabel* busy_note_ = nullptr;
  QTimer* busy_note_timer_ = nullptr;
  ElidedLabel* shared_status_ = nullptr;
  QTimer* shared_timer_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> shared_last_try_;
  // Declared last: destroyed (and its job waited for) before the rest.
  JobRunner shared_jobs_{post_to(this)};
  QPushButton* usermenu_ = nullptr;
  QMenu* pin_menu_ = nullptr;
  QAction* change_act_ = nullptr;
  QAction* require_act_ = nullptr;
  QAction* lock_act_ = nullptr;
};

// Calls a no-argument slot or invokable method by name when the object has
// it; false when it does not (the screen contract is duck-typed).
bool _call_if_present(QObject* obj, const char* method);

}  // namespace velmo
