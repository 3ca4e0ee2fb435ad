/*
 * Builds the settings page and keeps its widgets and the application's settings object in step,
 * saving as values are committed. The constructor creates the cards, then loads the stored values
 * under a loading flag that mutes the change handlers. Most controls feed one save that writes the
 * form back whole, while theme, calibration and password have handlers of their own. Camera
 * detection, backup and shared-catalog work run as jobs on one shared runner, refuse to start
 * while it is busy, and update the widgets in their completion callbacks. The marker-sheet and
 * empty-tray actions are free functions that need only a parent widget and the context.
 */
#include "ui/screens/settings_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/platform/autotype.h"
#include "core/util/log.h"
#include "core/vision/camera.h"
#include "ui/dialogs/calibration_check_dialog.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/desktop_scheme.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/focus_dialog.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {
namespace {

// Slots run from the event loop: a failure is logged once and shown, and the
// screen stays usable.
template <typename F>
void guarded(QWidget* parent, const char* name, F&& fn) {
  // The qualifier selects the overload that takes a name, a callable and a message handler; this
  // template only supplies a handler that shows the text in a dialog over the given parent.
  velmo::guarded(name, std::forward<F>(fn),
                 [parent](const QString& text) { dialogs::warning(parent, QStringLiteral("Settings"), text); });
}

// The value goes in as item data beside the visible text. Loading and saving look only at the
// data, so a label can be reworded without touching stored settings, but a changed value would no
// longer match what is already on disk.
QComboBox* value_combo(const char* name, const std::vector<std::pair<QString, QString>>& entries) {
  auto* c = new QComboBox;
  c->setObjectName(QLatin1String(name));
  for (const auto& [text, value] : entries) c->addItem(text, value);
  c->setFixedWidth(180);
  return c;
}

// findData returns -1 for a value the list lacks, and the max turns that into 0, so an unknown
// value selects the first entry. An unrecognised clipboard format therefore shows as "SKU only",
// which makes the order of entries matter.
void select_value(QComboBox* c, const QString& value) { c->setCurrentIndex(std::max(0, c->findData(value))); }

// The cast is unchecked: it holds only as long as theme::card installs a QVBoxLayout on the frame
// it returns.
std::pair<QFrame*, QVBoxLayout*> card_with(const QString& accent) {
  QFrame* c = theme::card(accent);
  return {c, static_cast<QVBoxLayout*>(c->layout())};
}

// Field names count as the same when they differ only in case, so "Price" and "PRICE" never get a
// box each in a picker.
bool contains_ci(const QStringList& list, const QString& key) { return list.contains(key, Qt::CaseInsensitive); }

QString typing_line() {
  // The working case is tested first. The Wayland explanation appears only when the window system
  // is unsupported and Qt itself runs on Wayland; other causes get the general sentence below.
  if (autotype::AVAILABLE()) return QStringLiteral("✓ Typing is available on this desktop.");
  if (!autotype::window_system_supported() && QGuiApplication::platformName() == QLatin1String("wayland"))
    return QStringLiteral("Typing isn't available in a Wayland session: Velmo can't tell there whether its own "
                          "window is in front, so it types nothing — matches are still shown and copied.");
  return QStringLiteral("Typing isn't available on this desktop — matches are still shown and copied.");
}

}  // namespace

// ---------------------------------------------------------------- shared actions

QPushButton* small_button(const QString& text, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(QLatin1String(name));
  b->setProperty("sm", true);
  b->setCursor(Qt::PointingHandCursor);
  // Inside a dialog, a push button may otherwise become the auto-default one and be clicked when
  // Enter is pressed in a text field.
  b->setAutoDefault(false);
  return b;
}

namespace {

// The filter text doubles as the key: after the dialog closes, the selected filter is compared
// with this string to find the paper, so the filters must differ from one another.
struct SheetChoice {
  QString filter;
  QString paper;  // empty for the PNG image
};

// Paper first, PDF first: a PDF prints at its true size where an image
// viewer tends to fit a PNG to the page.
std::vector<SheetChoice> sheet_choices() {
  // The positions matter as well as the order shown: generate_marker_sheet picks entry 0 (A4) or
  // entry 1 (Letter) as the preselected filter.
  return {{QStringLiteral("PDF for A4 paper, true scale (*.pdf)"), QStringLiteral("a4")},
          {QStringLiteral("PDF for Letter paper, true scale (*.pdf)"), QStringLiteral("letter")},
          {QStringLiteral("PDF for A3 paper, true scale (*.pdf)"), QStringLiteral("a3")},
          {QStringLiteral("PNG image (*.png)"), QString()}};
}

// Turns the stored paper key into display text: "a4" becomes "A4" by upper-casing, while "letter"
// is handled apart because it would come out as "LETTER".
QString paper_name(const std::string& paper) {
  if (paper == "letter") return QStringLiteral("Letter");
  return QString::fromStdString(paper).toUpper();
}

}  // namespace

// Asks for a file, settles format and paper from the filter and the typed suffix, lets the context
// write the sheet, then explains the printing. Cancelling or an empty selection ends it without a
// message. A failure to write is reported here and does not reach the caller.
void generate_marker_sheet(QWidget* parent, AppContext& ctx) {
  const auto choices = sheet_choices();
  QStringList filters;
  for (const auto& c : choices) filters << c.filter;
  // Only the US measurement system preselects Letter; other systems, including the imperial one
  // used in the UK, start with A4.
  const bool us_paper = QLocale::system().measurementSystem() == QLocale::ImperialUSSystem;
  const QString name = QStringLiteral("aruco_marker_sheet.pdf");
  QFileDialog fd(parent, QStringLiteral("Save marker sheet"), name, filters.join(QStringLiteral(";;")));
  fd.setAcceptMode(QFileDialog::AcceptSave);
  fd.selectNameFilter(choices[us_paper ? 1 : 0].filter);
  fd.selectFile(name);
  if (dialogs::exec(&fd) != QDialog::Accepted) return;
  QString path = fd.selectedFiles().value(0);
  if (path.isEmpty()) return;
  // The regional paper is the starting value and survives when the PNG filter is chosen, because
  // that entry has no paper. Typing "sheet.pdf" under the PNG filter thus still gives a PDF, on
  // Letter or A4 according to the system.
  QString paper = us_paper ? QStringLiteral("letter") : QStringLiteral("a4");
  bool png = false;
  for (const auto& c : choices)
    if (c.filter == fd.selectedNameFilter()) {
      png = c.paper.isEmpty();
      if (!png) paper = c.paper;
    }
  // A typed .png or .pdf decides the format; anything else gets the one of
  // the chosen filter.
  const QString suffix = QFileInfo(path).suffix().toLower();
  // The suffix is compared in lower case, so "Sheet.PNG" under a PDF filter gives an image. An
  // unknown suffix is kept as part of the name: "sheet.v2" under a PDF filter becomes
  // "sheet.v2.pdf".
  if (suffix == QLatin1String("png") || suffix == QLatin1String("pdf"))
    png = suffix == QLatin1String("png");
  else
    path += png ? QStringLiteral(".png") : QStringLiteral(".pdf");
  WrittenSheet sheet;
  try {
    // The paper is passed for images too; which format results is left to the path, whose ending
    // is .png or .pdf by now.
    sheet = ctx.save_marker_sheet(path.toStdString(), paper.toStdString());
  } catch (const std::exception& e) {
    dialogs::warning(parent, QStringLiteral("Marker sheet"), QString::fromUtf8(e.what()));
    return;
  }
  QString what;
  // The text follows what the writer reports back, not what was asked for, so page count and paper
  // describe the sheet actually written. More than one page means the user has to join them, hence
  // the taping instructions.
  if (sheet.format == "png")
    what = QStringLiteral("%1 × %2 px at 300 dpi; the resolution is recorded in the file.")
               .arg(sheet.width_px)
               .arg(sheet.height_px);
  else if (sheet.pages > 1)
    what = QStringLiteral("%1 pages of %2 paper, true scale: lay page 2 over page 1 so that the dashed lines meet, "
                          "then tape them together.")
               .arg(sheet.pages)
               .arg(paper_name(sheet.paper));
  else
    what = QStringLiteral("One page of %1 paper, true scale.").arg(paper_name(sheet.paper));
  const auto& c = ctx.settings.calibration;
  dialogs::information(
      parent, QStringLiteral("Marker sheet"),
      QStringLiteral("Saved to:\n%1\n\n%2\n\nPrint at 100% scale (actual size, no fit-to-page) so marker centers are "
                     "%3 × %4 mm apart, then affix one at each tray corner (IDs 0=TL, 1=TR, 2=BR, 3=BL). Check with a "
                     "ruler that the bar on the sheet measures 100 mm.")
          .arg(path, what, mm(c.tray_width_mm), mm(c.tray_height_mm)));
}

// Grabs one frame from the configured camera with the configured focus and hands it to the context
// as the empty-tray reference. A missing frame and a refused one are shown here, but exceptions go
// on to the caller, so call it from inside a guard as this screen does.
void capture_empty_tray(QWidget* parent, AppContext& ctx) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::optional<cv::Mat> frame;
  try {
    frame = grab_settled_frame(ctx.settings.camera_index, ctx.settings.camera_focus);
  } catch (...) {
    // Override cursors form a stack, so the one set above has to be popped on the failing path
    // too, or the whole application would keep showing the wait cursor.
    QApplication::restoreOverrideCursor();
    throw;
  }
  // The cursor is restored before a dialog opens, so the user does not meet a message box under a
  // wait cursor.
  QApplication::restoreOverrideCursor();
  if (!frame) {
    dialogs::warning(parent, QStringLiteral("No camera"), QStringLiteral("Couldn't read a frame from the camera."));
    return;
  }
  // The context can decline a frame without throwing. Its message is shown in both cases, and the
  // flag only chooses between an information and a warning box.
  const auto [ok, message] = ctx.capture_empty_reference(*frame);
  if (ok)
    dialogs::information(parent, QStringLiteral("Empty-tray background"), qs(message));
  else
    dialogs::warning(parent, QStringLiteral("Empty-tray background"), qs(message));
}

// ---------------------------------------------------------------- screen

SettingsScreen::SettingsScreen(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName(QStringLiteral("settings"));
  // A plain QWidget subclass does not paint a background set by a style sheet unless this
  // attribute is on.
  setAttribute(Qt::WA_StyledBackground, true);
  // The order is fixed: loading writes into widgets that only exist once the page is built. The
  // handlers are connected by then as well, which is why loading has to mute them.
  log_errors("SettingsScreen.__init__", [&] {
    _build();
    _load_from_settings();
  });
}

// Each card is built in a block of its own, so short names such as c, v and row can be reused.
// Starting values are set before the signals are connected, so building the page does not trigger
// a save that would write an unfilled form over the settings.
void SettingsScreen::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  theme::ScrollBody body = theme::scroll_body(QMargins(24, 20, 24, 20), 14);
  // The page colour comes from the application sheet.
  body.content->setStyleSheet(QStringLiteral("QWidget#scrollBody{background:transparent;}"));
  body.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body.scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}"));
  // The viewport is a widget of its own inside the scroll area and would otherwise fill itself
  // with the palette colour, hiding the page colour behind it.
  body.scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(body.scroll);
  QVBoxLayout* page = body.layout;

  page->addWidget(theme::page_title(QStringLiteral("Settings")));
  page->addWidget(theme::page_sub(QStringLiteral("These affect capture and how images are preprocessed before "
                                                 "embedding. Items should be scanned in the same mode they were "
                                                 "trained in.")));

  // Camera, threshold, appearance.
  {
    auto [c, v] = card_with(QStringLiteral("brand"));
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setVerticalSpacing(6);
    form->setHorizontalSpacing(14);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    auto* cam_row = new QHBoxLayout;
    camera_ = new QComboBox;
    camera_->setObjectName(QStringLiteral("camera"));
    detect_btn_ = new QPushButton(QStringLiteral("🔄 Detect"));
    detect_btn_->setObjectName(QStringLiteral("detect"));
    auto* focus = new QPushButton(QStringLiteral("🔎 Adjust focus…"));
    focus->setObjectName(QStringLiteral("adjustFocus"));
    focus->setToolTip(QStringLiteral("Lock the camera focus so every screen (calibration, training, scan, find) "
                                     "stays in the same focus instead of the webcam re-focusing each time"));
    cam_row->addWidget(camera_, 1);
    cam_row->addWidget(detect_btn_);
    cam_row->addWidget(focus);
    form->addRow(QStringLiteral("Camera:"), cam_row);
    focus_status_ = theme::hint();
    form->addRow(focus_status_);

    auto* thr_row = new QHBoxLayout;
    threshold_ = new QDoubleSpinBox;
    threshold_->setObjectName(QStringLiteral("threshold"));
    threshold_->setRange(0.0, 1.0);
    threshold_->setSingleStep(0.05);
    threshold_->setDecimals(2);
    threshold_->setValue(0.85);
    threshold_->setFixedWidth(120);
    // Written when the value is committed (Enter, leaving the box, a step),
    // not at each keystroke of "0.75".
    threshold_->setKeyboardTracking(false);
    thr_row->addWidget(threshold_);
    thr_row->addWidget(
        theme::hint(QStringLiteral("Top score ≥ threshold → confident match; else the top-3 candidates are offered.")),
        1);
    form->addRow(QStringLiteral("Match threshold:"), thr_row);

    auto* theme_row = new QHBoxLayout;
    // "auto" comes first and is therefore also what the box shows for a stored theme name it does
    // not know.
    theme_ = value_combo("theme", {{theme::auto_theme_label(), QStringLiteral("auto")},
                                   {QStringLiteral("Light"), QStringLiteral("light")},
                                   {QStringLiteral("Dark"), QStringLiteral("dark")}});
    theme_hint_ = theme::hint(QString(), 11.5);
    theme_row->addWidget(theme_);
    theme_row->addWidget(theme_hint_, 1);
    form->addRow(QStringLiteral("Appearance:"), theme_row);
    v->addLayout(form);
    page->addWidget(c);

    connect(camera_, &QComboBox::currentIndexChanged, this, &SettingsScreen::_save);
    connect(detect_btn_, &QPushButton::clicked, this, &SettingsScreen::detect_cameras);
    connect(focus, &QPushButton::clicked, this, &SettingsScreen::_adjust_focus);
    connect(threshold_, &QDoubleSpinBox::valueChanged, this, &SettingsScreen::_save);
    // The theme has its own slot because _save leaves settings.theme alone; connecting this box to
    // _save would drop the choice.
    connect(theme_, &QComboBox::currentIndexChanged, this, &SettingsScreen::_on_theme_changed);
  }

  // Measurement.
  {
    auto [c, v] = card_with(QStringLiteral("amber"));
    v->addWidget(theme::group_title(QStringLiteral("Spare-part measurement (ArUco markers)")));
    auto [row, box] = theme::check_row(
        QStringLiteral("Enable marker calibration — measure size (mm) and filter matches by size"),
        QStringLiteral("Off = appearance-only matching (no zone, no size limit, one vector per photo). On = the part "
                       "is segmented onto neutral gray, measured against corner markers, and each capture is "
                       "auto-rotated into all-angle poses."),
        true);
    calibration_ = box;
    calibration_->setObjectName(QStringLiteral("calibration"));
    v->addWidget(row);
    auto* buttons = new QHBoxLayout;
    QPushButton* capture = small_button(QStringLiteral("Capture empty-tray background"), "captureEmpty");
    capture->setToolTip(QStringLiteral("Remove all parts, then capture the empty tray as the segmentation reference"));
    QPushButton* sheet = small_button(QStringLiteral("Generate marker sheet…"), "markerSheet");
    QPushButton* check = small_button(QStringLiteral("Check calibration"), "checkCalibration");
    // Kept together so that the calibration switch can enable or disable the three as a group,
    // both when it is toggled and when settings are loaded.
    meas_buttons_ = {capture, sheet, check};
    for (QPushButton* b : meas_buttons_) buttons->addWidget(b);
    buttons->addStretch(1);
    v->addLayout(buttons);
    meas_status_ = theme::hint();
    v->addWidget(meas_status_);
    meas_banner_ = theme::banner(QStringLiteral("⚠️ Print the marker sheet at 100% scale, affix one at each tray "
                                                "corner (IDs 0=TL · 1=TR · 2=BR · 3=BL), then capture the empty tray "
                                                "to enable measurement."));
    v->addWidget(meas_banner_);
    page->addWidget(c);

    // Like the theme, the calibration switch is stored by its own slot and is not among the values
    // _save writes.
    connect(calibration_, &QCheckBox::toggled, this, &SettingsScreen::_on_calib_enable);
    connect(capture, &QPushButton::clicked, this, [this] {
      // The status refresh stands outside the guard, so after a failed capture the line and banner
      // still show the state the context is really in.
      guarded(this, "SettingsScreen._capture_empty", [&] { capture_empty_tray(this, ctx_); });
      _update_meas_status();
    });
    connect(sheet, &QPushButton::clicked, this,
            [this] { guarded(this, "SettingsScreen._generate_sheet", [&] { generate_marker_sheet(this, ctx_); }); });
    connect(check, &QPushButton::clicked, this, &SettingsScreen::_check_calibration);
  }

  // Colour and hands-free.
  {
    auto [c, v] = card_with(QStringLiteral("violet"));
    v->setSpacing(4);
    auto [r1, b1] = theme::check_row(QStringLiteral("Item color variant"),
                                     QStringLiteral("On → store & match in color (RGB). Off → grayscale."));
    auto [r2, b2] = theme::check_row(
        QStringLiteral("Hands-free auto-trigger"),
        QStringLiteral("Scan automatically when a part is placed and settles in the zone — no click needed."), true);
    color_variant_ = b1;
    color_variant_->setObjectName(QStringLiteral("colorVariant"));
    auto_trigger_ = b2;
    auto_trigger_->setObjectName(QStringLiteral("autoTrigger"));
    v->addWidget(r1);
    v->addWidget(r2);
    page->addWidget(c);
  }

  // Clipboard and auto-type.
  {
    auto [c, v] = card_with(QStringLiteral("cyan"));
    v->addWidget(theme::caption(QStringLiteral("Copy scan result to clipboard")));
    auto* row = new QHBoxLayout;
    clipboard_ = value_combo("clipboardFormat", {{QStringLiteral("SKU only"), QStringLiteral("sku")},
                                                 {QStringLiteral("Name only"), QStringLiteral("name")},
                                                 {QStringLiteral("SKU · Name"), QStringLiteral("sku_name")},
                                                 {QStringLiteral("Full details"), QStringLiteral("details")}});
    row->addWidget(clipboard_);
    row->addWidget(theme::hint(QStringLiteral("What the “📋 Copy” button on a match puts on the clipboard.")), 1);
    v->addLayout(row);
    auto [r1, b1] = theme::check_row(QStringLiteral("Auto-copy on match"),
                                     QStringLiteral("Automatically copy each confident match to the clipboard "
                                                    "(overwrites it)."));
    auto [r2, b2] = theme::check_row(
#ifdef _WIN32
        QStringLiteral("Auto-type into focused field (Windows)"),
#else
        QStringLiteral("Auto-type into focused field (X11)"),
#endif
        QStringLiteral("On a match, type the value (then Enter) straight into whatever textbox is focused in another "
                       "app — like a barcode scanner. Works hands-free with auto-trigger; never types while Velmo "
                       "itself is in front."),
        true);
    auto_copy_ = b1;
    auto_copy_->setObjectName(QStringLiteral("autoCopy"));
    auto_type_ = b2;
    auto_type_->setObjectName(QStringLiteral("autoType"));
    v->addWidget(r1);
    v->addWidget(r2);
    // The availability text is worked out once, when the page is built; on_shown does not refresh
    // it.
    autotype_line_ = theme::hint(typing_line());
    v->addWidget(autotype_line_);
    page->addWidget(c);
    connect(clipboard_, &QComboBox::currentIndexChanged, this, &SettingsScreen::_save);
  }
  // These four switches sit on two different cards, so they are connected together here once both
  // cards exist.
  for (QCheckBox* b : {color_variant_, auto_trigger_, auto_copy_, auto_type_})
    connect(b, &QCheckBox::toggled, this, &SettingsScreen::_save);

  // Scan result display.
  {
    auto [c, v] = card_with(QStringLiteral("cyan"));
    v->addWidget(theme::group_title(QStringLiteral("Scan result display")));
    auto* row = new QHBoxLayout;
    row->addWidget(theme::caption(QStringLiteral("Matches shown")));
    matches_ = new QSpinBox;
    matches_->setObjectName(QStringLiteral("matchesShown"));
    // The limits 3 and 5 appear again in the clamp of _load_from_settings and in the hint below;
    // change them together, or stored values will be cut to a different range than the box offers.
    matches_->setRange(3, 5);
    matches_->setValue(4);
    matches_->setFixedWidth(120);
    matches_->setKeyboardTracking(false);
    row->addWidget(matches_);
    row->addWidget(theme::hint(QStringLiteral("Best guesses listed (3–5) when there's no confident match.")), 1);
    v->addLayout(row);
    v->addWidget(theme::caption(QStringLiteral("Name-row fields")));
    v->addWidget(theme::hint(
        QStringLiteral("Extra fields added beside the item name on the top line (Name/SKU is always shown).")));
    // This creates an empty grid and the input row only. The field boxes are filled in later by
    // _rebuild_picker, since they depend on the catalog and the stored selection.
    v->addWidget(_build_picker(name_, "name"));
    v->addWidget(theme::caption(QStringLiteral("Header fields")));
    v->addWidget(
        theme::hint(QStringLiteral("Detail fields shown under each match name (none ticked = just the name).")));
    v->addWidget(_build_picker(header_, "header"));
    page->addWidget(c);
    connect(matches_, &QSpinBox::valueChanged, this, &SettingsScreen::_save);
  }

  // Shared catalog.
  {
    auto [c, v] = card_with(QStringLiteral("brand"));
    v->addWidget(theme::group_title(QStringLiteral("Shared catalog")));
    v->addWidget(theme::hint(QStringLiteral(
        "Counters that share one MariaDB/MySQL database know each other's trained items after their next sync. "
        "This counter keeps working on its own catalog while the server is away.")));
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setVerticalSpacing(6);
    form->setHorizontalSpacing(14);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    const auto line = [](const char* name, const QString& placeholder) {
      auto* e = new QLineEdit;
      e->setObjectName(QLatin1String(name));
      e->setPlaceholderText(placeholder);
      return e;
    };
    shared_enabled_ = new QCheckBox(QStringLiteral("Enabled (sync in the background)"));
    shared_enabled_->setObjectName(QStringLiteral("sharedEnabled"));
    form->addRow(shared_enabled_);
    auto* server_row = new QHBoxLayout;
    shared_host_ = line("sharedHost", QStringLiteral("e.g. 192.168.1.20"));
    shared_port_ = new QSpinBox;
    shared_port_->setObjectName(QStringLiteral("sharedPort"));
    shared_port_->setRange(1, 65535);
    shared_port_->setFixedWidth(100);
    server_row->setSpacing(8);
    server_row->addWidget(shared_host_, 1);
    server_row->addSpacing(6);
    server_row->addWidget(new QLabel(QStringLiteral("Port:")));
    server_row->addWidget(shared_port_);
    form->addRow(QStringLiteral("Server:"), server_row);
    shared_database_ = line("sharedDatabase", QStringLiteral("e.g. velmo_shop"));
    form->addRow(QStringLiteral("Database:"), shared_database_);
    shared_user_ = line("sharedUser", QString());
    form->addRow(QStringLiteral("User:"), shared_user_);
    shared_password_ = line("sharedPassword", QString());
    shared_password_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Password:"), shared_password_);
    auto* interval_row = new QHBoxLayout;
    shared_interval_ = new QSpinBox;
    shared_interval_->setObjectName(QStringLiteral("sharedInterval"));
    // Zero is a real choice here, meaning no background sync, so the range has to include it. The
    // upper limit of 86400 seconds is one day.
    shared_interval_->setRange(0, 86400);
    shared_interval_->setSuffix(QStringLiteral(" s"));
    shared_interval_->setFixedWidth(100);
    interval_row->addWidget(shared_interval_);
    interval_row->addWidget(theme::hint(QStringLiteral("0: only when you click “Sync now”.")), 1);
    form->addRow(QStringLiteral("Sync every:"), interval_row);
    v->addLayout(form);
    auto* buttons = new QHBoxLayout;
    shared_test_ = small_button(QStringLiteral("Test"), "sharedTest");
    shared_sync_ = small_button(QStringLiteral("Sync now"), "sharedSyncNow");
    buttons->addWidget(shared_test_);
    buttons->addWidget(shared_sync_);
    buttons->addStretch(1);
    v->addLayout(buttons);
    shared_status_ = theme::hint();
    shared_status_->setObjectName(QStringLiteral("sharedSyncStatus"));
    shared_status_->setWordWrap(true);
    v->addWidget(shared_status_);
    page->addWidget(c);
    // editingFinished fires on Enter or when the field loses focus, so a half-typed host name is
    // not written to the settings. It does not fire for setText, so code that fills these fields
    // has to save by itself.
    for (QLineEdit* e : {shared_host_, shared_database_, shared_user_})
      connect(e, &QLineEdit::editingFinished, this, &SettingsScreen::_save);
    // Port and interval also wait for the end of editing: clicking the arrows several times gives
    // one save when the box is left, unlike the threshold and the match count, which save at each
    // step.
    connect(shared_port_, &QSpinBox::editingFinished, this, &SettingsScreen::_save);
    connect(shared_interval_, &QSpinBox::editingFinished, this, &SettingsScreen::_save);
    connect(shared_enabled_, &QCheckBox::toggled, this, &SettingsScreen::_save);
    // The password bypasses _save, because its box is normally empty and an empty box means "no
    // change", not "no password".
    connect(shared_password_, &QLineEdit::editingFinished, this, &SettingsScreen::_store_shared_password);
    connect(shared_test_, &QPushButton::clicked, this, &SettingsScreen::test_shared);
    connect(shared_sync_, &QPushButton::clicked, this, &SettingsScreen::sync_shared_now);
  }

  // Backup.
  {
    auto [c, v] = card_with(QStringLiteral("brand"));
    v->addWidget(theme::group_title(QStringLiteral("App data backup")));
    v->addWidget(theme::hint(
        QStringLiteral("Copy the whole data folder (database + training images) into another folder. Runs when you "
                       "click “Back up now” and automatically each time Velmo closes. If the data folder is smaller "
                       "than the backup already there, the older backup is kept under a “.prev-…” name so nothing "
                       "is lost.")));
    auto* row = new QHBoxLayout;
    backup_path_ = new QLineEdit;
    backup_path_->setObjectName(QStringLiteral("backupPath"));
    backup_path_->setPlaceholderText(QStringLiteral("Choose a backup folder…"));
    QPushButton* browse = small_button(QStringLiteral("Browse…"), "backupBrowse");
    row->addWidget(backup_path_, 1);
    row->addWidget(browse);
    v->addLayout(row);
    auto* now_row = new QHBoxLayout;
    backup_now_ = small_button(QStringLiteral("Back up now"), "backupNow");
    now_row->addWidget(backup_now_);
    now_row->addStretch(1);
    v->addLayout(now_row);
    backup_status_ = theme::hint();
    v->addWidget(backup_status_);
    page->addWidget(c);
    connect(backup_path_, &QLineEdit::editingFinished, this, &SettingsScreen::_save);
    connect(browse, &QPushButton::clicked, this, &SettingsScreen::_browse_backup);
    connect(backup_now_, &QPushButton::clicked, this, &SettingsScreen::back_up_now);
  }

  // Consistency note.
  {
    auto [c, v] = card_with(QStringLiteral("brand"));
    note_ = new QLabel;
    note_->setObjectName(QStringLiteral("consistencyNote"));
    note_->setWordWrap(true);
    note_->setTextFormat(Qt::RichText);
    v->addWidget(note_);
    _paint_note();
    page->addWidget(c);
  }
  page->addStretch(1);
}

// Builds the frame of a field picker: a grid for the boxes and a row for adding a name. The
// address of the picker is captured by the handlers, so it must stay at the same place for as long
// as the widgets live; the two pickers used are members of the screen.
QWidget* SettingsScreen::_build_picker(Picker& picker, const char* name) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  picker.box = new QWidget;
  picker.box->setObjectName(QLatin1String(name) + QStringLiteral("Picker"));
  picker.grid = new QGridLayout(picker.box);
  picker.grid->setContentsMargins(0, 0, 0, 0);
  picker.grid->setHorizontalSpacing(16);
  picker.grid->setVerticalSpacing(2);
  v->addWidget(picker.box);
  auto* row = new QHBoxLayout;
  picker.add = new QLineEdit;
  picker.add->setObjectName(QLatin1String(name) + QStringLiteral("Add"));
  picker.add->setPlaceholderText(QStringLiteral("Add a field name…"));
  picker.add->setFixedWidth(180);
  QPushButton* add = small_button(QStringLiteral("Add"), "");
  // The name is joined from the picker's prefix, giving "nameAddBtn" or "headerAddBtn", so it is
  // set here and the helper gets an empty one.
  add->setObjectName(QLatin1String(name) + QStringLiteral("AddBtn"));
  row->addWidget(picker.add);
  row->addWidget(add);
  row->addStretch(1);
  v->addLayout(row);
  Picker* p = &picker;
  auto run = [this, p] { guarded(this, "SettingsScreen._add_field", [&] { _add_field(*p); }); };
  // Enter in the field and a click on the button run the same code, so both ways of adding follow
  // the same rules for blanks and duplicates.
  connect(picker.add, &QLineEdit::returnPressed, this, run);
  connect(add, &QPushButton::clicked, this, run);
  return w;
}

// The palette colours are written into the rich text itself, so the label does not follow a
// palette change until this is called again.
void SettingsScreen::_paint_note() {
  note_->setText(QStringLiteral("<span style=\"font-size:12.5px;\"><b style=\"color:%1;\">Consistency:</b> each item "
                                "stores the <code style=\"background:%2;\">color_mode</code> it was trained with. If "
                                "scan-time settings differ, matches will be poor <span style=\"color:%3;\">— the app "
                                "warns you</span></span>")
                     .arg(theme::color("INK"), theme::color("TILE"), theme::color("AMBER")));
}

// Refreshes only what can change while another screen is in front. The other form values are not
// read again, since this page is where they are edited.
void SettingsScreen::on_shown() {
  shown_ = true;
  guarded(this, "SettingsScreen.on_shown", [&] {
    _update_meas_status();
    _update_shared_status();  // the window may have synced meanwhile
    // A load or import elsewhere may have brought new fields.
    _refresh_pickers();
  });
}

// ---------------------------------------------------------------- load / save

void SettingsScreen::_load_from_settings() {
  // The setters below emit change signals. With the flag down, the first one would run _save,
  // which writes the whole form into the very settings being read here: changing the threshold
  // would overwrite the stored switches with boxes that have not been filled yet.
  loading_ = true;
  const Settings& s = ctx_.settings;
  // An empty list shows just the stored camera, so opening the page does not have to probe the
  // hardware; that waits for the Detect button.
  _fill_cameras({});
  threshold_->setValue(s.match_threshold == 0 ? 0.85 : s.match_threshold);
  color_variant_->setChecked(s.color_variant);
  auto_trigger_->setChecked(s.auto_trigger.enabled);
  auto_copy_->setChecked(s.clipboard_auto_copy);
  auto_type_->setChecked(s.auto_type);
  select_value(clipboard_, qs(s.clipboard_format));
  // Zero stands for "not set" and gives 4; other values are pulled into the range, so 2 becomes 3
  // and 9 becomes 5.
  matches_->setValue(s.scan_matches_shown == 0 ? 4 : std::clamp(s.scan_matches_shown, 3, 5));
  // Names are trimmed and blank ones dropped here. Duplicates may remain, because _rebuild_picker
  // removes them.
  const auto clean = [](const std::vector<std::string>& keys) {
    QStringList out;
    for (const auto& k : keys)
      if (QString t = qs(k).trimmed(); !t.isEmpty()) out << t;
    return out;
  };
  // Whether the setting exists counts, not whether it has entries: an existing empty list means
  // the user unticked everything and wants only the name, while a missing one means nobody has
  // chosen and the catalog's default fields apply.
  header_picked_ = s.scan_header_fields.has_value();
  const QStringList known = _known_keys();
  _rebuild_picker(header_, header_picked_ ? clean(*s.scan_header_fields) : _shown_until_picked(known), known);
  _rebuild_picker(name_, clean(s.scan_name_fields), known);
  select_value(theme_, qs(s.theme));
  // The stored choice is not a fresh change, so the hint states the running theme and does not ask
  // for a restart.
  _update_theme_hint(false);
  backup_path_->setText(qs(s.backup_path));
  shared_enabled_->setChecked(s.shared.enabled);
  shared_host_->setText(qs(s.shared.host));
  shared_port_->setValue(s.shared.port);
  shared_database_->setText(qs(s.shared.database));
  shared_user_->setText(qs(s.shared.user));
  shared_interval_->setValue(std::max(0, s.shared.interval_s));
  _show_password_state();
  _update_shared_status();
  calibration_->setChecked(s.calibration.enabled);
  // The toggle handler that normally does this returns early during loading, so the buttons have
  // to be set by hand.
  for (QPushButton* b : meas_buttons_) b->setEnabled(s.calibration.enabled);
  _update_meas_status();
  _update_focus_status();
  loading_ = false;
  // Writes the normalised values back at once (tray mode off, a zero
  // threshold as 0.85, the matches-shown number clamped).
  _save();
}

// Copies the form into the settings and writes them out in one go, whichever control changed.
// Theme, calibration, focus lock and password are left as they are. It does nothing while loading,
// and a failure is shown without leaving the page.
void SettingsScreen::_save() {
  if (loading_) return;
  guarded(this, "SettingsScreen._save", [&] {
    Settings& s = ctx_.settings;
    // An empty list has no current data, and converting that to a number would give 0 and silently
    // switch to camera 0; the stored index is kept instead.
    if (const QVariant cam = camera_->currentData(); cam.isValid()) s.camera_index = cam.toInt();
    // Rounds to the two decimals the box shows, so 0.8500000000000001 is stored as 85 / 100 =
    // 0.85.
    s.match_threshold = std::round(threshold_->value() * 100.0) / 100.0;
    // The page has no control for tray mode, so each save switches it off, whatever the file held
    // before.
    s.tray_mode = false;
    s.color_variant = color_variant_->isChecked();
    s.auto_trigger.enabled = auto_trigger_->isChecked();
    if (const QVariant fmt = clipboard_->currentData(); fmt.isValid()) s.clipboard_format = fmt.toString().toStdString();
    s.clipboard_auto_copy = auto_copy_->isChecked();
    s.auto_type = auto_type_->isChecked();
    s.scan_matches_shown = matches_->value();
    const auto keys = [](const QStringList& l) {
      std::vector<std::string> out;
      for (const QString& k : l) out.push_back(k.toStdString());
      return out;
    };
    // Until the owner picks, the card keeps following the catalog's fields.
    if (header_picked_) s.scan_header_fields = keys(_ticked(header_));
    // Unlike the header list, this one is written on each save, since an empty name row is simply
    // its normal starting state.
    s.scan_name_fields = keys(_ticked(name_));
    s.backup_path = backup_path_->text().trimmed().toStdString();
    s.shared.enabled = shared_enabled_->isChecked();
    s.shared.host = shared_host_->text().trimmed().toStdString();
    s.shared.port = shared_port_->value();
    s.shared.database = shared_database_->text().trimmed().toStdString();
    s.shared.user = shared_user_->text().trimmed().toStdString();
    s.shared.interval_s = shared_interval_->value();
    s.save();
  });
}

// ---------------------------------------------------------------- cameras and focus

void SettingsScreen::_fill_cameras(const std::vector<int>& found) {
  // Clearing and adding items move the current index, and each move would otherwise run _save with
  // the list half built.
  const QSignalBlocker block(camera_);
  camera_->clear();
  const int stored = ctx_.settings.camera_index;
  // With nothing found, the stored camera stays as the only entry, so the setting survives a
  // detection made while the camera is unplugged.
  if (found.empty()) {
    camera_->addItem(QStringLiteral("Camera %1 (default)").arg(stored), stored);
    return;
  }
  for (int i : found) camera_->addItem(QStringLiteral("Camera %1").arg(i), i);
  // If the stored index is gone, the first camera found takes over: with 2 stored and 0 and 1
  // found, findData gives -1, the max makes it 0, and camera 0 is selected.
  camera_->setCurrentIndex(std::max(0, camera_->findData(stored)));
}

void SettingsScreen::detect_cameras() {
  // The runner is shared with backup and catalog sync, so detection is also ignored while one of
  // those is still going.
  if (jobs_.busy()) return;
  detect_btn_->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  jobs_.start<std::vector<int>>(
      "Detecting cameras",
      [](JobRunner::Job&) { return log_errors("SettingsScreen.detect_cameras", [] { return list_cameras(); }); },
      [this](JobResult<std::vector<int>> result) {
        // Cursor and button are reset before the result is read, because reading it can throw and
        // the page must be usable afterwards. This callback touches widgets, so it relies on being
        // run in the GUI thread.
        QApplication::restoreOverrideCursor();
        detect_btn_->setEnabled(true);
        guarded(this, "SettingsScreen.detect_cameras", [&] {
          _fill_cameras(result.get());
          // The refill had its signals blocked, so a selection that moved to another camera is
          // stored only by this call.
          _save();
        });
      });
}

void SettingsScreen::_adjust_focus() {
  guarded(this, "SettingsScreen._adjust_focus", [&] {
    FocusDialog dialog(ctx_, this);
    dialogs::exec(&dialog);
  });
  // Read again after the dialog closes, however it was closed, so the line shows the focus now in
  // the settings.
  _update_focus_status();
}

void SettingsScreen::_update_focus_status() {
  const auto& f = ctx_.settings.camera_focus;
  // The test is whether a focus value is present, not whether it is non-zero, so a lock at
  // position 0 is still reported as locked.
  focus_status_->setText(f ? QStringLiteral("Focus: locked at %1 — same on every screen. (Autofocus may drift between "
                                            "screens — lock it for consistent matching.)")
                                 .arg(*f)
                           : QStringLiteral("Focus: autofocus (may drift between screens — lock it for consistency)"));
}

// ---------------------------------------------------------------- theme

void SettingsScreen::_on_theme_changed() {
  if (loading_) return;
  guarded(this, "SettingsScreen._on_theme_changed", [&] {
    const std::string value = theme_->currentData().toString().toStdString();
    // The comparison has to come before the assignment below; afterwards both sides would be equal
    // and a change would never be noticed.
    const bool pending = value != ctx_.settings.theme;
    ctx_.settings.theme = value;
    ctx_.settings.save();
    // Screens bake palette colours into their widgets when they are built, so
    // switching the palette under them would leave a mix of both themes: the
    // choice applies at the next start, and the hint says so.
    _update_theme_hint(pending);
  });
}

// Asks for a restart only if the choice has just changed and would give a different theme from the
// one running. With light running, choosing dark shows the restart line; going back to light is a
// change too, but it matches the running theme, so the line returns to "Currently light."
void SettingsScreen::_update_theme_hint(bool pending) {
  const QString selection = theme_->currentData().toString();
  // The choice is resolved first so that "auto" can be compared with the running theme: if it
  // leads to the same one, there is nothing to restart for.
  const QString effective = theme::resolve(selection);
  const QString running = theme::current();
  if (pending && effective != running) {
    theme_hint_->setText(QStringLiteral("↻ Restart Velmo to apply the %1 theme.").arg(effective));
    theme_hint_->setStyleSheet(QStringLiteral("font-size:11.5px;color:%1;").arg(theme::color("ON_TINT_WARN")));
    return;
  }
  QString text = QStringLiteral("Currently %1.").arg(running);
  if (selection == QLatin1String("auto")) text += theme::auto_theme_hint();
  theme_hint_->setText(text);
  theme_hint_->setStyleSheet(QStringLiteral("font-size:11.5px;"));
}

// ---------------------------------------------------------------- measurement

void SettingsScreen::_on_calib_enable(bool on) {
  // The check keeps loading from saving through this slot; _load_from_settings sets the buttons
  // and the status line itself.
  if (loading_) return;
  guarded(this, "SettingsScreen._on_calib_enable", [&] {
    ctx_.settings.calibration.enabled = on;
    ctx_.settings.save();
  });
  for (QPushButton* b : meas_buttons_) b->setEnabled(on);
  _update_meas_status();
}

void SettingsScreen::_update_meas_status() {
  const auto& c = ctx_.settings.calibration;
  // With calibration off, the reference is not looked up at all and counts as missing; the banner
  // still stays hidden because it also requires calibration to be on.
  const bool has_reference = c.enabled && ctx_.has_empty_reference();
  // The print-and-capture warning stands only while there is something to do.
  meas_banner_->setVisible(c.enabled && !has_reference);
  if (!c.enabled) {
    meas_status_->setText(QStringLiteral("Marker calibration off — matching on appearance only."));
    return;
  }
  const QString ref = has_reference
                          ? QStringLiteral("empty-tray reference captured")
                          : QStringLiteral("no empty-tray reference yet — capture one to enable measurement");
  meas_status_->setText(QStringLiteral("Scale %1 px/mm · tray %2 × %3 mm · %4")
                            .arg(QString::number(c.px_per_mm, 'f', 2), mm(c.tray_width_mm), mm(c.tray_height_mm), ref));
}

void SettingsScreen::_check_calibration() {
  guarded(this, "SettingsScreen._check_calibration", [&] {
    CalibrationCheckDialog dialog(ctx_, this);
    dialogs::exec(&dialog);
  });
  // The scale and tray values are read again in case the dialog changed them.
  _update_meas_status();
}

// ---------------------------------------------------------------- pickers

QStringList SettingsScreen::_ticked(const Picker& picker) {
  QStringList out;
  for (QCheckBox* b : picker.boxes)
    if (b->isChecked()) out << b->text();
  return out;
}

QStringList SettingsScreen::_known_keys() const {
  QStringList out;
  for (const std::string& k : ctx_.known_header_keys()) out << qs(k);
  return out;
}

// Keeps those catalog fields that the context shows by default, in the order given. It supplies
// the header ticks for as long as the user has made no choice.
QStringList SettingsScreen::_shown_until_picked(const QStringList& keys) {
  QStringList out;
  for (const QString& k : keys)
    if (AppContext::shown_until_picked(k.toStdString())) out << k;
  return out;
}

// Rebuilds both pickers against the catalog's current fields without saving. Ticks are carried
// over, also for fields the catalog no longer lists. A header picker nobody has touched gets its
// defaults worked out anew, so newly imported fields can appear ticked.
void SettingsScreen::_refresh_pickers() {
  const QStringList known = _known_keys();
  _rebuild_picker(header_, header_picked_ ? _ticked(header_) : _shown_until_picked(known), known);
  _rebuild_picker(name_, _ticked(name_), known);
}

// Throws the old boxes away and creates one per distinct field, selected ones first. The selection
// must be read from the old boxes before the call, as the callers do, since the list of boxes is
// emptied here.
void SettingsScreen::_rebuild_picker(Picker& picker, const QStringList& selected, const QStringList& known) {
  while (QLayoutItem* item = picker.grid->takeAt(0)) {
    // Taking an item out of the layout frees neither the item nor its widget. The widget is
    // deleted once control is back in the event loop, and the item at once, as the layout no
    // longer owns it.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The pointers must go together with the widgets, or _ticked would read boxes that are about to
  // be deleted.
  picker.boxes.clear();
  // The first spelling met is kept and later ones that differ only in case are dropped. Selected
  // "Price" with known "Brand" and "PRICE" gives the two keys "Price" and "Brand".
  QStringList keys;
  for (const QString& k : selected)
    if (!contains_ci(keys, k)) keys << k;
  for (const QString& k : known)
    if (!contains_ci(keys, k)) keys << k;
  if (keys.isEmpty()) {
    picker.grid->addWidget(
        theme::hint(QStringLiteral("No item fields yet — import a data source or add one below.")), 0, 0);
    return;
  }
  const int n = static_cast<int>(keys.size());
  // Rounds n / 3 up, so that at most three columns are needed: 7 fields give (7 + 2) / 3 = 3 rows.
  // The empty case has returned already, so rows is at least 1 and can be divided by below.
  const int rows = (n + 2) / 3;
  Picker* p = &picker;
  for (int i = 0; i < n; ++i) {
    auto* box = new QCheckBox(keys[i]);
    // The tick is set before the signal is connected. The other way round, a mere rebuild would
    // count as a choice by the user and end the default header selection.
    box->setChecked(contains_ci(selected, keys[i]));
    connect(box, &QCheckBox::toggled, this, [this, p] { _picked(*p); });
    // Fills column by column: with 7 fields in 3 rows, fields 0 to 2 go into the first column, 3
    // to 5 into the second, and field 6 to the top of the third.
    picker.grid->addWidget(box, i % rows, i / rows);
    picker.boxes << box;
  }
  // Column 3 never holds a box and takes the spare width, so the three used columns stay packed to
  // the left.
  for (int col = 0; col < 4; ++col) picker.grid->setColumnStretch(col, col == 3 ? 1 : 0);
}

// The two pickers are told apart by address. The first change in the header picker ends its
// default state, and from then on _save stores its ticks, even when none are left.
void SettingsScreen::_picked(Picker& picker) {
  if (&picker == &header_) header_picked_ = true;
  _save();
}

void SettingsScreen::_add_field(Picker& picker) {
  const QString name = picker.add->text().trimmed();
  // The field is cleared before the blank check, so an entry of spaces only is wiped as well and
  // does not stay behind.
  picker.add->clear();
  if (name.isEmpty()) return;
  QStringList selection = _ticked(picker);
  // A name that is already ticked, in whatever case, is not added twice; the rebuild still runs
  // but gives the same ticks.
  if (!contains_ci(selection, name)) selection << name;
  _rebuild_picker(picker, selection, _known_keys());
  // The rebuild sets its ticks without signals, so the new field has to be recorded and saved
  // explicitly.
  _picked(picker);
}

// ---------------------------------------------------------------- backup

void SettingsScreen::_browse_backup() {
  guarded(this, "SettingsScreen._browse_backup", [&] {
    QFileDialog fd(this, QStringLiteral("Choose backup folder"), backup_path_->text());
    fd.setFileMode(QFileDialog::Directory);
    fd.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialogs::exec(&fd) != QDialog::Accepted) return;
    const QString dir = fd.selectedFiles().value(0);
    if (dir.isEmpty()) return;
    backup_path_->setText(QDir::toNativeSeparators(dir));
    // setText does not emit editingFinished, so without this call the chosen folder would appear
    // in the field but not be stored.
    _save();
  });
}

// Saves the form, then copies the data folder in a job and reports the outcome both in the status
// line and in a dialog. The job gets its own copy of the folder path, so editing the field
// meanwhile does not redirect a running backup.
void SettingsScreen::back_up_now() {
  if (jobs_.busy()) return;
  _save();  // a typed but unconfirmed path counts
  if (ctx_.settings.backup_path.empty()) {
    dialogs::information(this, QStringLiteral("App data backup"), QStringLiteral("Choose a backup folder first."));
    return;
  }
  backup_now_->setEnabled(false);
  backup_status_->setText(QStringLiteral("Backing up…"));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Copying the data folder can take a while: it runs as a job and the
  // window waits for it (closing would start a second backup).
  const std::string root = ctx_.settings.backup_path;
  jobs_.start<OkMessage>(
      "Backing up",
      [root](JobRunner::Job&) {
        return log_errors("SettingsScreen.back_up_now", [&] { return AppContext::backup_data_to(root); });
      },
      [this](JobResult<OkMessage> r) {
        QApplication::restoreOverrideCursor();
        backup_now_->setEnabled(true);
        // Starts as a failure, so only a result actually read from the job can report success.
        OkMessage result{false, std::string()};
        try {
          result = r.get();
        } catch (const std::exception& e) {
          // A thrown error is turned into the same pair as an ordinary refusal, so both end in the
          // warning below; an exception saying "disk full" reads "Backup failed: disk full".
          result = {false, std::string("Backup failed: ") + e.what()};
        }
        const QString message = qs(result.second);
        backup_status_->setText(message);
        if (result.first)
          dialogs::information(this, QStringLiteral("App data backup"), message);
        else
          dialogs::warning(this, QStringLiteral("App data backup"), message);
      });
}

// ---------------------------------------------------------------- shared catalog

void SettingsScreen::_store_shared_password() {
  const QString typed = shared_password_->text();
  if (typed.isEmpty()) return;
  guarded(this, "SettingsScreen._store_shared_password", [&] {
    ctx_.settings.shared.set_password(typed.toStdString());
    ctx_.settings.save();
  });
  // Runs whether or not storing succeeded, so the typed text does not linger in the box; the
  // placeholder then tells whether a password is held.
  shared_password_->clear();
  _show_password_state();
}

void SettingsScreen::_show_password_state() {
  // The stored password is never shown back, only whether there is one.
  shared_password_->setPlaceholderText(ctx_.settings.shared.password.empty()
                                           ? QStringLiteral("Not set")
                                           : QStringLiteral("(password saved — type to replace)"));
}

void SettingsScreen::_update_shared_status() {
  shared_status_->setText(qs(shared_status_text(last_shared_sync())));
}

// Runs either a connection test or a full sync, as both need the same preparation. The form and
// the password are stored first and the settings copied after that, so the job works with what was
// just typed and is not affected by later edits.
void SettingsScreen::_run_shared(bool sync) {
  if (jobs_.busy()) return;
  _save();  // typed but unconfirmed fields count
  _store_shared_password();
  // Both buttons are disabled whichever was clicked, because the two actions share the runner and
  // the status line.
  shared_test_->setEnabled(false);
  shared_sync_->setEnabled(false);
  shared_status_->setText(sync ? QStringLiteral("Syncing…") : QStringLiteral("Connecting…"));
  // The job talks to the server on a connection of its own; a server that
  // does not answer holds the job, not the window.
  const Settings settings = ctx_.settings;
  // Only the path is handed over, taken here in the GUI thread, so the job does not reach into the
  // context.
  const std::string db_path = ctx_.catalog_path().path;
  jobs_.start<std::string>(
      sync ? "Syncing the shared catalog" : "Testing the shared catalog",
      [settings, db_path, sync](JobRunner::Job&) -> std::string {
        if (sync) {
          const shared::SyncReport r = sync_shared(settings, db_path);
          // Read after the sync has returned, so the text describes this run and not the one
          // before.
          std::string text = shared_status_text(last_shared_sync());
          // Pulled changes count as received and pushed ones as sent. Pushing 2 items, 5 captures
          // and no deletions, with nothing pulled, gives "sent 7, received 0 change(s)".
          const int in = r.pulled.items + r.pulled.captures + r.pulled.deletions;
          const int out = r.pushed.items + r.pushed.captures + r.pushed.deletions;
          text += " · sent " + std::to_string(out) + ", received " + std::to_string(in) + " change(s)";
          if (!r.refused.empty()) text += " · " + std::to_string(r.refused.size()) + " refused (see the log)";
          return text;
        }
        // The wording follows the count: 1 gives "1 counter has synced so far", while 0 and 3 give
        // "0 counters have" and "3 counters have".
        const int counters = shared::test_server(shared::server_address(settings.shared));
        return "✓ Connected · " + std::to_string(counters) + (counters == 1 ? " counter has" : " counters have") +
               " synced so far";
      },
      [this](JobResult<std::string> r) {
        // The buttons come back before the result is read, so they are usable again after a
        // failure too, for instance to correct the server name and try once more.
        shared_test_->setEnabled(true);
        shared_sync_->setEnabled(true);
        try {
          shared_status_->setText(qs(r.get()));
        } catch (const std::exception& e) {
          // A failure goes to the log and the status line and opens no dialog, so the message
          // stays beside the fields that may need changing.
          debuglog::error(std::string("shared catalog: ") + e.what());
          shared_status_->setText(QStringLiteral("⚠ ") + qs(e.what()));
        }
      });
}

void SettingsScreen::test_shared() { _run_shared(false); }
void SettingsScreen::sync_shared_now() { _run_shared(true); }

}  // namespace velmo
