/*
 * Holds the four screens in a stack under a navigation bar and decides when the user may move
 * between them. Buttons, shortcuts and screen requests all go through go(), which refuses while a
 * job runs, asks for the PIN where needed and then switches the stack; _notify then tells the old
 * screen it is hidden and the new one it is shown. A screen's position is the same number in
 * SCREENS, in screens_, in the stack and in the button group, so these must keep one order. A
 * timer starts background syncs of the shared catalog. Placement is restored at construction and
 * saved on close, ahead of the backup.
 */
#include "ui/shell/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMetaMethod>
#include <QPixmap>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/pin_dialog.h"
#include "ui/shell/pin_gate.h"
#include "ui/screens/scanning_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/screens/source_screen.h"
#include "ui/screens/training_screen.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

// Finds a slot or invokable method without arguments by name, so a screen may leave a hook out.
// The direct connection runs it before this returns; the result is false when the object is null
// or has no such method.
bool _call_if_present(QObject* obj, const char* method) {
  if (!obj) return false;
  const QByteArray sig = QByteArray(method) + "()";
  if (obj->metaObject()->indexOfMethod(sig.constData()) < 0) return false;
  return QMetaObject::invokeMethod(obj, method, Qt::DirectConnection);
}

namespace {

// Asks a screen's invokable `bool NAME()`; false when it has none.
bool ask_if_present(QObject* obj, const char* method) {
  if (!obj) return false;
  const QByteArray sig = QByteArray(method) + "()";
  if (obj->metaObject()->indexOfMethod(sig.constData()) < 0) return false;
  // Stays false if the call itself fails, so the caller reads that as "no".
  bool answer = false;
  QMetaObject::invokeMethod(obj, method, Qt::DirectConnection, Q_RETURN_ARG(bool, answer));
  return answer;
}

constexpr int BUSY_NOTE_MS = 4000;

}  // namespace

bool needs_calibration(const Settings&) { return false; }

// The first test that applies wins, and while locked the answer is 0 whatever the catalog holds.
// For example, unlocked with a source set and items present but none trained gives 1, Item
// Training.
int initial_screen_index(AppContext& ctx, bool unlocked) {
  return log_errors("main_window.initial_screen_index", [&] {
    const Settings& settings = ctx.settings;
    if (!unlocked) return 0;
    if (needs_calibration(settings)) return 3;
    if (settings.source.kind.empty()) return 2;
    // Nothing to train yet: Data Source is where items come from.
    if (!ctx.has_item()) return 2;
    if (!ctx.has_trained_item()) return 1;
    return 0;
  });
}

MainWindow::MainWindow(AppContext& ctx_, QWidget* parent) : QMainWindow(parent), ctx(ctx_) {
  log_errors("MainWindow.__init__", [&] {
    setWindowTitle(QStringLiteral("Velmo Identa — Smart Item Detection"));
    const QRect work = _work_area();
    // Both sizes are capped by the work area. With 1350 x 680 to use, the minimum is 900 x 620 and
    // the size 1120 x 680; with only 784 in width, both widths become 784.
    setMinimumSize(std::min(900, work.width()), std::min(620, work.height()));
    resize(std::min(1120, work.width()), std::min(680, work.height()));
    // Runs after the minimum size is set, because the saved size is raised to that minimum.
    _restore_placement();

    // Construction order matters: building Item Training syncs the catalog.
    data_source = new DataSourceScreen(ctx);
    training = new TrainingScreen(ctx);
    scanning = new ScanningScreen(ctx);
    settings_screen = new SettingsScreen(ctx);
    // This order, not the construction order above, gives each screen its number. It has to match
    // SCREENS and the fixed numbers passed to go().
    screens_ = {scanning, training, data_source, settings_screen};
    // The cast is needed to name the signal, as the member is not held as a TrainingScreen. Going
    // through go() keeps the busy and PIN checks in force.
    connect(static_cast<TrainingScreen*>(training), &TrainingScreen::data_source_requested, this, [this] { go(2); });

    stack_ = new QStackedWidget;
    for (QWidget* s : screens_) stack_->addWidget(s);
    // Connected only after the pages are in. Adding the first page makes it current and emits this
    // signal, which would call on_shown during construction.
    connect(stack_, &QStackedWidget::currentChanged, this, &MainWindow::_on_current_changed);

    _build_nav();

    auto* central = new QWidget;
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(topbar_);
    v->addWidget(stack_, 1);
    setCentralWidget(central);

    // No screen has been announced yet. This lets the first go(0) notify, although the stack
    // already stands at 0.
    prev_index_ = -1;
    _install_shortcuts();
    _sync_lock_ui();
  });
}

MainWindow::~MainWindow() = default;

// An unknown key gives null.
QWidget* MainWindow::screen_by_key(const QString& key) const {
  for (size_t i = 0; i < SCREENS.size(); ++i)
    if (key == QLatin1String(SCREENS[i].key)) return screens_.value(static_cast<int>(i));
  return nullptr;
}

void MainWindow::_build_nav() {
  topbar_ = new QFrame;
  topbar_->setObjectName(QStringLiteral("topbar"));
  topbar_->setStyleSheet(theme::NAV_QSS());
  auto* h = new QHBoxLayout(topbar_);
  h->setContentsMargins(8, 6, 8, 6);
  h->setSpacing(4);

  auto* logo = new QPushButton(QStringLiteral("  Velmo Identa"));
  logo->setObjectName(QStringLiteral("logo"));
  logo->setFlat(true);
  logo->setEnabled(false);
  const QPixmap mark(QString::fromStdString(paths::app_logo_mark_path()));
  if (!mark.isNull()) {
    QIcon icon;
    // The same picture for the disabled mode, so the logo is not greyed out.
    icon.addPixmap(mark, QIcon::Normal);
    icon.addPixmap(mark, QIcon::Disabled);
    logo->setIcon(icon);
    logo->setIconSize(QSize(32, 32));
  }
  h->addWidget(logo);

  nav_group_ = new QButtonGroup(this);
  // A clicked button checks itself before go() runs, so go() has to move the tick back when it
  // refuses.
  nav_group_->setExclusive(true);
  for (int i = 0; i < static_cast<int>(SCREENS.size()); ++i) {
    auto* b = new QPushButton(QString::fromUtf8(SCREENS[i].label));
    b->setObjectName(QStringLiteral("nav_") + QLatin1String(SCREENS[i].key));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(QStringLiteral("Ctrl+%1").arg(i + 1));
    // The screen number is the button's id, which is how go() finds the button to tick.
    nav_group_->addButton(b, i);
    // clicked comes from the user only, not from setChecked(), so go() can tick a button without
    // calling itself again.
    connect(b, &QPushButton::clicked, this, [this, i] { go(i); });
    h->addWidget(b);
  }
  h->addStretch(1);
  _build_lock_menu(h);
}

void MainWindow::_build_lock_menu(QHBoxLayout* bar) {
  busy_note_ = new QLabel;
  busy_note_->setObjectName(QStringLiteral("busyNote"));
  busy_note_->setStyleSheet(QStringLiteral("font-weight:600;font-size:12.5px;"));
  busy_note_->hide();
  bar->addWidget(busy_note_);
  // Elided rather than pushing the navigation aside on a narrow window; the
  // whole text and the reason are in its tool tip.
  shared_status_ = new ElidedLabel(QStringLiteral("⚠ Shared catalog unreachable — working locally"),
                                   QStringLiteral("#ffffff"), 12, true);
  shared_status_->setObjectName(QStringLiteral("sharedStatus"));
  shared_status_->hide();
  bar->addWidget(shared_status_);
  // Ticks often and starts a sync when one is due, so a changed interval or
  // switch counts at once.
  shared_timer_ = new QTimer(this);
  shared_timer_->setInterval(1000);
  connect(shared_timer_, &QTimer::timeout, this, [this] {
    // A sync that succeeded elsewhere (Settings' "Sync now") clears the warning too.
    if (!shared_status_->isHidden() && !last_shared_sync().failed) shared_status_->hide();
    // Most ticks end in this call's own checks: it returns at once unless sharing is on, nothing
    // is running and the interval has passed.
    sync_shared_in_background();
  });
  shared_timer_->start();
  busy_note_timer_ = new QTimer(this);
  busy_note_timer_->setSingleShot(true);
  connect(busy_note_timer_, &QTimer::timeout, busy_note_, &QLabel::hide);

  lock_label_ = new QLabel;
  lock_label_->setObjectName(QStringLiteral("lockIndicator"));
  lock_label_->setStyleSheet(QStringLiteral("font-weight:700;font-size:12.5px;"));
  bar->addWidget(lock_label_);

  usermenu_ = new QPushButton(QStringLiteral("⋮"));
  usermenu_->setObjectName(QStringLiteral("usermenu"));
  usermenu_->setCursor(Qt::PointingHandCursor);
  usermenu_->setToolTip(QStringLiteral("PIN and lock"));
  bar->addWidget(usermenu_);

  pin_menu_ = new QMenu(this);
  pin_menu_->setToolTipsVisible(true);
  change_act_ = pin_menu_->addAction(QStringLiteral("Change PIN…"));
  change_act_->setToolTip(QStringLiteral("Change the PIN that protects the other screens"));
  require_act_ = pin_menu_->addAction(QStringLiteral("Require PIN"));
  require_act_->setCheckable(true);
  require_act_->setToolTip(
      QStringLiteral("Turn the PIN gate on or off — when off, every screen opens without asking for a PIN"));
  // The window-wide Ctrl+L shortcut does the locking; the menu only shows the keys.
  lock_act_ = pin_menu_->addAction(QStringLiteral("Lock now\tCtrl+L"));
  lock_act_->setToolTip(QStringLiteral("Re-lock the protected screens (asks for the PIN again)  ·  Ctrl+L"));
  connect(usermenu_, &QPushButton::clicked, this, &MainWindow::_show_lock_menu);
  connect(change_act_, &QAction::triggered, this, &MainWindow::_on_change_pin);
  // triggered carries the state the tick has just taken, so the slot receives what the user wants.
  // setChecked() does not emit it, so _sync_lock_ui can correct the tick without opening a dialog.
  connect(require_act_, &QAction::triggered, this, &MainWindow::_on_toggle_pin);
  connect(lock_act_, &QAction::triggered, this, &MainWindow::_on_lock);
}

// Screens are asked by method name, and one without a job_running method counts as idle.
bool MainWindow::job_running() const {
  for (QWidget* s : screens_)
    if (ask_if_present(s, "job_running")) return true;
  return false;
}

bool MainWindow::sync_shared_in_background(bool even_if_not_due) {
  const SharedConfig& cfg = ctx.settings.shared;
  // Skipped while a screen job runs or an earlier sync is still going, so two syncs from here
  // never overlap. Passing even_if_not_due does not lift these conditions.
  if (!cfg.enabled || cfg.host.empty() || shared_jobs_.busy() || job_running()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Without an earlier try the sync is due at once. With an interval of 60, a try at second 0
  // blocks ticks up to second 59 and second 60 starts the next. An interval of 0 or less turns
  // timed syncs off, but an explicit request still runs.
  if (!even_if_not_due && (cfg.interval_s <= 0 || (shared_last_try_ && now - *shared_last_try_ <
                                                                           std::chrono::seconds(cfg.interval_s))))
    return false;
  // Noted at the start and whatever the outcome, so a failed sync waits a full interval too
  // instead of retrying each second.
  shared_last_try_ = now;
  // The job captures its own copies of the settings and path, so changes made while it runs do not
  // reach it.
  const Settings settings = ctx.settings;
  const std::string db_path = ctx.catalog_path().path;
  return shared_jobs_.start<shared::SyncReport>(
      "Syncing the shared catalog",
      [settings, db_path](JobRunner::Job&) { return sync_shared(settings, db_path); },
      [this](JobResult<shared::SyncReport> r) {
        try {
          // A failure inside the job is thrown here, which is what leads to the warning below.
          r.get();
          shared_status_->hide();
          // Scan & Find reads the pulled vectors by itself (the catalog's
          // version moved); Item Training lists them when next shown.
        } catch (const std::exception& e) {
          debuglog::error(std::string("shared catalog: background sync failed: ") + e.what());
          // Built from the label's text each time, so repeated failures replace the reason rather
          // than pile up.
          shared_status_->setToolTip(shared_status_->text() + QStringLiteral("\n") + qs(e.what()));
          shared_status_->show();
        }
      });
}

// True means the caller must stop, and the note is already showing. Only closing passes
// background_too; moving between screens is allowed during a background sync.
bool MainWindow::_refuse_while_busy(bool background_too) {
  if (!job_running() && !(background_too && shared_jobs_.busy())) return false;
  busy_note_->setText(QStringLiteral("⏳ Busy — wait until the running job ends"));
  busy_note_->show();
  // Starting a running timer restarts it, so a second refusal keeps the note up for the full time
  // again.
  busy_note_timer_->start(BUSY_NOTE_MS);
  return true;
}

void MainWindow::_show_lock_menu() {
  log_errors("MainWindow._show_lock_menu", [&] {
    if (_refuse_while_busy()) return;
    _sync_lock_ui();
    // Right edges aligned, just below the button.
    const int w = std::max(pin_menu_->sizeHint().width(), usermenu_->width());
    const QPoint corner = usermenu_->mapToGlobal(QPoint(usermenu_->width(), usermenu_->height()));
    pin_menu_->setMinimumWidth(w);
    pin_menu_->popup(corner + QPoint(-w, 4));
  });
}

// Redraws the label and menu entries from the context alone. Anything that may change the PIN or
// the lock calls this afterwards, whether it succeeded or not.
void MainWindow::_sync_lock_ui() {
  log_errors("MainWindow._sync_lock_ui", [&] {
    const bool gate_on = ctx.pin_enabled();
    if (!gate_on)
      lock_label_->setText(QStringLiteral("🔓 PIN off"));
    else if (ctx.unlocked)
      lock_label_->setText(QStringLiteral("🔓 Unlocked"));
    else
      lock_label_->setText(QStringLiteral("🔒 Locked"));
    // There is something to lock only while the gate is on and currently open.
    lock_act_->setEnabled(gate_on && ctx.unlocked);
    require_act_->setChecked(gate_on);
    change_act_->setText(ctx.has_pin() ? QStringLiteral("Change PIN…") : QStringLiteral("Set up PIN…"));
  });
}

void MainWindow::_on_change_pin() {
  log_errors("MainWindow._on_change_pin", [&] {
    if (!ctx.has_pin()) {
      // Without a PIN there is nothing to change, so this becomes the set-up, which refreshes the
      // lock display itself.
      _setup_pin_now();
      return;
    }
    ChangePinDialog dialog(ctx, this);
    if (dialogs::exec(&dialog) == QDialog::Accepted)
      dialogs::information(this, QStringLiteral("Change PIN"), dialog.done_message);
    _sync_lock_ui();
  });
}

void MainWindow::_setup_pin_now() {
  log_errors("MainWindow._setup_pin_now", [&] {
    PinSetupDialog dialog(ctx, this);
    if (dialogs::exec(&dialog) == QDialog::Accepted)
      dialogs::information(this, QStringLiteral("Set up PIN"),
                           QStringLiteral("PIN created. Item Training, Data Source and Settings will ask for it "
                                          "next run."));
    _sync_lock_ui();
  });
}

void MainWindow::_on_toggle_pin(bool enable) {
  log_errors("MainWindow._on_toggle_pin", [&] {
    if (!ctx.has_pin()) {
      // Turning the gate off without a PIN needs no dialog. Turning it on means creating a PIN
      // first; if that is cancelled, the refresh below takes the tick away.
      if (enable) _setup_pin_now();
      _sync_lock_ui();
      return;
    }
    PinToggleDialog dialog(ctx, enable, this);
    if (dialogs::exec(&dialog) == QDialog::Accepted)
      dialogs::information(this, QStringLiteral("Require PIN"), dialog.done_message);
    // Puts the tick back when the dialog was cancelled or the PIN was wrong.
    _sync_lock_ui();
  });
}

void MainWindow::_install_shortcuts() {
  for (int i = 0; i < 4; ++i) {
    // The digit key codes follow one another, so i = 0 gives Ctrl+1 and screen 0, matching the
    // buttons' tool tips.
    auto* sc = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)), this);
    connect(sc, &QShortcut::activated, this, [this, i] { go(i); });
  }
  // The main Enter key and the one on the number pad are separate keys in Qt, so each needs its
  // own shortcut.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* sc = new QShortcut(QKeySequence(Qt::CTRL | key), this);
    connect(sc, &QShortcut::activated, this, &MainWindow::scan_now);
  }
  auto* cap = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this);
  connect(cap, &QShortcut::activated, this, &MainWindow::capture_now);
  auto* lock = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
  connect(lock, &QShortcut::activated, this, &MainWindow::_on_lock);
}

// True when the screen may be opened: it is not protected, the session is unlocked, or the gate is
// off. Otherwise it asks for the PIN and reports the state afterwards.
bool MainWindow::_require_pin(int index) {
  return log_errors("MainWindow._require_pin", [&] {
    if (!SCREENS[index].is_protected || ctx.unlocked || !ctx.pin_enabled()) return true;
    // The prompt names the screen as its button does, without the icon.
    QString name = QString::fromUtf8(SCREENS[index].label);
    // The two spaces separate icon and name, and a doubled ampersand is how a button shows a
    // single one. A label "X  A && B" has its gap at 1, so the text from 3 on is "A && B", shown
    // as "A & B".
    const qsizetype gap = name.indexOf(QStringLiteral("  "));
    if (gap >= 0) name = name.mid(gap + 2);
    name.replace(QStringLiteral("&&"), QStringLiteral("&"));
    require_unlocked(this, ctx, name);
    _sync_lock_ui();
    return ctx.unlocked;
  });
}

// The one way to change screens. A number out of range is ignored, and a refusal leaves the stack
// and the current screen untouched.
void MainWindow::go(int index) {
  log_errors("MainWindow.go", [&] {
    if (index < 0 || index >= static_cast<int>(screens_.size())) return;
    if (_refuse_while_busy() || !_require_pin(index)) {
      // Puts the tick back on the screen still showing. Before the first successful move there is
      // no such button.
      if (prev_index_ >= 0)
        if (QAbstractButton* b = nav_group_->button(prev_index_)) b->setChecked(true);
      return;
    }
    // Remembered because setCurrentIndex() emits nothing when the index stays the same.
    const int before = stack_->currentIndex();
    stack_->setCurrentIndex(index);
    // The stack says nothing when it already shows this screen (the very
    // first go to position 0), so notify here in that case.
    if (before == index && prev_index_ != index) _notify(index);
    // Needed for moves that did not start with a click, such as a shortcut, the lock or Item
    // Training's request for Data Source.
    if (QAbstractButton* b = nav_group_->button(index); b && !b->isChecked()) b->setChecked(true);
  });
}

void MainWindow::_on_current_changed(int index) {
  log_errors("MainWindow._on_current_changed", [&] { _notify(index); });
}

void MainWindow::_notify(int index) {
  // Keeps the hooks paired: a screen already announced is not told again that it is shown.
  if (index == prev_index_) return;
  const int old = prev_index_;
  // Updated before the hooks run, so a hook that leads back into go() already sees the new screen
  // as the current one.
  prev_index_ = index;
  if (old >= 0) _call_if_present(screens_.value(old), "on_hidden");
  _call_if_present(screens_.value(index), "on_shown");
}

void MainWindow::scan_now() {
  log_errors("MainWindow.scan_now", [&] {
    // Checked here as well as in go(): if screen 0 is already showing, go() refuses but the index
    // test below would still pass, and a scan would start during a job.
    if (_refuse_while_busy()) return;
    go(0);
    if (stack_->currentIndex() == 0) _call_if_present(scanning, "do_scan");
  });
}

void MainWindow::capture_now() {
  log_errors("MainWindow.capture_now", [&] {
    if (_refuse_while_busy()) return;
    go(1);
    // The move may have been refused at the PIN prompt. The stack then still shows another screen
    // and nothing is captured.
    if (stack_->currentIndex() == 1) _call_if_present(training, "capture_current");
  });
}

void MainWindow::_on_lock() {
  log_errors("MainWindow._on_lock", [&] {
    if (!ctx.pin_enabled() || _refuse_while_busy()) return;
    // Locked before the move, so the protected screen being left asks for the PIN again on the way
    // back.
    ctx.lock();
    // No protected screen stays visible behind the lock.
    if (SCREENS[stack_->currentIndex()].is_protected) go(0);
    _sync_lock_ui();
  });
}

// ---------------------------------------------------------------- placement

QRect MainWindow::_work_area() const {
  QScreen* s = screen();
  if (!s) s = QGuiApplication::primaryScreen();
  // With no screen to ask, a fixed area keeps the size calculations in the constructor working.
  if (!s) return QRect(0, 0, 1040, 680);
  const QRect a = s->availableGeometry();
  // The size given out is smaller than the free area, because resize() does not count the window
  // frame. A free area of 1366 x 728 gives 1350 x 680.
  return QRect(a.left(), a.top(), a.width() - 16, a.height() - 48);
}

void MainWindow::_restore_placement() {
  const auto& rect = ctx.settings.window_rect;
  // A missing rectangle, or a list that does not hold exactly four numbers, leaves the default
  // size in place.
  if (!rect || rect->size() != 4) return;
  const int x = (*rect)[0], y = (*rect)[1], w = (*rect)[2], h = (*rect)[3];
  // The centre of the saved rectangle picks the display. If that point is on no display now, for
  // instance after a monitor was unplugged, the primary one is used.
  QScreen* s = QGuiApplication::screenAt(QPoint(x + w / 2, y + h / 2));
  if (!s) s = QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect a = s->availableGeometry();
  const int nw = std::min(std::max(w, minimumWidth()), a.width());
  const int nh = std::min(std::max(h, minimumHeight()), a.height());
  // QRect::right() is the last pixel inside, hence the + 1. On an area from 0 to 1919, a saved x
  // of 1900 with width 1120 becomes 1919 - 1120 + 1 = 800, which puts the whole width back in
  // view.
  const int nx = std::min(std::max(x, a.left()), a.right() - nw + 1);
  const int ny = std::min(std::max(y, a.top()), a.bottom() - nh + 1);
  setGeometry(nx, ny, nw, nh);
  // Comes after setGeometry, so the window has its normal rectangle to return to when it is no
  // longer maximized.
  if (ctx.settings.window_maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events come again after hiding or minimizing, but the position is corrected only once, so
  // a window the user has moved stays where it is.
  if (!placed_) {
    placed_ = true;
    // The frame (and so the title bar's height) exists only after the first show.
    QTimer::singleShot(0, this, [this] {
      try {
        log_errors("MainWindow._ensure_on_screen", [&] { _ensure_on_screen(); });
      } catch (...) {
      }
    });
  }
}

void MainWindow::_ensure_on_screen() {
  if (isMaximized() || isFullScreen()) return;
  QScreen* s = screen();
  if (!s) s = QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect a = s->availableGeometry();
  const QRect frame = frameGeometry();
  // The frame's share of the size. An outer 1136 x 719 around 1120 x 680 gives 16 and 39.
  const int dw = std::max(0, frame.width() - width());
  const int dh = std::max(0, frame.height() - height());
  // The minimum gives way only when it cannot fit with the frame. With 600 of free height and a dh
  // of 39, a minimum of 620 exceeds 561 and is lowered to 561; it is not taken below 240 in height
  // or 320 in width by the free area.
  if (minimumWidth() > a.width() - dw || minimumHeight() > a.height() - dh)
    setMinimumSize(std::min(minimumWidth(), std::max(320, a.width() - dw)),
                   std::min(minimumHeight(), std::max(240, a.height() - dh)));
  theme::place_in_work_area(this);
}

void MainWindow::_save_placement() {
  const bool maximized = isMaximized();
  // While maximized, geometry() would be the full-screen rectangle, so the normal one is kept and
  // the maximized state is stored beside it.
  const QRect r = maximized ? normalGeometry() : geometry();
  ctx.settings.window_maximized = maximized;
  // Position then size, the order _restore_placement reads them in.
  ctx.settings.window_rect = std::vector<int>{r.x(), r.y(), r.width(), r.height()};
  ctx.settings.save();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A job that writes finishes first: a backup taken now would copy half of
  // it. The background sync writes too, though it never holds the screens.
  if (_refuse_while_busy(true)) {
    event->ignore();
    return;
  }
  // Otherwise the close is never refused: each step's failure goes to the log only.
  try {
    log_errors("MainWindow._save_placement", [&] { _save_placement(); });
  } catch (...) {
  }
  try {
    log_errors("MainWindow.backup_on_close", [&] {
      // No backup folder set means closing makes no backup.
      if (ctx.settings.backup_path.empty()) return;
      const auto [ok, message] = ctx.backup_data();
      if (!ok) debuglog::error("Backup on close failed: " + message);
    });
  } catch (...) {
  }
  // Each screen has its own try block, so one that fails does not keep the others from being told.
  // Screens that were not showing are called too, so on_hidden has to cope with a screen that is
  // already hidden.
  for (QWidget* s : screens_) {
    try {
      log_errors("MainWindow.closeEvent", [&] { _call_if_present(s, "on_hidden"); });
    } catch (...) {
    }
  }
  event->accept();
}

}  // namespace velmo
