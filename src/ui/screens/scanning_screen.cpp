/*
 * Runs the scan page: camera preview, pose strip, result cards and recent list, all driven by one
 * scan path. A button, a key or the hands-free tick ends in _scan, which gets a usable frame,
 * hands it to session_.capture and then renders a match, a tie, a rejection or a message. A
 * confident match goes on to the history, the clipboard and the typing hooks, and the frame kept
 * in last_frame_ can be trained onto an item. busy_ and shown_ tie this together: painting and
 * waiting can process events, so a second scan must be refused and a screen left meanwhile must
 * drop its work. The camera starts after the model's warm-up, and leaving the screen stops it and
 * clears the poses.
 */
#include "ui/screens/scanning_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "core/platform/autotype.h"
#include "core/util/log.h"
#include "core/vision/tray_detect.h"
#include "ui/dialogs/add_to_training_dialog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/pin_gate.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/plain_tip.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// These notes hold characters beyond ASCII, so they are turned into QString with fromUtf8;
// fromLatin1 would garble the symbols.
const char* const SAME_POSE_NOTE = "⊙ same pose — move the item for a new angle";
const char* const HISTORY_BUSY_NOTE = "⚠ scan history busy — this scan is saved as soon as the database is free";
// Calibration is on but nothing can be measured until the empty tray is known.
const char* const NO_REFERENCE_NOTE = "⚠ no empty-tray reference yet — matched on appearance only";
const char* const TYPING_UNAVAILABLE_NOTE = "⚠ typing is unavailable on this desktop";

// Twice the 11px corner radius used in chip_qss. The chips take it as their minimum height, so
// raising the radius means raising this too.
constexpr int CHIP_HEIGHT = 22;

// Looks a colour up by its theme key. The keys are plain ASCII, which is what makes fromLatin1
// enough here.
QString c(const char* key) { return theme::color(QString::fromLatin1(key)); }

// Kinds other than "ok", "no" and "warn" keep the neutral tint. _busy_status relies on that with
// "muted", and _clear_scan with an empty kind.
QString chip_qss(const QString& kind) {
  QString bg = c("TINT"), fg = c("BRAND_D");
  if (kind == QLatin1String("ok")) {
    bg = c("CHIP_OK_BG");
    fg = c("CHIP_OK_TEXT");
  } else if (kind == QLatin1String("no")) {
    bg = c("CHIP_BAD_BG");
    fg = c("BAD_D");
  } else if (kind == QLatin1String("warn")) {
    bg = c("CHIP_WARN_BG");
    fg = c("ON_TINT_WARN");
  }
  return QStringLiteral("QLabel{background:%1;color:%2;border-radius:11px;padding:3px 10px;font-size:11px;"
                        "font-weight:700;}")
      .arg(bg, fg);
}

// "busy" has no branch of its own: it falls through to the muted colour, as does a kind not listed
// here.
QString line_qss(const QString& kind) {
  QString fg = c("MUTED");
  if (kind == QLatin1String("hit"))
    fg = c("ON_TINT_OK");
  else if (kind == QLatin1String("miss"))
    fg = c("ON_TINT_BAD");
  else if (kind == QLatin1String("warn"))
    fg = c("ON_TINT_WARN");
  return QStringLiteral("QLabel{color:%1;font-size:12.5px;background:transparent;}").arg(fg);
}

QLabel* styled_label(const QString& text, const QString& qss) {
  auto* l = new QLabel(text);
  l->setStyleSheet(qss);
  return l;
}

}  // namespace

// ------------------------------------------------------------------ helpers

TypingHooks wedge_typing() {
  // Binds the three hooks that _auto_type calls to the autotype functions. _auto_type tests a hook
  // before calling it, so a set with empty hooks is allowed; an empty available hook counts as
  // typing being unavailable.
  return {[] { return autotype::AVAILABLE(); }, [] { return autotype::foreground_is_self(); },
          [](const std::string& text, bool enter) { return autotype::type_text(text, enter); }};
}

// Makes typed text readable on one log line: a tab between A and B is written as "A\tB" with a
// visible backslash, and byte 0x07 as \x07. Bytes from 0x80 up pass through unchanged, so UTF-8
// text stays intact.
std::string quoted_escaped(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass
  // the test for less than 0x20 and be escaped as a control character.
  for (unsigned char ch : text) {
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          // The longest result is four characters and the terminating null, for example \x1b, so
          // eight bytes are enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

// ------------------------------------------------------------ construction

ScanningScreen::ScanningScreen(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  // The widgets must exist before the recent list and the pose strip are filled, so _build runs
  // first. The timers are merely wired up here; they start when the screen is shown, or when a
  // history write has to be retried.
  log_errors("ScanningScreen.__init__", [&] {
    setObjectName(QStringLiteral("scanning"));
    setFocusPolicy(Qt::StrongFocus);
    _build();
    ready_timer_.setInterval(READY_POLL_MS);
    connect(&ready_timer_, &QTimer::timeout, this, &ScanningScreen::_ready_poll);
    frame_watch_.setInterval(FRAME_WATCH_MS);
    connect(&frame_watch_, &QTimer::timeout, this, &ScanningScreen::_watch_frames);
    connect(&tick_timer_, &QTimer::timeout, this, &ScanningScreen::_tick);
    history_retry_.setSingleShot(true);
    connect(&history_retry_, &QTimer::timeout, this, [this] { _flush_history(); });
    try {
      _load_recent();
    } catch (...) {
      // logged; the list fills at the next showing
    }
    _rebuild_strip();
  });
}

// The warm-up's runner waits for its job before the screen goes; the session
// writes what the history still owes as it goes.
ScanningScreen::~ScanningScreen() = default;

// Lays out the page from top to bottom: title row, the camera card with preview and pose strip on
// the left and results on the right, then the recent scans. The left column has stretch 0 and the
// results stretch 1, so extra width goes to the results.
void ScanningScreen::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  const theme::ScrollBody body = theme::scroll_body(QMargins(24, 20, 24, 20), 12);
  body.content->setStyleSheet(QStringLiteral("QWidget#scrollBody{background:%1;}").arg(c("PAGE")));
  outer->addWidget(body.scroll);

  auto* title_row = new QHBoxLayout;
  title_row->addWidget(theme::page_title(QStringLiteral("Scan & Find")));
  title_row->addStretch(1);
  new_btn_ = new QPushButton(QStringLiteral("✚ New"));
  new_btn_->setObjectName(QStringLiteral("newScanBtn"));
  new_btn_->setProperty("sm", true);
  // The buttons take no focus, so that a click leaves it on the screen and Space, Enter, N, C and
  // R still reach keyPressEvent. A focused button would take Space as a press of its own.
  new_btn_->setFocusPolicy(Qt::NoFocus);
  new_btn_->setToolTip(QStringLiteral("Start a new scan — clears the scanned poses  (N)"));
  new_btn_->hide();
  connect(new_btn_, &QPushButton::clicked, this, &ScanningScreen::new_scan);
  title_row->addWidget(new_btn_);
  body.layout->addLayout(title_row);

  QFrame* camera_card = theme::card(QStringLiteral("brand"), false);
  camera_card->setObjectName(QStringLiteral("card"));
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  auto* left = new QVBoxLayout;
  left->setSpacing(12);
  left->setAlignment(Qt::AlignTop);
  preview_ = new CameraWidget(PREVIEW_W, 20, true, PREVIEW_H);
  preview_->setObjectName(QStringLiteral("scan_preview"));
  corners_ = theme::corner_markers(preview_);
  left->addWidget(preview_, 0, Qt::AlignLeft | Qt::AlignTop);
  left->addWidget(_build_scan_box(), 0, Qt::AlignLeft | Qt::AlignTop);
  left->addStretch(1);
  row->addLayout(left, 0);
  row->addWidget(_build_results(), 1);
  // The cast is unchecked: it holds as long as theme::card gives its card a vertical box layout.
  static_cast<QVBoxLayout*>(camera_card->layout())->addLayout(row);
  body.layout->addWidget(camera_card);
  body.layout->addWidget(_build_recent());
  body.layout->addStretch(1);
}

// Builds the box below the preview. The pose strip inside is a grid whose last cell is the Scan
// button, so the button moves along as poses are added.
QWidget* ScanningScreen::_build_scan_box() {
  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("scanBox"));
  box->setFixedWidth(480);
  box->setStyleSheet(QStringLiteral("QFrame#scanBox{background:%1;border:1px solid %2;border-radius:10px;}")
                         .arg(c("SURFACE_ALT"), c("LINE")));
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(14, 12, 14, 12);
  v->setSpacing(8);

  auto* head = new QHBoxLayout;
  caption_ = styled_label(QStringLiteral("Scan an item"),
                          QStringLiteral("QLabel{color:%1;font-size:12px;font-weight:700;background:transparent;}")
                              .arg(c("MUTED")));
  caption_->setObjectName(QStringLiteral("posesCaption"));
  head->addWidget(caption_);
  head->addStretch(1);
  // A pill: Qt draws no rounding at all for a radius beyond half the height.
  auto_chip_ = styled_label(QString(), QStringLiteral("QLabel{background:%1;color:%2;border-radius:%3px;"
                                                      "padding:3px 9px;font-size:11px;font-weight:700;}")
                                           .arg(c("TINT"), c("BRAND_D"))
                                           .arg(CHIP_HEIGHT / 2));
  auto_chip_->setObjectName(QStringLiteral("autoChip"));
  auto_chip_->setMinimumHeight(CHIP_HEIGHT);
  auto_chip_->hide();
  head->addWidget(auto_chip_);
  v->addLayout(head);

  strip_ = new QScrollArea;
  strip_->setObjectName(QStringLiteral("poseStrip"));
  strip_->setFrameShape(QFrame::NoFrame);
  // The strip scrolls vertically; _rebuild_strip picks a column count that fits the width, so no
  // horizontal bar is needed.
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  strip_->setFocusPolicy(Qt::NoFocus);
  strip_->setStyleSheet(QStringLiteral("QScrollArea#poseStrip{background:transparent;border:none;}"));
  strip_->viewport()->setAutoFillBackground(false);
  strip_body_ = new QWidget;
  strip_body_->setObjectName(QStringLiteral("poseStripBody"));
  // One sheet on the strip's body styles the tiles through their object names, so _make_tile has
  // to keep the names poseTile, poseImage and poseCaption.
  strip_body_->setStyleSheet(
      QStringLiteral("QWidget#poseStripBody{background:transparent;}"
                     "QFrame#poseTile{background:%1;border:1px solid %2;border-radius:8px;}"
                     "QLabel#poseImage{border:none;background:transparent;}"
                     "QLabel#poseCaption{color:%3;font-size:10.5px;border:none;background:transparent;}")
          .arg(c("SURFACE"), c("LINE"), c("MUTED")));
  strip_grid_ = new QGridLayout(strip_body_);
  strip_grid_->setContentsMargins(0, 0, 0, 0);
  strip_grid_->setSpacing(8);
  strip_grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  strip_->setWidget(strip_body_);
  // New tiles push the Scan button down; keep it in view.
  connect(strip_->verticalScrollBar(), &QScrollBar::rangeChanged, this,
          [this](int, int max) { strip_->verticalScrollBar()->setValue(max); });
  v->addWidget(strip_);

  // Not added to a layout here: _rebuild_strip puts it into the grid after the last tile and gives
  // it its size. The constructor calls that right after _build.
  scan_btn_ = new QPushButton(QStringLiteral("🔍 Scan"));
  scan_btn_->setObjectName(QString::fromLatin1(theme::PRIMARY));
  scan_btn_->setStyleSheet(QStringLiteral("QPushButton#primaryBtn{padding:4px 6px;}"));
  scan_btn_->setFocusPolicy(Qt::NoFocus);
  scan_btn_->setToolTip(QStringLiteral(
      "Scan the current view — adds a pose and identifies from all poses (Space / Enter, or Ctrl+Enter from anywhere)"));
  // do_scan is overloaded, and qOverload<> picks the form without arguments, the one that reads
  // the camera.
  connect(scan_btn_, &QPushButton::clicked, this, qOverload<>(&ScanningScreen::do_scan));

  auto* hint = new QLabel(QStringLiteral("press <b>Space</b> / <b>Enter</b> to scan · <b>C</b> copy · <b>N</b> new"));
  hint->setTextFormat(Qt::RichText);
  hint->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:11px;background:transparent;}").arg(c("MUTED")));
  v->addWidget(hint);
  return box;
}

// Builds the result column: status chip and line, codes, cards, then the training button. In the
// sheet below, the first arg call fills %1 to %9 and the second fills %10, so a further colour
// belongs in the second call.
QWidget* ScanningScreen::_build_results() {
  results_ = new QWidget;
  results_->setObjectName(QStringLiteral("resultsPanel"));
  // One sheet for every card: parsing a sheet per card widget would cost
  // more than the rest of painting a result.
  results_->setStyleSheet(
      QStringLiteral("QFrame#card{background:%1;border:1px solid %2;border-radius:10px;}"
                     "QFrame#card[best=\"true\"]{border:1px solid %3;}"
                     "QLabel#rankBadge{background:%4;color:%5;border-radius:7px;font-weight:800;font-size:13px;"
                     "border:none;}"
                     "QLabel#rankBadge[best=\"true\"]{background:%6;color:%7;}"
                     "QLabel#cardSku{color:%8;font-size:11.5px;font-weight:600;background:transparent;border:none;}"
                     "QFrame#scoreTrack{background:%9;border-radius:2px;border:none;}"
                     "QFrame#scoreBar{background:%10;border-radius:2px;border:none;}"
                     "QFrame#scoreBar[best=\"true\"]{background:%3;}")
          .arg(c("SURFACE"), c("LINE"), c("OK"), c("TINT"), c("BRAND_D"), c("CHIP_OK_BG"), c("CHIP_OK_TEXT"),
               c("MUTED"), c("BAR_TRACK"))
          .arg(c("BRAND")));
  auto* v = new QVBoxLayout(results_);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  auto* head = new QHBoxLayout;
  chip_ = new QLabel;
  chip_->setObjectName(QStringLiteral("statusChip"));
  chip_->setMinimumHeight(CHIP_HEIGHT);  // Qt squares the corners of a box lower than twice their radius
  chip_->hide();
  line_ = new QLabel;
  line_->setObjectName(QStringLiteral("statusLine"));
  line_->setWordWrap(true);
  line_->hide();
  head->addWidget(chip_, 0, Qt::AlignTop);
  head->addWidget(line_, 1);
  v->addLayout(head);
  codes_block_ = new QWidget;
  codes_block_->setObjectName(QStringLiteral("codesBlock"));
  auto* codes = new QVBoxLayout(codes_block_);
  codes->setContentsMargins(2, 0, 0, 0);
  codes->setSpacing(2);
  codes_block_->hide();
  v->addWidget(codes_block_);
  // Left empty here; _populate appends the cards and _clear_cards takes them out again. The layout
  // sits above the training button, so the button stays below the last card.
  card_list_ = new QVBoxLayout;
  card_list_->setSpacing(8);
  v->addLayout(card_list_);
  auto* add_row = new QHBoxLayout;
  add_row->setContentsMargins(0, 4, 0, 0);
  add_btn_ = new QPushButton(QStringLiteral("➕ Add to training…"));
  add_btn_->setObjectName(QStringLiteral("addToTrainingBtn"));
  add_btn_->setToolTip(QStringLiteral("Train the scanned image onto an existing or new item"));
  add_btn_->setFocusPolicy(Qt::NoFocus);
  add_btn_->hide();
  connect(add_btn_, &QPushButton::clicked, this, &ScanningScreen::add_to_training);
  add_hint_ = theme::hint(QStringLiteral("Add this image to an existing or new item’s training."), 11.5, true);
  add_hint_->setObjectName(QStringLiteral("addToTrainingHint"));
  add_hint_->hide();
  add_row->addWidget(add_btn_, 0);
  add_row->addWidget(add_hint_, 1);
  v->addLayout(add_row);
  v->addStretch(1);
  return results_;
}

// The whole block stays hidden until _refresh_recent_link finds at least one row, so a fresh
// installation shows no empty list.
QWidget* ScanningScreen::_build_recent() {
  recent_block_ = new QWidget;
  recent_block_->setObjectName(QStringLiteral("recentBlock"));
  auto* v = new QVBoxLayout(recent_block_);
  v->setContentsMargins(2, 4, 2, 4);
  v->setSpacing(4);
  recent_link_ = new QLabel(QStringLiteral("Recent scans  ▾"));
  recent_link_->setObjectName(QStringLiteral("recentLink"));
  recent_link_->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal, so eventFilter watches for the mouse release and toggles the
  // list.
  recent_link_->installEventFilter(this);
  v->addWidget(recent_link_, 0, Qt::AlignLeft);
  recent_list_ = new QListWidget;
  recent_list_->setObjectName(QStringLiteral("resultList"));
  recent_list_->setFrameShape(QFrame::NoFrame);
  recent_list_->setSpacing(2);
  recent_list_->setSelectionMode(QAbstractItemView::NoSelection);
  recent_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Without scroll bars a row beyond the list's height could not be reached, so _fit_recent must
  // run after each change of the rows. The page around the list does the scrolling.
  recent_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  recent_list_->setFocusPolicy(Qt::NoFocus);
  recent_list_->viewport()->setAutoFillBackground(false);
  recent_list_->hide();
  connect(recent_list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // The row carries its item id under Qt::UserRole, stored by _add_recent_row; recent_ids reads
    // the same role.
    if (item) show_recent_item(static_cast<ItemId>(item->data(Qt::UserRole).toLongLong()));
  });
  v->addWidget(recent_list_);
  recent_block_->hide();
  return recent_block_;
}

// ------------------------------------------------------------ events

bool ScanningScreen::eventFilter(QObject* watched, QEvent* event) {
  // Returning true consumes the release, so the label does not handle it as well.
  if (watched == recent_link_ && event->type() == QEvent::MouseButtonRelease) {
    toggle_recent();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ScanningScreen::keyPressEvent(QKeyEvent* event) {
  // Combinations with Ctrl, Alt or Meta go to the base class, which leaves them for a parent to
  // handle. Shift and the keypad flag are not in the mask, so Shift+N and the Enter key of the
  // number pad work here.
  if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    QWidget::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      do_scan();
      break;
    case Qt::Key_N:
      new_scan();
      break;
    case Qt::Key_C:
      copy_current();
      break;
    case Qt::Key_R:
      toggle_recent();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  // Accepting the event keeps a handled key from travelling on to the parent widget. The default
  // branch returns earlier for that reason.
  event->accept();
}

// ------------------------------------------------------------ show / hide

void ScanningScreen::on_shown() {
  // Prepares a showing: settings are applied to the preview, the lists are refreshed, then the
  // camera starts directly or after the warm-up. shown_ is set first because _on_warm_done and the
  // scan code use it to tell whether the screen is still there.
  guarded("ScanningScreen.on_shown", [&] {
    shown_ = true;
    const Settings& s = ctx_.settings;
    preview_->follow_settings(s, [ctx = &ctx_](const cv::Mat& frame) { return ctx->zone_overlay(frame); });
    for (QLabel* badge : corners_) badge->setVisible(s.calibration.enabled);

    // Puts the keyboard focus on the screen itself, so the one-letter keys and Space work without
    // a click first.
    setFocus(Qt::OtherFocusReason);
    try {
      _load_recent();
    } catch (...) {
      // logged; the list keeps what it showed
    }
    _rebuild_strip();

    // Scan stays disabled until there is a picture. If none is there yet, _ready_poll enables the
    // button later.
    scan_btn_->setEnabled(false);
    ready_polls_ = 0;
    if (preview_->current_frame())
      scan_btn_->setEnabled(true);
    else
      ready_timer_.start();

    // Three cases: a warmed-up model starts the camera at once; a cold one starts the warm-up job;
    // and if the screen was left and shown again while that job runs, nothing is started here,
    // since its completion will start the camera.
    if (ctx_.warmed_up()) {
      _start_camera();
    } else if (!warming_) {
      // The model's cold start is paid off the interface thread, before the
      // camera starts, so the first scan does not include it.
      warming_ = true;
      preview_->setText(QStringLiteral("📷 starting…"));
      // The job's work gets the context pointer and not the screen, because it runs off the
      // interface thread, where widgets must not be touched.
      AppContext* ctx = &ctx_;
      warm_jobs_.start<bool>(
          "Preparing the model",
          [ctx](JobRunner::Job&) {
            try {
              log_errors("ScanningScreen.warm_up", [&] { ctx->warm_up(); });
            } catch (...) {
              // logged; the first scan meets the same failure and reports it
            }
            // The value carries no meaning. _on_warm_done runs the same way after a failed
            // warm-up, so the camera starts in that case too.
            return true;
          },
          [this](const JobResult<bool>&) { _on_warm_done(); });
    }
    // The number of pictures rendered so far becomes the new baseline, so the time spent hidden is
    // not taken for a stalled camera.
    stall_.reset(preview_->rendered());
    frame_watch_.start();
    _hands_free_setup();
  });
}

// Stops the camera and the timers of this showing, then drops the poses. history_retry_ is left
// running, so scans the history still owes are written while the screen is hidden. A running
// warm-up also goes on; its completion finds shown_ false and leaves the camera off.
void ScanningScreen::on_hidden() {
  guarded("ScanningScreen.on_hidden", [&] {
    shown_ = false;
    ready_timer_.stop();
    tick_timer_.stop();
    frame_watch_.stop();
    preview_->stop();
    camera_started_ = false;
    _clear_scan();
  });
}

// warming_ is cleared even when the screen is hidden; otherwise a later showing would wait for a
// job that has already ended.
void ScanningScreen::_on_warm_done() {
  warming_ = false;
  if (shown_) guarded("ScanningScreen._start_camera", [&] { _start_camera(); });
}

// Used for the first start and for reopening a stalled camera. Both need a new settle deadline,
// before which _frame_ready refuses pictures, and a new stall baseline, or the old stall would be
// reported again at once.
void ScanningScreen::_start_camera() {
  camera_started_ = true;
  preview_->start(ctx_.settings.camera_index, ctx_.settings.camera_focus);
  settle_deadline_ =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(CAMERA_SETTLE_SEC));
  stall_.reset(preview_->rendered());
}

// Ends on the first picture or once the polls exceed READY_POLL_MAX. Giving up still enables the
// button, so that pressing it can tell the operator what is wrong with the camera. During a scan
// the button stays disabled, and the end of the scan enables it.
void ScanningScreen::_ready_poll() {
  ++ready_polls_;
  if (preview_->current_frame() || ready_polls_ > READY_POLL_MAX) {
    scan_btn_->setEnabled(!busy_);
    ready_timer_.stop();
  }
}

// Feeds the preview's picture count to stall_ at a steady interval; _ready_frame later asks for
// the verdict.
void ScanningScreen::_watch_frames() { stall_.poll(preview_->rendered()); }

bool ScanningScreen::_camera_stalled() const { return stall_.stalled(); }

// ------------------------------------------------------------ scanning

void ScanningScreen::do_scan() {
  guarded("ScanningScreen.do_scan", [&] { _scan(std::nullopt); });
}

// Scans a given picture instead of the camera's. The checks for a live, settled or stalled camera
// do not apply, but the tray check does. An empty result can mean a rejection, a tie being
// settled, a busy screen or an error that guarded caught.
std::optional<ScanResult> ScanningScreen::do_scan(const cv::Mat& frame) {
  std::optional<ScanResult> out;
  guarded("ScanningScreen.do_scan", [&] { out = _scan(frame); });
  return out;
}

// Passes when tray mode is off or no tray region has been set, so those set-ups scan without a
// position check.
bool ScanningScreen::_tray_ok(const cv::Mat& frame) const {
  const Settings& s = ctx_.settings;
  if (!s.tray_mode || !s.tray_region) return true;
  return tray_in_position(frame, s.tray_region).first;
}

// The conditions run from cheap to costly: the tray detection looks at the picture only once it is
// non-empty and the settle time has passed.
bool ScanningScreen::_frame_ready(const cv::Mat& frame) const {
  return !frame.empty() && SteadyClock::now() >= settle_deadline_ && _tray_ok(frame);
}

// Gets a frame worth scanning from the camera, or reports why there is none. The checks go in
// order: is there a picture, is it fresh, has the camera settled, is the tray in place.
std::optional<cv::Mat> ScanningScreen::_ready_frame() {
  auto frame = preview_->current_frame();
  if (frame) stall_.note(preview_->rendered());
  if (!frame) {
    // Before the camera was started, for example during the warm-up, a missing picture means
    // waiting and not a fault. The "no camera" message is kept for a camera that was started and
    // is not live.
    if (camera_started_ && !preview_->is_live())
      _message(QStringLiteral("📷 No camera — check that it is connected and not in use by another program"),
               false);
    else
      _busy_status(QStringLiteral("⏳ Camera is starting…"));
    return std::nullopt;
  }
  if (camera_started_ && _camera_stalled()) {
    // Its last picture is stale: scanning it would identify whatever lay
    // there before. Reopen the camera and say so.
    _message(QStringLiteral("⚠  The camera stopped sending pictures — reconnecting it…"), false);
    _start_camera();
    return std::nullopt;
  }
  if (preview_->is_live() && !preview_->is_settled()) {
    // Remembered because the screen can be left during the wait below, and on_hidden clears
    // shown_. busy_ keeps the hands-free tick and the N key from acting in that time.
    const bool was_shown = shown_;
    busy_ = true;
    scan_btn_->setEnabled(false);
    _busy_status(QStringLiteral("⏳ Preparing camera…"));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::optional<cv::Mat> settled;
    try {
      settled = preview_->wait_settled([this](const cv::Mat& f) { return _frame_ready(f); });
    } catch (...) {
    }
    // Reached after an exception too, since the catch above swallows it; the wait cursor and the
    // disabled button must not outlast the wait.
    QApplication::restoreOverrideCursor();
    scan_btn_->setEnabled(true);
    busy_ = false;
    if (was_shown && !shown_) return std::nullopt;  // the screen was left meanwhile
    // If the wait brought no settled picture, the frame taken before it stays in use.
    if (settled) frame = settled;
  }
  // _frame_ready has already tested the tray for a frame that came out of the wait. This test
  // covers the others: an already settled camera, one that is not live, or a wait without a
  // result.
  if (!_tray_ok(*frame)) {
    _message(QStringLiteral("⚠  Keep tray in position"), false);
    return std::nullopt;
  }
  return frame;
}

// The common path of both do_scan forms. It returns a result only when the pose was captured and
// shown; the other endings put their reason on screen and return nothing.
std::optional<ScanResult> ScanningScreen::_scan(std::optional<cv::Mat> injected) {
  // Painting and waiting process events, so a key press or a tick can arrive here in the middle of
  // a scan. It is dropped, not queued.
  if (busy_) return std::nullopt;
  cv::Mat frame;
  if (!injected) {
    auto ready = _ready_frame();
    if (!ready) return std::nullopt;
    frame = *ready;
    // This placement is scanned: hands-free must not fire for it again.
    if (hands_free_) hands_free_->scanned(zone_thumbnail(frame, zone_quad_, ctx_.settings));
  } else {
    // A cv::Mat copy shares its pixels, so the clone lets the caller reuse its buffer while this
    // picture lives on in last_frame_.
    frame = injected->clone();
    if (!_tray_ok(frame)) {
      _message(QStringLiteral("⚠  Keep tray in position"), false);
      return std::nullopt;
    }
  }
  // With two size variants still open, this shot is used to decide between them and not treated as
  // an ordinary scan. No ScanResult is returned, even when the tie is settled.
  if (!session_.pending_tie().empty()) {
    last_frame_ = frame;
    _resolve_tie(frame);
    return std::nullopt;
  }
  // Without a single trained vector there is nothing to compare with. The frame is kept, because
  // add_to_training needs it for the button offered here.
  if (ctx_.all_vectors().matrix.rows == 0) {
    _message(QStringLiteral("No trained items yet — add this to training."), false);
    last_frame_ = frame;
    _show_add(true, false);
    return std::nullopt;
  }

  // _set_busy(true) processes events, and one of them may hide the screen. The comparison
  // afterwards notices that.
  const bool was_shown = shown_;
  _set_busy(true);
  if (was_shown && !shown_) {
    // The screen was left while "Identifying…" was painted: the pose
    // buffer must not outlive the screen, so this frame is dropped.
    _set_busy(false);
    _clear_scan();
    return std::nullopt;
  }
  CaptureOutcome out;
  try {
    out = session_.capture(frame);
  } catch (const std::exception& e) {
    _set_busy(false);
    _message(QStringLiteral("✗  Couldn’t identify: ") + qs(e.what()), false);
    return std::nullopt;
  }
  // Must come before anything is shown: switching busy on has cleared the cards, and the wait
  // cursor has to be gone on the rejected path as well.
  _set_busy(false);
  if (out.kind == CaptureOutcome::Kind::rejected || !out.result) {
    _show_rejected(out);
    return std::nullopt;
  }

  // Stored for accepted poses only, so after a rejection the training button still offers the
  // picture that belongs to the restored result. It also has to precede _render, which shows that
  // button only if a frame is there.
  last_frame_ = frame;
  const ScanResult& result = *out.result;
  if (!guarded("ScanningScreen._render", [&] { _render(result); },
               [&](const QString& e) { _message(QStringLiteral("✗  Couldn’t show the result: ") + e, false); }))
    return std::nullopt;
  // The notes come after _render, because _set_status replaces the whole line and would wipe them
  // out.
  if (out.route == PoseRoute::duplicate)
    _append_note(QString::fromUtf8(SAME_POSE_NOTE));
  else if (out.route == PoseRoute::full)
    _append_note(QStringLiteral("⊙ pose limit (%1) reached — press New to start over").arg(ctx_.settings.max_scan_poses));
  if (ctx_.calibration_pending()) _append_note(QString::fromUtf8(NO_REFERENCE_NOTE));
  _rebuild_strip();
  return result;
}

// Switching to busy emptied the cards, so the last result is put back first and the warning is
// written over the status afterwards. With no earlier result only the warning appears.
void ScanningScreen::_show_rejected(const CaptureOutcome& out) {
  // A pose that cannot be measured never wipes the result on screen.
  _restore_last();
  const QString note = out.reason ? qs(*out.reason) : QStringLiteral("couldn't measure the item");
  const QString hint = out.status == "empty" ? QStringLiteral(" Place the item to continue.") : QString();
  _set_status(QStringLiteral("warn"), QStringLiteral("warn"), QStringLiteral("⚠ Pose not added"),
              QStringLiteral("Pose not added — ") + note + hint);
}

// Shows one result in one of three ways: a tie between size variants, a confident match, or a list
// of guesses. Only the confident case marks a best card, fills the copy slot and triggers
// _after_confident.
void ScanningScreen::_render(const ScanResult& r) {
  QStringList info;
  if (r.measured) info << QStringLiteral("measured %1×%2 mm").arg(mm(r.measured->length_mm), mm(r.measured->width_mm));
  if (r.size_mismatch) info << QStringLiteral("⚠ size mismatch — verify");
  // Why a best match that passed the threshold was still not called confident.
  if (!r.confident && r.withheld) {
    if (*r.withheld == "margin")
      info << QStringLiteral("⚠ another item is nearly as close — verify");
    else if (*r.withheld == "contradicted")
      info << QStringLiteral("⚠ the part's details don't match the best guess — verify");
    else if (*r.withheld == "size_conflict")
      info << QStringLiteral("⚠ size and look disagree — verify");
    else if (*r.withheld == "code_size")
      info << QStringLiteral("⚠ code and size disagree — verify");
  }
  if (r.note) info << qs(*r.note);
  const QString sep = QStringLiteral("   ·   ");
  // Starts with a separator so that it can be appended to a sentence, as the tie message does. The
  // last branch, which shows it alone, has to strip that separator.
  const QString extra = info.isEmpty() ? QString() : sep + info.join(sep);
  const int limit = ctx_.top_k();

  // Every shown item's details are looked up once for this scan; the cards,
  // the clipboard and the typing all use that one lookup.
  std::vector<ItemId> shown_ids;
  // Stops at the same limit that _populate gets, so details are fetched just for items that can
  // appear as cards.
  for (size_t i = 0; i < r.candidates.size() && static_cast<int>(i) < limit; ++i)
    shown_ids.push_back(r.candidates[i].item_id);
  ctx_.item_panels(shown_ids, true);

  // While the tie is open there is no best card, nothing to copy and no training button; the next
  // scan goes to _resolve_tie.
  if (r.disambiguate) {
    QStringList names;
    for (ItemId id : *r.disambiguate) {
      // An item whose row can no longer be found is named by its id, so the message still lists
      // both sides.
      auto row = ctx_.item_by_id(id);
      names << (row ? qs(ctx_.display_of(row)) : QString::number(id));
    }
    _set_status(QStringLiteral("warn"), QStringLiteral("warn"), QStringLiteral("⚖ Two size variants match"),
                names.join(QStringLiteral(" / ")) +
                    QStringLiteral(" — stand the part a different way and scan again.") + extra);
    _populate(r.candidates, std::nullopt, std::nullopt, limit);
    // Has to follow _populate, which clears the codes along with the cards. The other callers keep
    // the same order.
    _show_codes(r.codes);
    _show_add(false, false);
    _set_copy(std::nullopt);
    return;
  }
  if (r.confident) {
    _populate(r.candidates, r.confident->item_id, r.measured, limit);
    _show_codes(r.codes);
    // Counts the cards really on screen, so _populate must have run. With five candidates, a limit
    // of three and one item deleted there are two cards, and the line says "1 more".
    const int more = std::max(0, static_cast<int>(cards_.size()) - 1);
    QString line = QStringLiteral("best match");
    if (more > 0) line += QStringLiteral(" · %1 more close guesses").arg(more);
    _set_status(QStringLiteral("ok"), QStringLiteral("hit"), QStringLiteral("✓ Matched item"), line);
    _show_add(false, false);
    // Null when the item was deleted meanwhile. Then nothing is recorded, copied or typed for it.
    const ItemPanel* panel = ctx_.cached_panel(r.confident->item_id);
    _set_copy(panel ? std::optional<ItemPanel>(*panel) : std::nullopt);
    // Comes last because typing and history may append a note to the status line, which
    // _set_status would otherwise overwrite.
    if (panel) _after_confident(*copy_panel_, r.confident->score);
    return;
  }
  _populate(r.candidates, std::nullopt, std::nullopt, limit);
  _show_codes(r.codes);
  // Removes leading spaces and middle dots: "   ·   measured 40×20 mm" becomes "measured 40×20
  // mm". Without extra information the count of guesses is shown instead.
  QString stripped = extra;
  while (!stripped.isEmpty() && (stripped[0] == QLatin1Char(' ') || stripped[0] == QChar(0x00B7)))
    stripped.remove(0, 1);
  QString line = stripped;
  if (line.isEmpty()) {
    const int n = static_cast<int>(cards_.size());
    line = n > 0 ? QStringLiteral("top %1 guesses — none above threshold").arg(n)
                 : QStringLiteral("no candidates to show");
  }
  _set_status(QStringLiteral("no"), QStringLiteral("miss"), QStringLiteral("✗ No confident match"), line);
  _show_add(!last_frame_.empty(), true);
  _set_copy(std::nullopt);
}

// What a confident match sets off: the scan is recorded in any case, while copying and typing
// depend on their settings. _restore_last and show_recent_item do not come through here, so
// showing an item again does not type it a second time.
void ScanningScreen::_after_confident(const ItemPanel& panel, double score) {
  const ItemPanel p = panel;  // the copy row may change under a nested repaint
  _record_recent(p, score);
  if (ctx_.settings.clipboard_auto_copy) _auto_copy(p);
  if (ctx_.settings.auto_type) _auto_type(p);
}

// Uses one more picture to choose between the tied variants. It follows the same busy, left-screen
// and error steps as _scan, but shows the outcome itself, since there is no ScanResult to render.
void ScanningScreen::_resolve_tie(const cv::Mat& frame) {
  const bool was_shown = shown_;
  _set_busy(true);
  if (was_shown && !shown_) {  // left meanwhile: the tie went with the screen
    _set_busy(false);
    _clear_scan();
    return;
  }
  CaptureOutcome out;
  try {
    out = session_.capture(frame);
  } catch (const std::exception& e) {
    _set_busy(false);
    _message(QStringLiteral("✗  Couldn’t identify: ") + qs(e.what()), false);
    return;
  }
  _set_busy(false);
  // The shot did not decide. The session is not reset here, so the next scan tries again for as
  // long as its pending tie is not empty.
  if (out.kind != CaptureOutcome::Kind::tie_resolved) {
    _set_copy(std::nullopt);
    _clear_cards();
    _set_status(QStringLiteral("warn"), QStringLiteral("warn"), QStringLiteral("⚖ Still ambiguous"), qs(out.message));
    return;
  }
  // Read only after the kind was checked: a winner is expected for tie_resolved alone.
  const ItemId winner = *out.winner;
  _rebuild_strip();
  _set_status(QStringLiteral("ok"), QStringLiteral("hit"), QStringLiteral("✓ Matched item"), qs(out.message));
  auto panels = ctx_.item_panels({winner}, true);
  if (panels.empty()) return;
  // The tie gives no score of its own, so 1.0 stands in: the card shows "score 1.00" with a full
  // bar, and the history gets the same number.
  _populate({Match{winner, 1.0}}, winner, std::nullopt, 1);
  _set_copy(panels[0]);
  _after_confident(panels[0], 1.0);
}

// Rebuilds cards, codes, copy slot and training button from the session's last result. The status
// line is left to the caller, and nothing is recorded, copied or typed again.
void ScanningScreen::_restore_last() {
  if (!session_.last_result()) return;
  const ScanResult& r = *session_.last_result();
  const std::optional<ItemId> best = r.confident ? std::optional<ItemId>(r.confident->item_id) : std::nullopt;
  _populate(r.candidates, best, r.measured, ctx_.top_k());
  _show_codes(r.codes);
  if (best) {
    // The cached panel is copied into the copy slot, so the C key does not depend on the cache
    // still holding it later.
    const ItemPanel* p = ctx_.cached_panel(*best);
    _set_copy(p ? std::optional<ItemPanel>(*p) : std::nullopt);
  } else {
    _show_add(!last_frame_.empty(), true);
  }
}

void ScanningScreen::new_scan() {
  // A scan in progress finishes first (the button is disabled meanwhile;
  // this covers the N key pressed while "Identifying…" is painted).
  if (!busy_) _clear_scan();
}

// Forgets the scan: poses, frame, copy slot, cards and training button. on_hidden calls this
// directly, even while a scan is busy, which is why _scan and _resolve_tie check shown_ after
// painting.
void ScanningScreen::_clear_scan() {
  guarded("ScanningScreen.new_scan", [&] {
    session_.reset();
    last_frame_.release();
    _set_copy(std::nullopt);
    _clear_cards();
    _show_add(false, false);
    _set_status(QString(), QStringLiteral("busy"), QString(), QStringLiteral("Cleared — ready to scan."));
    _rebuild_strip();
  });
}

void ScanningScreen::copy_current() {
  guarded("ScanningScreen.copy_current", [&] {
    // The slot is empty unless a single item is on screen as the answer; then the key does
    // nothing.
    if (copy_panel_) _auto_copy(*copy_panel_);
  });
}

// ------------------------------------------------------------ status header

void ScanningScreen::_set_status(const QString& chip_kind, const QString& line_kind, const QString& chip_text,
                                 const QString& line_text) {
  // An empty text hides its label, so a caller can show the line without a chip by passing an
  // empty chip text.
  chip_->setText(chip_text);
  chip_->setStyleSheet(chip_qss(chip_kind));
  chip_->setVisible(!chip_text.isEmpty());
  line_->setText(line_text);
  line_->setStyleSheet(line_qss(line_kind));
  line_->setVisible(!line_text.isEmpty());
  results_->setVisible(true);
}

void ScanningScreen::_message(const QString& text, bool ok) {
  // The copy slot goes together with the cards, so C cannot copy an item that is no longer shown.
  // The training button is not touched: callers that want it changed call _show_add as well.
  _set_copy(std::nullopt);
  _clear_cards();
  if (ok)
    _set_status(QStringLiteral("ok"), QStringLiteral("hit"), QStringLiteral("✓ Done"), text);
  else
    _set_status(QStringLiteral("no"), QStringLiteral("miss"), QStringLiteral("✗ No match"), text);
}

void ScanningScreen::_busy_status(const QString& text) {
  // Unlike _message this leaves the cards where they are; only the copy slot is emptied.
  _set_copy(std::nullopt);
  _set_status(QStringLiteral("muted"), QStringLiteral("busy"), QStringLiteral("⏳ Working"), text);
}

void ScanningScreen::_append_note(const QString& note) {
  const QString current = line_->text();
  // The history retry can report the same trouble again and again; a note already on the line is
  // not added twice.
  if (current.contains(note)) return;
  line_->setText(current.isEmpty() ? note : current + QStringLiteral("   ·   ") + note);
  line_->setVisible(true);
}

// Switches the screen between scanning and idle. Override cursors stack in Qt, so one call with
// true needs exactly one with false, on the error paths too.
void ScanningScreen::_set_busy(bool on) {
  // Set before processEvents runs below, so a key press handled there finds the screen busy and
  // cannot start a nested scan.
  busy_ = on;
  scan_btn_->setEnabled(!on);
  new_btn_->setEnabled(!on);
  if (on) {
    scan_btn_->setText(QStringLiteral("⏳ Wait…"));
    _set_copy(std::nullopt);
    _clear_cards();
    _show_add(false, false);
    _set_status(QString(), QStringLiteral("busy"), QString(), QStringLiteral("⏳ Identifying…"));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Paint "Identifying…" before the synchronous work starts.
    QCoreApplication::processEvents();
  } else {
    // The strip may not have been rebuilt yet, so the text comes from the session: with poses in
    // the buffer the button offers to add another.
    scan_btn_->setText(session_.poses().empty() ? QStringLiteral("🔍 Scan") : QStringLiteral("＋ Scan"));
    QApplication::restoreOverrideCursor();
  }
}

void ScanningScreen::_show_add(bool show, bool with_hint) {
  add_btn_->setVisible(show);
  // The hint explains the button, so it does not appear without it.
  add_hint_->setVisible(show && with_hint);
}

void ScanningScreen::_set_copy(const std::optional<ItemPanel>& panel) { copy_panel_ = panel; }

// ------------------------------------------------------------ match cards

void ScanningScreen::_clear_cards() {
  // The cards are deleted at once and not later, so no old card is left in the layout when
  // _populate adds the new ones.
  for (QFrame* card : cards_) {
    card_list_->removeWidget(card);
    delete card;
  }
  cards_.clear();
  _show_codes({});
}

void ScanningScreen::_show_codes(const std::vector<CodeShown>& codes) {
  // Only the direct children are deleted; what lies inside a label goes with it. The layout is not
  // a widget, so it stays and is used again below.
  for (QWidget* old : codes_block_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete old;
  // Codes that name an item first: what decided, or would have, is read first.
  for (const bool hits : {true, false}) {
    for (const CodeShown& code : codes) {
      // The loop runs twice, first for codes with a hit and then for the rest, keeping the order
      // within each group. If only the second of A, B and C has a hit, the list reads B, A, C.
      if (code.hit.has_value() != hits) continue;
      // The label holds the code's text already escaped: shown as it is, one
      // line, the whole of it in the tool tip.
      const QString text = qs(code.label);
      auto* l = new ElidedLabel(text, hits ? c("INK") : c("MUTED"), 12.5, false);
      l->setObjectName(QStringLiteral("codeLabel"));
      l->setToolTip(plain_tip(text));
      codes_block_->layout()->addWidget(l);
    }
  }
  codes_block_->setVisible(!codes.empty());
}

// Replaces the cards with the first matches, up to limit. It also clears the codes, so _show_codes
// has to be called afterwards. Without a best item no card is highlighted.
void ScanningScreen::_populate(const std::vector<Match>& matches, std::optional<ItemId> best,
                               const std::optional<Dimensions>& footprint, int limit) {
  _clear_cards();
  results_->setVisible(true);
  if (matches.empty()) return;
  // The limit is raised to at least 0 before the cast, since a negative int would turn into a huge
  // size_t and lift the limit.
  const size_t n = std::min(matches.size(), static_cast<size_t>(std::max(0, limit)));
  // Panels kept from this scan's lookup; any missing one (after a catalog
  // sync) is looked up now, all through one connector.
  std::vector<ItemId> missing;
  for (size_t i = 0; i < n; ++i)
    if (!ctx_.cached_panel(matches[i].item_id)) missing.push_back(matches[i].item_id);
  if (!missing.empty()) ctx_.item_panels(missing, false);
  for (size_t i = 0; i < n; ++i) {
    const ItemPanel* panel = ctx_.cached_panel(matches[i].item_id);
    if (!panel) continue;  // deleted meanwhile: no blank card
    const bool is_best = best && *best == matches[i].item_id;
    // The rank comes from the cards already made and not from the index, so a deleted item leaves
    // no gap: if the second of three is gone, the others are numbered 1 and 2.
    QFrame* card = _make_card(*panel, static_cast<int>(cards_.size()) + 1, matches[i].score, is_best,
                              is_best ? footprint : std::nullopt);
    card_list_->addWidget(card);
    cards_.push_back(card);
  }
}

// Builds one card: rank, label with score, name, optional fields and the score bar. The colours
// come from the sheet on results_, so the object names and the "best" property must match its
// selectors.
QFrame* ScanningScreen::_make_card(const ItemPanel& panel, int rank, double score, bool is_best,
                                   const std::optional<Dimensions>& footprint) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("card"));
  // Set before the card is first shown, so the sheet's [best="true"] rules apply to it. A later
  // change would need the widget to be polished again.
  card->setProperty("best", is_best);
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(12, 12, 14, 12);
  head->setSpacing(12);
  auto* badge = new QLabel(QString::number(rank));
  badge->setObjectName(QStringLiteral("rankBadge"));
  badge->setFixedSize(26, 26);
  badge->setAlignment(Qt::AlignCenter);
  badge->setProperty("best", is_best);
  head->addWidget(badge, 0, Qt::AlignTop);

  const QString label = qs(AppContext::label_of(panel.row));
  QString name = qs(panel.row.item_name.value_or("")).trimmed();
  // An item without a name shows its label in the large line, so that line is not left blank.
  if (name.isEmpty()) name = label;
  if (!panel.name_line.empty()) name += QStringLiteral("  ·  ") + qs(panel.name_line);
  QString sku_line = label + QStringLiteral(" · score ") + QString::number(score, 'f', 2);
  if (footprint)
    sku_line += QStringLiteral(" · %1 × %2 mm").arg(mm(footprint->length_mm), mm(footprint->width_mm));

  auto* col = new QVBoxLayout;
  col->setSpacing(1);
  auto* sku = new QLabel(sku_line);
  sku->setObjectName(QStringLiteral("cardSku"));
  sku->setMinimumWidth(24);  // a narrow window clips the line instead of widening the page
  sku->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  col->addWidget(sku);
  auto* name_label = new ElidedLabel(name, c("INK"), 18, true);
  name_label->setObjectName(QStringLiteral("cardName"));
  col->addWidget(name_label);
  if (!panel.header_line.empty()) {
    auto* fields = new ElidedLabel(qs(panel.header_line), c("INK"), 13.5, false);
    fields->setObjectName(QStringLiteral("cardFields"));
    col->addWidget(fields);
  }
  head->addLayout(col, 1);
  v->addLayout(head);

  auto* bar_row = new QHBoxLayout;
  bar_row->setContentsMargins(14, 0, 14, 12);
  auto* track = new QFrame;
  track->setObjectName(QStringLiteral("scoreTrack"));
  track->setFixedHeight(4);
  auto* th = new QHBoxLayout(track);
  th->setContentsMargins(0, 0, 0, 0);
  th->setSpacing(0);
  auto* bar = new QFrame;
  bar->setObjectName(QStringLiteral("scoreBar"));
  bar->setProperty("best", is_best);
  // Keeps a score outside 0 to 1 from producing a negative stretch factor or a bar longer than its
  // track.
  const double f = std::clamp(score, 0.0, 1.0);
  // The bar's length is a ratio of two stretch factors: 0.82 gives 820 to 180. A full score gives
  // 1000 to 1, as the rest is kept at 1 or more.
  const int filled = static_cast<int>(std::nearbyint(1000 * f));
  const int rest = std::max(1, static_cast<int>(std::nearbyint(1000 * (1 - f))));
  auto* spacer = new QWidget;
  spacer->setAttribute(Qt::WA_TranslucentBackground, true);
  th->addWidget(bar, filled);
  th->addWidget(spacer, rest);
  // A stretch of 0 alone could still leave the bar a little width, so a score that rounds to
  // nothing hides it.
  if (filled == 0) bar->hide();
  bar_row->addWidget(track);
  v->addLayout(bar_row);
  return card;
}

// ------------------------------------------------------------ pose strip

QVector<QFrame*> ScanningScreen::pose_tiles() const { return tiles_; }

// Builds the tile for one pose. Without a shot it makes an empty tile of the usual form, which
// _rebuild_strip measures when there are no poses yet.
QFrame* ScanningScreen::_make_tile(const Shot* shot, int n) {
  auto* tile = new QFrame;
  tile->setObjectName(QStringLiteral("poseTile"));
  auto* v = new QVBoxLayout(tile);
  v->setContentsMargins(6, 6, 6, 4);
  v->setSpacing(3);
  auto* img = new QLabel;
  img->setObjectName(QStringLiteral("poseImage"));
  // The fixed size keeps a tile without a picture as large as the others.
  img->setFixedSize(POSE_THUMB, POSE_THUMB);
  if (shot && !shot->crop_bgr.empty()) {
    cv::Mat small;
    // INTER_AREA averages the pixels it merges, which suits shrinking a crop to a thumbnail.
    cv::resize(shot->crop_bgr, small, cv::Size(POSE_THUMB, POSE_THUMB), 0, 0, cv::INTER_AREA);
    img->setPixmap(QPixmap::fromImage(bgr_to_qimage(small)));
  }
  v->addWidget(img, 0, Qt::AlignHCenter);
  // A measured pose shows its size as the caption, and its number moves to the tool tip. Without a
  // measurement the caption is the number.
  const bool measured = shot && shot->footprint;
  auto* cap = new QLabel(measured ? QStringLiteral("%1 × %2 mm").arg(mm(shot->footprint->length_mm),
                                                                     mm(shot->footprint->width_mm))
                                  : QStringLiteral("Pose %1").arg(n));
  cap->setObjectName(QStringLiteral("poseCaption"));
  cap->setAlignment(Qt::AlignCenter);
  v->addWidget(cap);
  QString tip = QStringLiteral("Pose %1").arg(n);
  if (measured)
    tip += QStringLiteral(" — %1 × %2 mm").arg(mm(shot->footprint->length_mm), mm(shot->footprint->width_mm));
  if (shot && shot->note) tip += QStringLiteral(" — measured appearance-only (%1)").arg(qs(*shot->note));
  tile->setToolTip(tip);
  return tile;
}

// Rebuilds the strip from the session's poses and puts the Scan button behind the last one. It
// must run whenever the pose buffer changes, since caption, New button and strip height are
// derived here as well.
void ScanningScreen::_rebuild_strip() {
  for (QFrame* t : tiles_) {
    strip_grid_->removeWidget(t);
    delete t;
  }
  tiles_.clear();
  // Taken out of the grid but not deleted: the same button gets a new cell below.
  strip_grid_->removeWidget(scan_btn_);
  const auto& buffer = session_.poses();
  for (size_t i = 0; i < buffer.size(); ++i) tiles_.push_back(_make_tile(&buffer[i], static_cast<int>(i) + 1));
  QSize tile_size;
  if (tiles_.isEmpty()) {
    // With no poses a throwaway tile supplies the size, so the Scan button is as wide before the
    // first scan as a tile will be.
    QFrame* probe = _make_tile(nullptr, 1);
    tile_size = probe->sizeHint();
    delete probe;
  } else {
    tile_size = tiles_[0]->sizeHint();
  }
  scan_btn_->setFixedSize(tile_size.width(), tile_size.width());
  const int spacing = 8;
  // The added spacing makes up for the last column, which has none after it. A tile 100 wide gives
  // 448 / 108, so 4 columns; the result is at least 1.
  const int cols = std::max(1, (440 + spacing) / (tile_size.width() + spacing));
  const int n = static_cast<int>(tiles_.size());
  for (int i = 0; i < n; ++i) strip_grid_->addWidget(tiles_[i], i / cols, i % cols, Qt::AlignLeft | Qt::AlignTop);
  // The button's cell is the one after n tiles. With 4 columns and 4 tiles it lands in row 1,
  // column 0, the start of a new row.
  strip_grid_->addWidget(scan_btn_, n / cols, n % cols, Qt::AlignLeft | Qt::AlignTop);
  // A grid layout does not shrink its column count, so stretches left from an earlier, wider
  // arrangement are reset first. The free space then goes to the column right of the used ones,
  // keeping the tiles on the left.
  const int grid_cols = strip_grid_->columnCount();
  for (int col = 0; col < grid_cols; ++col) strip_grid_->setColumnStretch(col, 0);
  strip_grid_->setColumnStretch(std::min(cols, n + 1), 1);
  // Rounds up over the tiles and the button: 4 tiles and 4 columns give (4 + 1 + 3) / 4 = 2 rows.
  // Beyond two rows the strip scrolls.
  const int rows_total = (n + 1 + cols - 1) / cols;
  const int rows_shown = std::min(2, rows_total);
  // Without tiles the row is just the button, which is square and lower than a tile with its
  // caption.
  const int row_h = n > 0 ? tile_size.height() : scan_btn_->height();
  strip_->setFixedHeight(rows_shown * row_h + (rows_shown - 1) * spacing + 4);
  // During a scan the button reads "Wait…", and _set_busy(false) sets its text afterwards.
  if (!busy_) scan_btn_->setText(n > 0 ? QStringLiteral("＋ Scan") : QStringLiteral("🔍 Scan"));
  caption_->setText(n > 0 ? QStringLiteral("Scanned poses (%1)").arg(n) : QStringLiteral("Scan an item"));
  new_btn_->setVisible(n > 0);
}

// ------------------------------------------------------------ hands-free

void ScanningScreen::_debug(const std::string& line) {
  debuglog::debug(line);
  // Keeps the latest 200 lines in memory besides the log; the oldest go first, so a long
  // hands-free session does not grow the list without end.
  debug_trail_.push_back(line);
  while (debug_trail_.size() > 200) debug_trail_.pop_front();
}

// Runs at each showing and builds the hands-free logic anew, so changed settings take effect and
// nothing is carried over from the last showing. When the feature is off, hands_free_ is null,
// which the other methods check.
void ScanningScreen::_hands_free_setup() {
  zone_quad_.reset();
  const AutoTriggerConfig& at = ctx_.settings.auto_trigger;
  if (!at.enabled) {
    hands_free_.reset();
    tick_timer_.stop();
    auto_chip_->hide();
    return;
  }
  hands_free_ = std::make_unique<HandsFree>(at, [this](const std::string& line) { _debug(line); });
  // Turns samples per second into milliseconds: 5 gives 200. Rates below 1 count as 1, so the
  // division cannot hit zero and the interval is at most a second.
  tick_timer_.setInterval(static_cast<int>(1000.0 / std::max(1.0, at.sample_fps)));
  tick_timer_.start();
  auto_chip_->setText(QStringLiteral("Auto: Waiting"));
  auto_chip_->show();
}

// The outline of the scan zone, used to crop the hands-free thumbnails. It is empty when
// calibration is off or the preview has not found the zone yet; in the second case the next call
// asks again.
std::optional<std::vector<cv::Point>> ScanningScreen::_zone_quad() {
  if (!ctx_.settings.calibration.enabled) return std::nullopt;
  if (!zone_quad_) {
    auto poly = preview_->zone_polygon();
    if (poly && !poly->empty()) {
      // Latched for this showing: a crop that follows marker jitter would
      // read as a change of scene.
      zone_quad_ = *poly;
      // Reached once per showing, as the outline is kept from then on. It tells the hands-free
      // logic that its thumbnails are now limited to the zone.
      if (hands_free_) hands_free_->confine();
    }
  }
  return zone_quad_;
}

void ScanningScreen::_update_auto_chip() {
  if (!hands_free_) return;
  auto_chip_->setText(QStringLiteral("Auto: ") + qs(hands_free_->status_text()));
}

// One hands-free step: gather what the screen knows into a sample, let HandsFree decide, then
// carry the decision out. The sample is passed on during a scan or a dialog too, just without a
// picture.
void ScanningScreen::_tick() {
  if (!hands_free_) return;
  guarded("ScanningScreen._tick", [&] {
    HandsFreeSample in;
    in.busy = busy_;
    // The PIN prompt, Add to training, a message: see HandsFreeSample.
    in.dialog_open = QApplication::activeModalWidget() != nullptr;
    if (!in.busy && !in.dialog_open) {
      // The preview's own frame, read in place: the tick only shrinks it.
      if (const cv::Mat* frame = preview_->latest_frame()) {
        in.thumbnail = zone_thumbnail(*frame, _zone_quad(), ctx_.settings);
        in.zone_status = preview_->zone_status();
      }
    }
    in.zone_overlay = static_cast<bool>(preview_->zone_provider);
    in.holds_confident_poses = session_.holds_confident_poses();
    in.tie_pending = !session_.pending_tie().empty();
    const HandsFreeDecision d = hands_free_->tick(in);
    // Poses are dropped before the scan, so when both are asked for, the new picture starts a new
    // set and does not join the old item's poses.
    if (d.drop_poses) _end_placement();
    if (d.scan) do_scan();
    // Comes after the scan so the chip shows the state the scan led to.
    _update_auto_chip();
  });
}

void ScanningScreen::_end_placement() {
  // Whatever is laid down next is a new scan, even the same item again, and
  // not a second look at the old one ("same pose").
  session_.end_placement();
  _rebuild_strip();
}

void ScanningScreen::_auto_copy(const ItemPanel& panel) {
  // An item without clipboard text leaves the clipboard as it was instead of emptying it.
  if (panel.clipboard_text.empty()) return;
  QGuiApplication::clipboard()->setText(qs(panel.clipboard_text));
}

// Sends the item's text to the window in front. Missing typing support is told to the operator on
// the status line; the other reasons for not typing go to the debug trail, as they are part of
// normal use.
void ScanningScreen::_auto_type(const ItemPanel& panel) {
  if (!typing.available || !typing.available()) {
    _append_note(QString::fromUtf8(TYPING_UNAVAILABLE_NOTE));
    return;
  }
  // A scan made while looking at this program must not type into it.
  if (typing.foreground_is_self && typing.foreground_is_self()) {
    _debug("autotype: skipped - Velmo is the foreground window");
    return;
  }
  // Minimized, the operator is not feeding a form: keys would go anywhere.
  if (window()->isMinimized()) {
    _debug("autotype: skipped - Velmo is minimized");
    return;
  }
  if (panel.clipboard_text.empty() || !typing.type_text) return;
  // The second argument asks for Enter after the text, so the receiving form gets a complete
  // entry.
  const bool ok = typing.type_text(panel.clipboard_text, true);
  _debug("autotype: sent " + quoted_escaped(panel.clipboard_text) + " enter=True ok=" + (ok ? "True" : "False"));
}

// ------------------------------------------------------------ recent scans

std::vector<ItemId> ScanningScreen::recent_ids() const {
  // Returns the ids from top to bottom as listed, whether or not the list is unfolded.
  std::vector<ItemId> out;
  for (int i = 0; i < recent_list_->count(); ++i)
    out.push_back(static_cast<ItemId>(recent_list_->item(i)->data(Qt::UserRole).toLongLong()));
  return out;
}

// Adds one line to the list. A label "A-100" with the name "Bolt" reads "A-100 · Bolt"; a name
// that is empty or equal to the label is left out.
void ScanningScreen::_add_recent_row(const RecentScan& row) {
  const QString label = qs(row.label), name = qs(row.name).trimmed();
  const QString text =
      (!name.isEmpty() && name != label) ? label + QStringLiteral(" · ") + name : (label.isEmpty() ? name : label);
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("candRow"));
  frame->setProperty("recent", QStringLiteral("true"));
  auto* h = new QHBoxLayout(frame);
  h->setContentsMargins(12, 4, 12, 4);
  h->setSpacing(10);
  h->addWidget(new ElidedLabel(QStringLiteral("•  %1 · score %2").arg(text, QString::number(row.score, 'f', 2)),
                                c("INK"), 13, false));
  auto* item = new QListWidgetItem;
  item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(row.item_id));
  // The list sizes a row by its item and not by the widget placed on it, so the widget's hint is
  // copied over. _fit_recent adds up the same hints.
  item->setSizeHint(frame->sizeHint());
  recent_list_->addItem(item);
  recent_list_->setItemWidget(item, frame);
}

void ScanningScreen::_show_recent() {
  // Rebuilds the rows from the session; clearing the list also disposes of the row widgets. Height
  // and link depend on the row count, so they follow.
  recent_list_->clear();
  for (const RecentScan& row : session_.recent()) _add_recent_row(row);
  _fit_recent();
  _refresh_recent_link();
}

void ScanningScreen::_load_recent() {
  // A database that cannot be read right now leaves the list as it is.
  session_.load_recent();
  _show_recent();
}

void ScanningScreen::_record_recent(const ItemPanel& panel, double score) {
  // The session takes the scan first, because _show_recent reads the list back from it. The write
  // is queued with a zero timer bound to this object, so it is dropped if the screen is destroyed
  // first.
  session_.record(panel.row, score);
  _show_recent();
  // The list shows the scan now; the history write follows once the cards
  // are painted. While another process holds the database the retry timer
  // owns the backlog.
  if (session_.history_due(ScanSession::Clock::now())) QTimer::singleShot(0, this, [this] { _flush_history(); });
}

// Tries to write the owed history. On failure it notes that on the status line and starts the
// single-shot timer with the delay the session gives, whose timeout calls this again, so the
// attempts go on until one succeeds.
bool ScanningScreen::_flush_history() {
  const HistoryFlush f = session_.flush_history(ScanSession::Clock::now());
  if (f.done) return true;
  _append_note(QString::fromUtf8(HISTORY_BUSY_NOTE));
  history_retry_.start(f.retry_in);
  return false;
}

void ScanningScreen::_fit_recent() {
  const int rows = recent_list_->count();
  int h = 0;
  if (rows > 0) {
    for (int i = 0; i < rows; ++i) h += recent_list_->item(i)->sizeHint().height();
    // The spacing lies on both sides of a row, hence twice per row. Three rows of 30 with spacing
    // 2 and no frame give 90 + 12 + 0 + 4 = 106.
    h += 2 * recent_list_->spacing() * rows + 2 * recent_list_->frameWidth() + 4;
  }
  recent_list_->setFixedHeight(h);
}

// The rows are visible only if there are some and the operator has unfolded them; recent_open_
// keeps that choice across updates of the list.
void ScanningScreen::_refresh_recent_link() {
  const bool any = recent_list_->count() > 0;
  recent_block_->setVisible(any);
  recent_link_->setVisible(any);
  recent_list_->setVisible(any && recent_open_);
  recent_link_->setText(recent_open_ ? QStringLiteral("Recent scans  ▴") : QStringLiteral("Recent scans  ▾"));
}

void ScanningScreen::toggle_recent() { set_recent_open(!recent_open_); }

void ScanningScreen::set_recent_open(bool open) {
  // With nothing to unfold the state is left alone, so pressing R on an empty list does not make
  // it open by itself later.
  if (recent_list_->count() == 0) return;
  recent_open_ = open;
  _refresh_recent_link();
}

void ScanningScreen::show_recent_item(ItemId item_id) {
  if (busy_) return;
  guarded("ScanningScreen.show_recent_item", [&] {
    auto panels = ctx_.item_panels({item_id}, true);
    if (panels.empty()) return;  // deleted meanwhile
    _set_status(QStringLiteral("ok"), QStringLiteral("hit"), QStringLiteral("✓ Matched item"),
                qs(ctx_.display_of(panels[0].row)));
    _populate({Match{item_id, 1.0}}, item_id, std::nullopt, 1);
    // The last frame does not belong to the item now shown, so the training button is hidden.
    _show_add(false, false);
    _set_copy(panels[0]);
  });
}

// ------------------------------------------------------------ add to training

void ScanningScreen::add_to_training() {
  guarded("ScanningScreen.add_to_training", [&] {
    // Without a frame there is nothing to train, and during a scan the frame may be about to
    // change.
    if (last_frame_.empty() || busy_) return;
    // The frame the clerk is looking at now is the one trained, whatever
    // happens on screen while the PIN prompt and the dialog are open.
    const cv::Mat frame = last_frame_.clone();
    if (!require_unlocked(this, ctx_)) return;
    AddToTrainingDialog dialog(ctx_, this);
    dialogs::exec(&dialog);
    // No item id means the dialog ended without a choice, so nothing is trained.
    if (!dialog.result_item_id) return;
    _train_frame(*dialog.result_item_id, frame);
  });
}

// Trains one picture onto one item: it locks the screen, sets up a TrainingSession holding that
// single picture, then leaves the work to _train_next. Every ending goes through _train_done,
// which undoes the lock.
void ScanningScreen::_train_frame(ItemId item_id, const cv::Mat& frame) {
  auto row = ctx_.item_by_id(item_id);
  // Looked up before the work starts, because the closing message uses the same label.
  adding_label_ = row ? qs(ctx_.display_of(row)) : QString::number(item_id);
  busy_ = true;
  scan_btn_->setEnabled(false);
  add_btn_->setEnabled(false);
  _clear_cards();
  add_hint_->hide();
  _busy_status(QStringLiteral("⏳  Adding “%1” to training…").arg(adding_label_));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Kept for _train_done, which measures the picture once more for its message. last_frame_ cannot
  // serve, as leaving the screen clears it.
  adding_frame_ = frame;
  adding_ = std::make_unique<TrainingSession>(ctx_);
  try {
    adding_->set_item(item_id);
    adding_->add(frame, std::nullopt, std::nullopt, false);
    // A value means the save ended before any preparation; its outcome is reported and no job
    // starts.
    if (const auto stopped = adding_->begin_save()) {
      _train_done(*stopped);
      return;
    }
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed outcome, so the cursor, the buttons and busy_ are
    // restored in one place.
    TrainingOutcome failed;
    failed.stop = TrainingOutcome::Stop::failed;
    failed.message = e.what();
    _train_done(failed);
    return;
  }
  _train_next();
}

// One turn of the save loop: fetch the next piece of preparation, run it as a job, store the
// result, then come back here. When no piece is left, end_save gives the final outcome.
void ScanningScreen::_train_next() {
  const auto prepare = adding_->save_preparation();
  if (!prepare) {
    _train_done(adding_->end_save());
    return;
  }
  const bool started = train_jobs_.start<PreparedCaptures>(
      "Adding to training", [prepare](JobRunner::Job&) { return prepare(); },
      [this](JobResult<PreparedCaptures> result) {
        // The result is fetched inside store_prepared and not here, so whatever get() throws is
        // raised there, in the session that keeps the outcome.
        adding_->store_prepared([&] { return result.get(); });
        _train_next();
      });
  // The runner refused the job, so its callback will not come. The save is stopped and finished
  // here, or the screen would stay busy.
  if (!started) {
    adding_->stop_save(TrainingOutcome::Stop::failed, "another job is still running");
    _train_done(adding_->end_save());
  }
}

// The single exit of training. The caller's outcome must not live inside adding_, since that is
// destroyed first.
void ScanningScreen::_train_done(const TrainingOutcome& out) {
  adding_.reset();
  const cv::Mat frame = std::move(adding_frame_);
  // Cursor, busy_ and buttons are restored outside the guarded part, so an error while reporting
  // cannot leave the screen locked.
  QApplication::restoreOverrideCursor();
  busy_ = false;
  scan_btn_->setEnabled(true);
  add_btn_->setEnabled(true);
  guarded("ScanningScreen._train_done", [&] {
    // A refusal still offers the button, provided the frame is there, so the operator can try
    // again with another item. _show_add comes after _message to have the last word.
    if (out.stop == TrainingOutcome::Stop::refused) {
      _message(QStringLiteral("⚠  ") + qs(out.message), false);
      _show_add(!last_frame_.empty(), true);
      return;
    }
    if (!out.ok()) {
      _message(QStringLiteral("✗  Couldn’t add to training: ") + qs(out.message), false);
      return;
    }
    _show_add(false, false);
    QString size;
    try {
      // The size is added only when calibration is active and the picture can be measured;
      // otherwise the message ends after the vector count.
      if (ctx_.calibration_active()) {
        const MeasuredCrop m = ctx_.measure_preview(frame);
        if (m.footprint)
          size = QStringLiteral("  ·  measured %1×%2 mm").arg(mm(m.footprint->length_mm), mm(m.footprint->width_mm));
      }
    } catch (...) {
      // the size is a courtesy; the training itself succeeded
    }
    _message(QStringLiteral("✓  Added to training: %1  ·  %2 angle vectors%3").arg(adding_label_).arg(out.vectors).arg(size),
             true);
  });
}

}  // namespace velmo
