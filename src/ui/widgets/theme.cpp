/*
 * Keeps one bound colour theme for the process and builds the style sheets, palette and
 * ready-styled widgets from it. set_theme goes through bind, which refills the shared State:
 * colours first, then gradients, then the two sheets whose @KEY tokens are looked up in those
 * colours. build_qss adds the rules that need pictures, drawn in the bound colours into a
 * temporary folder. Widgets made here get their look from object names and properties matched by
 * the sheet, or from colours written in when they are built. The sizing helpers keep windows
 * inside the screen's work area.
 */
#include "ui/widgets/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/util/log.h"
#include "ui/widgets/desktop_scheme.h"

namespace velmo::theme {
namespace {

// One colour key with its value in each theme. Values are "#rrggbb", or "rgba(r,g,b,a)" with alpha
// from 0 to 255, the two forms that qcolor reads.
struct Row {
  const char* key;
  const char* light;
  const char* dark;
};

// One table for both palettes, so their keys cannot drift apart.
const Row ROWS[] = {
    {"BRAND", "#4f46e5", "#6366f1"},
    {"BRAND_D", "#4338ca", "#a5b4fc"},
    {"CYAN", "#06b6d4", "#22d3ee"},
    {"AMBER", "#f59e0b", "#fbbf24"},
    {"OK", "#10b981", "#34d399"},
    {"BAD", "#ef4444", "#f87171"},
    {"BAD_D", "#b91c1c", "#fca5a5"},
    {"SURFACE", "#ffffff", "#1a1d27"},
    {"INPUT_BG", "#ffffff", "#111420"},
    {"SURFACE_ALT", "#fbfcfe", "#171a23"},
    {"TILE", "#eef2f8", "#232735"},
    {"SUNKEN", "#f0f2f5", "#14161e"},
    {"SUNKEN_TILE", "#e9ecf1", "#1b1f2a"},
    {"PAGE", "#f5f7fb", "#12141c"},
    {"WINDOW", "#f5f7fb", "#12141c"},
    {"INK", "#1f2733", "#e6e9f0"},
    {"INK_SOFT", "#3a4453", "#c9cfdb"},
    {"CAPTION", "#48515f", "#aab3c4"},
    {"MUTED", "#6b7686", "#8b95a8"},
    {"TABLE_HEAD", "#4a5361", "#aab3c4"},
    {"LINE", "#e4e8f0", "#2a2f3d"},
    {"LINE_SOFT", "#dfe4ee", "#262b38"},
    {"LINE_DASH", "#e6ebf2", "#262b38"},
    {"BORDER_INPUT", "#b4bdd0", "#4d566e"},
    {"BORDER_BTN", "#b9c0e8", "#4a4f6b"},
    {"BORDER_TILE_HOVER", "#c3cde0", "#4a5168"},
    {"GRID_LINE", "#eef1f7", "#262b38"},
    {"BTN_DANGER_BORDER", "#f0b8b8", "#5c2e2e"},
    {"BTN_DANGER_TINT", "#fef2f2", "#2a1c1e"},
    {"TINT", "#eef2ff", "#262a45"},
    {"TINT_STRONG", "#e2e8ff", "#313765"},
    {"MENU_SEL_BG", "#e2e8ff", "#3b3f7d"},
    {"MENU_SEL_TEXT", "#312e81", "#ffffff"},
    {"ZEBRA_ROW", "#e7ecfb", "#272e4c"},
    {"TABLE_HEAD_BG", "#eef1f8", "#1f2331"},
    {"BAR_TRACK", "#e3e8f0", "#2a2f3d"},
    {"DIS_TEXT", "#9aa4b2", "#5c6478"},
    {"DIS_BTN_TEXT", "#a9b0bf", "#5c6478"},
    {"DIS_BG", "#f2f4f7", "#1c1f29"},
    {"DIS_BTN_BG", "#f4f5f9", "#1c1f29"},
    {"DIS_BORDER", "#dfe2ec", "#2a2f3d"},
    {"DIS_PRIMARY_BG", "#b9b6d6", "#3a3557"},
    {"CHIP_OK_BG", "#d1fae5", "#123528"},
    {"CHIP_OK_TEXT", "#047857", "#34d399"},
    {"CHIP_BAD_BG", "#fee2e2", "#3a1c1c"},
    {"CHIP_WARN_BG", "#fef3c7", "#3a2c0a"},
    {"CHIP_NEUTRAL_TEXT", "#59677d", "#aab3c4"},
    {"CHIP_SOFT_OK_BG", "#e3f6ea", "#123528"},
    {"CHIP_SOFT_BAD_BG", "#f7e9e9", "#341d1d"},
    {"ON_TINT_OK", "#1f9d55", "#34d399"},
    {"ON_TINT_BAD", "#d64545", "#f87171"},
    {"ON_TINT_WARN", "#b45309", "#fbbf24"},
    {"ON_TINT_BUSY", "#4a5568", "#aab3c4"},
    {"ROW_HIT_BG", "#eaf7ef", "#123528"},
    {"ROW_HIT_BORDER", "#bfe6cd", "#1e5c42"},
    {"ROW_MISS_BG", "#fdf1f1", "#341d1d"},
    {"ROW_MISS_BORDER", "#f2d0d0", "#5c2e2e"},
    {"ROW_BUSY_BG", "#eef2f8", "#1f2331"},
    {"ROW_BUSY_BORDER", "#e1e8f2", "#2f3547"},
    {"BANNER_BG", "#fff7ec", "#2b2113"},
    {"BANNER_BORDER", "#f3ddb8", "#4d3a1a"},
    {"BANNER_TEXT", "#8a5a12", "#e5b567"},
    {"SCROLL", "#c3cad9", "#525c78"},
    {"SCROLL_HOVER", "#a9b2c6", "#6a7696"},
    {"TOOLTIP_BG", "#1a1526", "#39304d"},
    {"SPIN_BTN_BG", "#f6f8fc", "#232735"},
    {"SHADOW", "rgba(60,40,120,42)", "rgba(0,0,0,110)"},
};

// Everything that depends on the bound theme. bind rewrites it as a whole, so the finished sheets
// in nav and app match the colours they were filled from.
struct State {
  QString current;
  QMap<QString, QString> colors;  // bound palette plus brand constants
  QMap<QString, QString> accents;
  QString grad, grad_hover, nav, app;
};

// A local static is built on first use. That matters here because bind already runs while the
// program's globals are being initialised.
State& state() {
  static State s;
  return s;
}

// Keeps the order of ROWS, so the light and dark palettes list the same keys in the same places.
Palette make_palette(bool dark) {
  Palette p;
  for (const Row& r : ROWS) p.emplace_back(QString::fromLatin1(r.key), QString::fromLatin1(dark ? r.dark : r.light));
  return p;
}

// Runs from left to right, since only x changes between the two end points; the middle colour sits
// slightly past halfway.
QString gradient(const char* a, const char* b, const char* c) {
  return QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 %1, stop:0.55 %2, stop:1 %3)")
      .arg(QLatin1String(a), QLatin1String(b), QLatin1String(c));
}

// Replaces every @KEY token by the colour of the bound palette (@GRAD and
// @GRAD_HOVER by the gradients); an unknown key is a programming error.
QString fill(const QString& tmpl) {
  // The match is greedy, so @BRAND_D is read as one key and not as @BRAND followed by "_D".
  // Lower-case text after an @ is left alone.
  static const QRegularExpression token(QStringLiteral("@([A-Z][A-Z0-9_]*)"));
  QString out;
  // Room for a quarter more than the template, to save regrowing while tokens give way to longer
  // values such as the gradients.
  out.reserve(tmpl.size() + tmpl.size() / 4);
  qsizetype pos = 0;
  auto it = token.globalMatch(tmpl);
  while (it.hasNext()) {
    auto m = it.next();
    // pos is the end of the previous token, so this copies the plain text between two tokens
    // unchanged.
    out += QStringView(tmpl).mid(pos, m.capturedStart() - pos);
    const QString key = m.captured(1);
    if (key == QLatin1String("GRAD"))
      out += state().grad;
    else if (key == QLatin1String("GRAD_HOVER"))
      out += state().grad_hover;
    else
      out += color(key);
    pos = m.capturedEnd();
  }
  // The text after the last token, or the whole template when it holds none.
  out += QStringView(tmpl).mid(pos);
  return out;
}

// The rules apply only below a QFrame named "topbar", and the logo and user menu need their own
// object names too. Renaming a widget drops its style without any error.
const char* const NAV_TMPL = R"QSS(
QFrame#topbar{background:@GRAD;border:none;}
QFrame#topbar QPushButton, QFrame#topbar QToolButton{border:none;background:transparent;color:@ON_BRAND_SOFT;font-size:13px;font-weight:600;padding:9px 14px;border-radius:9px;}
QFrame#topbar QPushButton:hover, QFrame#topbar QToolButton:hover{background:rgba(255,255,255,46);}
QFrame#topbar QPushButton:checked{background:@ON_BRAND;color:@BRAND_ON_LIGHT;}
QFrame#topbar QPushButton#logo, QFrame#topbar QPushButton#logo:disabled, QFrame#topbar QPushButton#logo:hover{color:@ON_BRAND;font-weight:800;font-size:15px;padding:0 12px;background:transparent;letter-spacing:0.3px;}
QFrame#topbar QPushButton#usermenu, QFrame#topbar QToolButton#usermenu{color:@ON_BRAND;font-size:18px;padding:6px 10px;min-width:18px;}
QFrame#topbar QLabel{color:@ON_BRAND;background:transparent;}
)QSS";

// Type selectors write a namespace's "::" as "--", which is why the screens are listed both with
// and without velmo. Properties such as chip, accent, danger and sm choose variants, and their
// text has to match exactly. Among equally specific rules the later one wins, so moving a rule can
// change the look.
const char* const APP_TMPL = R"QSS(
QMainWindow, QDialog{background:@WINDOW;}
DataSourceScreen, TrainingScreen, ScanningScreen, SettingsScreen,
velmo--DataSourceScreen, velmo--TrainingScreen, velmo--ScanningScreen, velmo--SettingsScreen{background:@PAGE;}
QLabel{background:transparent;color:@INK;}
QLabel#pageTitle{font-size:22px;font-weight:800;color:@INK;}
QLabel#pageSub{font-size:13.5px;color:@MUTED;}
QLabel#fieldCap{font-size:13px;font-weight:700;color:@CAPTION;}
QLabel#grpTitle{font-size:14px;font-weight:700;color:@BRAND_D;}
QFrame#card{background:@SURFACE;border:1px solid @LINE;border-radius:12px;border-top:3px solid @BRAND;}
QFrame#card[accent="violet"]{border-top:3px solid @VIOLET;}
QFrame#card[accent="cyan"]{border-top:3px solid @CYAN;}
QFrame#card[accent="amber"]{border-top:3px solid @AMBER;}
QFrame#card[accent="pink"]{border-top:3px solid @PINK;}
QFrame#card[accent="ok"]{border-top:3px solid @OK;}
QRadioButton#radioCard{border:1.5px solid @LINE;border-radius:9px;background:@SURFACE;color:@INK;}
QRadioButton#radioCard:hover{border-color:@BORDER_BTN;}
QRadioButton#radioCard:checked{border-color:@BRAND;background:@TINT;}
QRadioButton#radioCard::indicator{width:0px;height:0px;}
QLabel#rcTitle{font-weight:700;font-size:13.5px;color:@INK_SOFT;}
QLabel#rcSub{font-weight:500;font-size:11px;color:@MUTED;}
QPushButton#delRow, QToolButton#delRow{color:@BAD;border:none;background:transparent;font-size:15px;font-weight:700;padding:0px;}
QPushButton#delRow:hover, QToolButton#delRow:hover{color:@BAD_D;}
QPushButton#editRow, QToolButton#editRow{border:none;background:transparent;padding:0px;}
QFrame#fieldsBox{border:1.4px solid @BORDER_INPUT;border-radius:8px;background:@INPUT_BG;}
QFrame#fieldsBox:hover{border-color:@BORDER_BTN;}
QFrame#fieldsBox[focus="true"]{border:1.4px solid @BRAND;}
QFrame#fieldsBox QLineEdit{border:none;background:transparent;padding:3px 3px 3px 0px;}
QLabel[chip="muted"], QLabel[chip="ok"], QLabel[chip="bad"], QLabel[chip="warn"], QLabel[chip="neutral"]{border-radius:11px;padding:3px 10px;font-size:11px;font-weight:700;}
QLabel[chip="muted"]{background:@TINT;color:@BRAND_D;}
QLabel[chip="ok"]{background:@CHIP_OK_BG;color:@CHIP_OK_TEXT;}
QLabel[chip="bad"]{background:@CHIP_BAD_BG;color:@BAD_D;}
QLabel[chip="warn"]{background:@CHIP_WARN_BG;color:@ON_TINT_WARN;}
QLabel[chip="neutral"]{background:@TILE;color:@CHIP_NEUTRAL_TEXT;}
QLabel#hint{color:@MUTED;}
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTextEdit, QPlainTextEdit{border:1.4px solid @BORDER_INPUT;border-radius:8px;padding:6px 9px;background:@INPUT_BG;color:@INK;selection-background-color:@BRAND;selection-color:@ON_BRAND;}
QLineEdit:hover, QComboBox:hover, QSpinBox:hover, QDoubleSpinBox:hover, QTextEdit:hover, QPlainTextEdit:hover{border-color:@BORDER_BTN;}
QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTextEdit:focus, QPlainTextEdit:focus{border:1.4px solid @BRAND;}
QLineEdit:disabled{background:@DIS_BG;color:@DIS_TEXT;}
QComboBox QAbstractItemView{border:1px solid @BORDER_INPUT;background:@SURFACE;color:@INK;outline:none;selection-background-color:@TINT;selection-color:@INK;}
QPushButton{background:@SURFACE;color:@BRAND_D;border:1.4px solid @BORDER_BTN;border-radius:9px;padding:8px 16px;font-weight:600;}
QPushButton:hover{background:@TINT;border-color:@BRAND;}
QPushButton:pressed{background:@TINT_STRONG;border-color:@BRAND;}
QPushButton:disabled{color:@DIS_BTN_TEXT;background:@DIS_BTN_BG;border-color:@DIS_BORDER;}
QPushButton[flat="true"]{background:transparent;border:none;}
QPushButton[flat="true"]:hover{background:rgba(80,60,200,20);}
QPushButton[danger="true"]{color:@BAD;border-color:@BTN_DANGER_BORDER;}
QPushButton[danger="true"]:hover{background:@BTN_DANGER_TINT;border-color:@BAD;color:@BAD_D;}
QPushButton[danger="true"]:pressed{background:@BTN_DANGER_TINT;border-color:@BAD_D;}
QPushButton[danger="true"]:disabled{color:@DIS_BTN_TEXT;background:@DIS_BTN_BG;border-color:@DIS_BORDER;}
QPushButton[sm="true"]{padding:7px 12px;font-size:12.5px;}
QPushButton#primaryBtn{color:@ON_BRAND;border:none;padding:9px 18px;background:@GRAD;}
QPushButton#primaryBtn:hover{background:@GRAD_HOVER;}
QPushButton#primaryBtn:disabled{color:@ON_BRAND_DIM;background:@DIS_PRIMARY_BG;}
QCheckBox, QRadioButton{spacing:9px;color:@INK;}
QCheckBox::indicator, QRadioButton::indicator{width:18px;height:18px;}
QRadioButton#radioCard::indicator{width:0px;height:0px;}
QGroupBox, QTabBar, QTabWidget{color:@INK;}
QFrame#checkRow{border:none;border-bottom:1px solid @LINE_SOFT;}
QFrame#checkRow[last="true"]{border:none;}
QLabel#chkTitle{font-weight:600;font-size:13.5px;color:@INK;}
QLabel#chkSub{color:@MUTED;font-size:12px;}
QLabel#banner{background:@BANNER_BG;border:1px solid @BANNER_BORDER;color:@BANNER_TEXT;border-radius:8px;padding:10px 12px;font-size:12.5px;}
QListView, QListWidget{border:1px solid @LINE;border-radius:8px;background:@SURFACE;color:@INK;}
QListView::item{padding:4px;}
QListView::item:selected{background:@TINT;color:@INK;}
QListWidget#resultList{border:none;background:transparent;}
QListWidget#resultList::item{background:transparent;border:none;padding:0px;}
QListWidget#resultList::item:selected{background:transparent;}
QFrame#candRow{background:@SURFACE;border:1px solid @LINE;border-radius:7px;}
QFrame#candRow[recent="true"]{background:transparent;border:none;}
QLabel#recentLink, QPushButton#recentLink{color:@MUTED;font-size:12px;font-weight:600;background:transparent;border:none;padding:0px;}
QLabel#recentLink:hover, QPushButton#recentLink:hover{color:@BRAND;}
QFrame#candBar{background:@BAR_TRACK;border-radius:3px;}
QFrame#candFill{background:@BRAND;border-radius:3px;}
QListWidget#thumbGrid{border:none;background:transparent;}
QListWidget#thumbGrid::item{border:1px solid @LINE;border-radius:8px;background:@TILE;padding:0px;color:@INK;}
QListWidget#thumbGrid::item:hover{border:1px solid @BORDER_TILE_HOVER;}
QListWidget#thumbGrid::item:selected{border:2px solid @BRAND;background:@TILE;}
QTableView, QTableWidget{border:1px solid @LINE;border-radius:8px;background:@SURFACE;color:@INK;gridline-color:@GRID_LINE;}
QHeaderView{background:transparent;border:none;}
QHeaderView::section{background:@TABLE_HEAD_BG;color:@TABLE_HEAD;border:none;padding:6px;font-weight:600;}
QTableCornerButton::section{background:@TABLE_HEAD_BG;border:none;}
QTableView::item:selected{background:@TINT_STRONG;color:@INK;}
QTableView#usersTable::item{padding:4px 10px;}
QTableView#apiParams, QTableWidget#apiParams{border:none;background:transparent;}
QTableView#apiParams QHeaderView, QTableWidget#apiParams QHeaderView{background:transparent;border:none;border-bottom:1px solid @LINE;}
QTableView#apiParams QHeaderView::section, QTableWidget#apiParams QHeaderView::section{background:transparent;color:@MUTED;font-size:10.5px;font-weight:600;padding:4px 6px;}
QTableView#apiParams::item, QTableWidget#apiParams::item{padding:3px 11px;}
QTableView#apiParams::item:selected, QTableWidget#apiParams::item:selected{background:@SURFACE;color:@INK;}
QTableView#apiParams QLineEdit, QTableWidget#apiParams QLineEdit{padding:2px 6px;}
QToolTip{background:@TOOLTIP_BG;color:@ON_BRAND;border:none;padding:6px 8px;border-radius:6px;}
QMenu{background:@SURFACE;color:@INK;border:1px solid @LINE;border-radius:8px;padding:4px;}
QMenu::item{padding:6px 18px;border-radius:6px;color:@INK;}
QMenu::item:selected{background:@MENU_SEL_BG;color:@MENU_SEL_TEXT;}
QMenu::item:disabled, QMenu::item:disabled:selected{color:@DIS_TEXT;background:transparent;}
QMenu::separator{height:1px;background:@LINE;margin:4px 6px;}
QScrollBar:vertical{background:transparent;width:12px;margin:0px;border:none;}
QScrollBar:horizontal{background:transparent;height:12px;margin:0px;border:none;}
QScrollBar::handle:vertical{background:@SCROLL;border-radius:4px;min-height:24px;margin:0px 2px;}
QScrollBar::handle:horizontal{background:@SCROLL;border-radius:4px;min-width:24px;margin:2px 0px;}
QScrollBar::handle:hover{background:@SCROLL_HOVER;}
QScrollBar::add-line, QScrollBar::sub-line{width:0px;height:0px;border:none;background:none;}
QScrollBar::add-page, QScrollBar::sub-page{background:transparent;}
)QSS";

// @@IMG1 stands for a picture's path and is replaced by with_images before the colour tokens are.
// The block is kept apart from APP_TMPL because it is of use only when that picture could be
// written.
const char* const COMBO_TMPL = R"QSS(
QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:center right;width:26px;border:none;}
QComboBox::down-arrow{image:url(@@IMG1);width:14px;height:14px;}
QComboBox::down-arrow:on{top:1px;}
)QSS";

// @@IMG1 is the up arrow and @@IMG2 the down arrow. The right padding of 22px keeps the number
// clear of the 20px wide buttons.
const char* const SPIN_TMPL = R"QSS(
QSpinBox, QDoubleSpinBox{padding-right:22px;}
QSpinBox::up-button, QDoubleSpinBox::up-button{subcontrol-origin:border;subcontrol-position:top right;width:20px;border:none;border-left:1px solid @LINE;background:@SPIN_BTN_BG;border-top-right-radius:8px;}
QSpinBox::down-button, QDoubleSpinBox::down-button{subcontrol-origin:border;subcontrol-position:bottom right;width:20px;border:none;border-left:1px solid @LINE;background:@SPIN_BTN_BG;border-bottom-right-radius:8px;}
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::down-button:hover{background:@TINT;}
QSpinBox::up-button:pressed, QDoubleSpinBox::up-button:pressed, QSpinBox::down-button:pressed, QDoubleSpinBox::down-button:pressed{background:@TINT_STRONG;}
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow{image:url(@@IMG1);width:12px;height:12px;}
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow{image:url(@@IMG2);width:12px;height:12px;}
)QSS";

// The order counts: the disabled rule comes last, so a box that is both checked and disabled takes
// the grey background instead of the brand colour.
const char* const CHECK_TMPL = R"QSS(
QCheckBox::indicator{width:18px;height:18px;border:1.6px solid @BORDER_INPUT;border-radius:5px;background:@SURFACE;}
QCheckBox::indicator:hover{border-color:@BRAND;}
QCheckBox::indicator:checked{background:@BRAND;border-color:@BRAND;image:url(@@IMG1);}
QCheckBox::indicator:checked:hover{background:@BRAND_D;border-color:@BRAND_D;}
QCheckBox::indicator:disabled{background:@DIS_BG;border-color:@DIS_BORDER;}
)QSS";

// Pictures go in before fill runs. In "@@IMG1" fill would take "@IMG1" as a colour token, and
// color would throw because there is no such key.
QString with_images(const char* tmpl, const QString& img1, const QString& img2 = QString()) {
  QString t = QString::fromLatin1(tmpl);
  t.replace(QLatin1String("@@IMG1"), img1);
  t.replace(QLatin1String("@@IMG2"), img2);
  return fill(t);
}

// The run's image folder. A fixed name in the shared temporary folder could be
// planted by another user (a symlink there turns our write into one on a file
// of their choosing) and would outlive the run; this one is made fresh under
// an unguessable name, owner-only, and goes when the application ends.
std::unique_ptr<QTemporaryDir>& images_dir() {
  static std::unique_ptr<QTemporaryDir> dir;  // the fallback when no application ever ends
  return dir;
}

// Ties the folder's removal to the end of the application object instead of the end of the
// process. The flag keeps repeated calls from adding a second routine for the same application.
void hook_images_dir_removal() {
  static bool hooked = false;
  if (hooked) return;
  // Post routines are spent when the application ends; a later one hooks again.
  hooked = true;
  qAddPostRoutine([] {
    // Cleared so that a second application in the same process, as in a test run, registers its
    // own removal when it makes a folder.
    hooked = false;
    images_dir().reset();
  });
}

// Draws a small transparent antialiased polyline into the run's image folder;
// empty text when that fails.
QString draw_png(const QString& name, int side, const QVector<QPointF>& pts, const QString& color_key, double pen) {
  // Points are in pixels of this square, with y growing downwards. Premultiplied alpha is the
  // format QPainter blends fastest.
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The inner block ends the painter before save_image reads the picture; an active painter may
    // still hold unfinished drawing.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The colour comes from the bound theme, so a picture drawn before set_theme keeps the earlier
    // theme's colour.
    QPen qpen(qcolor(color_key), pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(qpen);
    p.drawPolyline(pts.data(), static_cast<int>(pts.size()));
  }
  return save_image(name, img);
}

// Any name but "dark" gets the light colours, yet is stored as given; set_theme therefore reduces
// it to one of the two names first. The first call comes during static initialisation, so this may
// rely only on constants such as ROWS and the templates, and on statics local to a function.
void bind(const QString& name) {
  State& s = state();
  s.current = name;
  s.colors.clear();
  for (const auto& [k, v] : make_palette(name == QLatin1String("dark"))) s.colors.insert(k, v);
  // These colours are the same in both themes. They go in after the palette, so a key present in
  // both would take the value given here.
  const std::pair<const char*, const char*> brand[] = {
      {"BRAND_GRAD_0", BRAND_GRAD_0}, {"VIOLET", VIOLET},         {"PINK", PINK},
      {"BRAND_L", BRAND_L},           {"VIOLET_L", VIOLET_L},     {"PINK_L", PINK_L},
      {"ON_BRAND", ON_BRAND},         {"ON_BRAND_SOFT", ON_BRAND_SOFT}, {"ON_BRAND_DIM", ON_BRAND_DIM},
      {"BRAND_ON_LIGHT", BRAND_ON_LIGHT}, {"VIDEO_BG", VIDEO_BG}, {"VIDEO_PLACEHOLDER", VIDEO_PLACEHOLDER}};
  for (const auto& [k, v] : brand) s.colors.insert(QString::fromLatin1(k), QString::fromLatin1(v));
  // The names a card may use as its accent. Apart from "brand", which is the plain card rule, each
  // has its own QFrame#card[accent=...] rule in APP_TMPL; a new one needs both entries.
  s.accents = {{"brand", s.colors.value("BRAND")}, {"violet", VIOLET},          {"cyan", s.colors.value("CYAN")},
               {"amber", s.colors.value("AMBER")}, {"pink", PINK},              {"ok", s.colors.value("OK")}};
  s.grad = gradient(BRAND_GRAD_0, VIOLET, PINK);
  s.grad_hover = gradient(BRAND_L, VIOLET_L, PINK_L);
  // Comes last because fill reads s.colors, s.grad and s.grad_hover through state(). Run earlier,
  // it would throw on missing keys or insert the previous theme's gradients.
  s.nav = fill(QString::fromLatin1(NAV_TMPL));
  s.app = fill(QString::fromLatin1(APP_TMPL));
}

// The light palette is bound at load so the kit works before settings are read.
const bool BOUND_AT_LOAD = (bind(QStringLiteral("light")), true);

// Falls back to the primary screen for a null widget or one without a screen. The result may still
// be null when no screen is attached, so callers check it.
QScreen* screen_of(QWidget* w) {
  QScreen* s = w ? w->screen() : nullptr;
  if (!s) s = QGuiApplication::primaryScreen();
  return s;
}

}  // namespace

// Built from the table on the first call and independent of the bound theme, so both palettes can
// be read side by side without switching.
const Palette& LIGHT() {
  static const Palette p = make_palette(false);
  return p;
}
const Palette& DARK() {
  static const Palette p = make_palette(true);
  return p;
}

// Returns the name that was bound, so "dark" stays and anything else comes back as "light". Only
// the shared state changes: the application has to be given build_qss and qpalette again, and
// widgets with colours in their own sheets have to be rebuilt.
QString set_theme(const QString& name) {
  return log_errors("theme.set_theme", [&] {
    const QString n = name == QLatin1String("dark") ? QStringLiteral("dark") : QStringLiteral("light");
    bind(n);
    return n;
  });
}

// "light" and "dark" pass straight through; any other text, including an empty one, means follow
// the system. The result is one of those two names and can go to set_theme as it is.
QString resolve(const QString& preference) {
  if (preference == QLatin1String("light") || preference == QLatin1String("dark")) return preference;
  // The cast also fails for a plain QCoreApplication. Style hints and the palette need a GUI
  // application, so without one the answer is light.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return QStringLiteral("light");
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  const QStyleHints* hints = QGuiApplication::styleHints();
  // Unknown is not taken as light; the search goes on with system_scheme.
  if (hints && hints->colorScheme() != Qt::ColorScheme::Unknown)
    return hints->colorScheme() == Qt::ColorScheme::Dark ? QStringLiteral("dark") : QStringLiteral("light");
#endif
  if (const QString asked = system_scheme(); !asked.isEmpty()) return asked;
  // Last resort: the platform palette. Light text on a darker window means
  // the system runs dark.
  const QPalette p = QGuiApplication::palette();
  // Text of lightness 230 on a window of 30 gives dark. Equal values give light.
  const bool dark = p.color(QPalette::WindowText).lightness() > p.color(QPalette::Window).lightness();
  return dark ? QStringLiteral("dark") : QStringLiteral("light");
}

const QString& current() {
  (void)BOUND_AT_LOAD;
  // A reference into the shared state: its text changes with the next set_theme, so copy it to
  // compare before and after.
  return state().current;
}

// Throws on an unknown key instead of returning empty text, so a misspelt token cannot quietly
// spoil a rule. As the light theme is bound at load, a bad key in NAV_TMPL or APP_TMPL ends the
// program at start-up.
QString color(const QString& key) {
  auto it = state().colors.constFind(key);
  if (it == state().colors.constEnd()) throw std::out_of_range("unknown theme colour: " + key.toStdString());
  return it.value();
}

// QColor does not read the "rgba(...)" form of style sheets, so it is taken apart here.
// "rgba(60,40,120,42)" has 18 characters; mid(5, 12) leaves "60,40,120,42", and the four parts
// become red, green, blue and alpha.
QColor qcolor(const QString& key) {
  const QString v = color(key);
  if (v.startsWith(QLatin1String("rgba("))) {
    const auto parts = v.mid(5, v.size() - 6).split(',');
    if (parts.size() == 4)
      return QColor(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(), parts[2].trimmed().toInt(),
                    parts[3].trimmed().toInt());
  }
  return QColor(v);
}

// This and the four getters below return references to live state. The next set_theme replaces
// what they refer to, so keep a copy where the old value is still needed.
const QMap<QString, QString>& card_accents() { return state().accents; }
const QString& brand_gradient() { return state().grad; }
const QString& brand_gradient_hover() { return state().grad_hover; }
const QString& NAV_QSS() { return state().nav; }
const QString& APP_QSS() { return state().app; }

QString image_folder() {
  // The folder is made on first need. Empty text means it could not be made; nothing is stored
  // then, so the next call tries again.
  std::unique_ptr<QTemporaryDir>& dir = images_dir();
  // Made again when something (a temp cleaner) took it meanwhile.
  if (dir && !QFileInfo(dir->path()).isDir()) dir.reset();
  if (!dir) {
    const QString temp = QDir::tempPath();
    if (temp.isEmpty()) return QString();  // else the template would land in the working folder
    // QTemporaryDir replaces the six X characters with random ones and creates the folder at once.
    auto made = std::make_unique<QTemporaryDir>(QDir(temp).filePath(QStringLiteral("velmoidenta-XXXXXX")));
    if (!made->isValid()) return QString();
    dir = std::move(made);
    // Registered only after a folder exists, so an application that draws no pictures has nothing
    // to remove.
    hook_images_dir_removal();
  }
  // The path ends up inside url(...) in a style sheet, where a backslash would start an escape.
  return QDir::fromNativeSeparators(dir->path());
}

// Saving under a name used before overwrites that picture. Callers must handle empty text, which
// stands for a missing folder as well as a failed write.
QString save_image(const QString& name, const QImage& image) {
  const QString folder = image_folder();
  if (folder.isEmpty()) return QString();
  const QString path = folder + QLatin1Char('/') + name;
  if (!image.save(path, "PNG")) return QString();
  return path;
}

// The theme is part of the name because MUTED differs between the two, and one shared file would
// be overwritten on a switch. The picture is 28 pixels wide but shown at 14, so the 2.4 pen
// appears about 1.2 pixels thick and stays crisp on dense screens.
QString _chevron_png() {
  return draw_png(QStringLiteral("velmoidenta_chevron_%1.png").arg(current()), 28,
                  {QPointF(9, 11), QPointF(14, 17), QPointF(19, 11)}, QStringLiteral("MUTED"), 2.4);
}

// With y growing downwards, a middle point at 8 between ends at 12 points up; the down arrow swaps
// the two heights. Drawn at 20 pixels and shown at 12, the 2.0 pen comes out at 1.2, like the
// combo box's chevron.
QString _spin_arrow_png(bool up) {
  if (up)
    return draw_png(QStringLiteral("velmoidenta_spin_up_%1.png").arg(current()), 20,
                    {QPointF(6, 12), QPointF(10, 8), QPointF(14, 12)}, QStringLiteral("MUTED"), 2.0);
  return draw_png(QStringLiteral("velmoidenta_spin_down_%1.png").arg(current()), 20,
                  {QPointF(6, 8), QPointF(10, 12), QPointF(14, 8)}, QStringLiteral("MUTED"), 2.0);
}

// One file serves both themes, because ON_BRAND is a brand constant that bind sets to the same
// value each time.
QString _check_png() {
  return draw_png(QStringLiteral("velmoidenta_check.png"), 18, {QPointF(4, 9), QPointF(8, 13), QPointF(14, 5)},
                  QStringLiteral("ON_BRAND"), 2.3);
}

// Starts from the finished sheet and appends the picture rules, so that they win over equally
// specific ones before them. A picture that could not be written costs only its own block; the
// rest of the sheet still applies.
QString build_qss() {
  return log_errors("theme.build_qss", [&] {
    QString qss = APP_QSS();
    const QString chevron = _chevron_png();
    if (!chevron.isEmpty()) qss += with_images(COMBO_TMPL, chevron);
    const QString up = _spin_arrow_png(true), down = _spin_arrow_png(false);
    // The block names both arrows, so it is added only when both were saved.
    if (!up.isEmpty() && !down.isEmpty()) qss += with_images(SPIN_TMPL, up, down);
    const QString tick = _check_png();
    if (!tick.isEmpty()) qss += with_images(CHECK_TMPL, tick);
    return qss;
  });
}

// Covers what is painted from palette roles instead of the style sheet. Roles not set here keep
// their default values.
QPalette qpalette() {
  QPalette p;
  // Without a colour group, setColor writes the role for the active, inactive and disabled states
  // alike.
  const auto set = [&p](QPalette::ColorRole role, const char* key) {
    p.setColor(role, qcolor(QString::fromLatin1(key)));
  };
  set(QPalette::Window, "WINDOW");
  set(QPalette::WindowText, "INK");
  set(QPalette::Base, "INPUT_BG");
  set(QPalette::AlternateBase, "ZEBRA_ROW");
  set(QPalette::Text, "INK");
  set(QPalette::Button, "SURFACE");
  set(QPalette::ButtonText, "INK");
  set(QPalette::BrightText, "ON_BRAND");
  set(QPalette::Highlight, "BRAND");
  set(QPalette::HighlightedText, "ON_BRAND");
  set(QPalette::ToolTipBase, "TOOLTIP_BG");
  set(QPalette::ToolTipText, "ON_BRAND");
  set(QPalette::PlaceholderText, "MUTED");
  set(QPalette::Link, "BRAND_D");
  // Has to follow the calls above, which also wrote the disabled state and would undo these greys.
  p.setColor(QPalette::Disabled, QPalette::Text, qcolor("DIS_TEXT"));
  p.setColor(QPalette::Disabled, QPalette::WindowText, qcolor("DIS_TEXT"));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, qcolor("DIS_BTN_TEXT"));
  return p;
}

// ---------------------------------------------------------------- sizing

ScrollBody scroll_body(QMargins margins, int spacing) {
  // Nothing here gets a parent, so the caller owns the scroll area and must place it. The area
  // then owns the content, and the content owns the layout, which the caller fills.
  auto* scroll = new QScrollArea;
  // Lets the content follow the width of the view, so wrapped labels reflow instead of forcing a
  // horizontal bar.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("scrollBody"));
  // The selector names this one widget; a bare background rule would spread to its children. The
  // colour is written in now, so a later theme change does not reach it.
  content->setStyleSheet(QStringLiteral("QWidget#scrollBody{background:%1;}").arg(color("WINDOW")));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  // Called after the layout is set: QScrollArea does not show a widget whose layout is added
  // later.
  scroll->setWidget(content);
  return {scroll, content, layout};
}

void _center_on_parent(QWidget* window) {
  if (!window) return;
  QRect ref;
  // The parent may be a widget deep inside a window, so its top-level window is the one to centre
  // on. If that is hidden, the screen's work area takes its place.
  QWidget* parent = window->parentWidget() ? window->parentWidget()->window() : nullptr;
  if (parent && parent->isVisible()) {
    ref = parent->frameGeometry();
  } else {
    QScreen* s = screen_of(window);
    if (!s) return;
    ref = s->availableGeometry();
  }
  // move places the outer frame, not the inner area, so the centring is done with the frame
  // rectangle. Using geometry() would leave the window off by its title bar.
  QRect frame = window->frameGeometry();
  frame.moveCenter(ref.center());
  window->move(frame.topLeft());
}

// Shrinks the window where needed and then shifts it by the least distance that brings it inside.
// It does not enlarge a window, and does nothing without a window or a screen.
void place_in_work_area(QWidget* window, QSize minimum) {
  log_errors("theme.place_in_work_area", [&] {
    if (!window) return;
    QScreen* s = screen_of(window);
    if (!s) return;
    const QRect work = s->availableGeometry();
    const QRect frame = window->frameGeometry();
    // The room taken by the title bar and borders. It is 0 until the window system has added a
    // frame, which is why fit_dialog runs this again a little later.
    const int dw = std::max(0, frame.width() - window->width());
    const int dh = std::max(0, frame.height() - window->height());
    // The given minimum outranks the screen. With a work area of 1920x1040 and a frame of 16x39,
    // the largest inner size is 1904x1001, unless the minimum is larger.
    const int max_w = std::max(minimum.width(), work.width() - dw);
    const int max_h = std::max(minimum.height(), work.height() - dh);
    if (window->width() > max_w || window->height() > max_h)
      window->resize(std::min(window->width(), max_w), std::min(window->height(), max_h));
    const int fw = window->width() + dw, fh = window->height() + dh;
    // right() is the last pixel inside the area, hence the + 1. For an area from 0 to 1919, a
    // frame 1016 wide standing at 1200 moves to 1919 - 1016 + 1 = 904 and ends flush at the edge.
    // When the frame is wider than the area, the inner max pins it to the left.
    const int left = std::min(std::max(frame.left(), work.left()), std::max(work.left(), work.right() - fw + 1));
    // The same rule for height; a window that is too tall keeps its top edge, and so its title
    // bar, within reach.
    const int top = std::min(std::max(frame.top(), work.top()), std::max(work.top(), work.bottom() - fh + 1));
    if (left != frame.left() || top != frame.top()) window->move(left, top);
  });
}

// Sizes a dialog so that its scrolled content shows without a bar where the screen allows. Width
// is settled first because the height of wrapped text depends on it. The steps rely on their
// order: measure, force the height, release it, then place the dialog.
void fit_dialog(QDialog* dialog, QScrollArea* scroll, QWidget* content, int screen_margin, bool centre) {
  log_errors("theme.fit_dialog", [&] {
    if (!dialog || !scroll || !content) return;
    QScreen* s = screen_of(dialog);
    std::optional<QRect> work;
    if (s) work = s->availableGeometry();
    dialog->adjustSize();
    int bar = scroll->verticalScrollBar() ? scroll->verticalScrollBar()->sizeHint().width() : 0;
    // A style may report no width; 12 is what APP_TMPL gives the vertical bar. The room is
    // reserved even if no bar appears, so that one appearing later does not cover the content.
    if (bar == 0) bar = 12;
    const int chrome = 2 * scroll->frameWidth() + bar;
    int width = std::max({dialog->minimumWidth(), dialog->width(), content->minimumSizeHint().width() + chrome});
    // On a work area 1000 wide with a margin of 80 the limit is 920. The floor of 320 keeps the
    // dialog usable when the margin would eat up a small screen.
    if (work) width = std::min(width, std::max(320, work->width() - screen_margin));
    const int inner = std::max(200, width - chrome);
    int height = content->sizeHint().height();
    // A plain size hint does not know the final width, so wrapped labels would be measured
    // wrongly. With a width of 500, no frame and a bar of 12, the layout is asked for its height
    // at 488.
    if (QLayout* l = content->layout(); l && l->hasHeightForWidth()) height = l->totalHeightForWidth(inner);
    if (work) height = std::min(height, std::max(240, work->height() - screen_margin));
    // A scroll area asks for little height by itself. The temporary minimum makes adjustSize grow
    // the dialog around it; resetting it to 0 afterwards lets the user make the dialog smaller
    // again.
    scroll->setMinimumHeight(height);
    dialog->adjustSize();
    scroll->setMinimumHeight(0);
    // adjustSize chooses its own width, which may be less than the one the height was worked out
    // for.
    if (width > dialog->width()) dialog->resize(width, dialog->height());
    QPointer<QDialog> guard(dialog);
    // Centring comes before the clamp, since a parent near the screen's edge can push a centred
    // dialog partly outside. The lambda outlives this call, so it holds copies and checks the
    // guard in case the dialog is gone.
    auto settle = [guard, centre] {
      if (!guard) return;
      if (centre) _center_on_parent(guard);
      place_in_work_area(guard);
    };
    // Placed at once for a good first position, then again from the event loop, when a dialog
    // shown meanwhile may have its frame and final size. Having the dialog as context cancels the
    // timer if it is destroyed first.
    settle();
    QTimer::singleShot(0, dialog, settle);
  });
}

// ---------------------------------------------------------------- factories

QFrame* card(const QString& accent, bool shadow, QMargins margins, int spacing) {
  // Returned without a parent; the caller has to add it to a layout or parent. Its own layout is a
  // QVBoxLayout, reached through layout().
  auto* f = new QFrame;
  f->setObjectName(QStringLiteral("card"));
  // An accent missing from card_accents becomes "brand", so the property holds only names the
  // sheet can handle.
  f->setProperty("accent", card_accents().contains(accent) ? accent : QStringLiteral("brand"));
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(margins);
  l->setSpacing(spacing);
  if (shadow) {
    auto* fx = new QGraphicsDropShadowEffect(f);
    fx->setBlurRadius(22);
    fx->setOffset(0, 4);
    // Fixed when the card is built: the shadow is an effect, not a style rule, and does not follow
    // a later theme change.
    fx->setColor(qcolor(QStringLiteral("SHADOW")));
    f->setGraphicsEffect(fx);
  }
  return f;
}

void set_card_accent(QFrame* card, const QString& accent) {
  // The same fallback as in card, applied before the comparison, so an unknown accent on a brand
  // card counts as no change and skips the repolish.
  const QString value = card_accents().contains(accent) ? accent : QStringLiteral("brand");
  if (card->property("accent").toString() == value) return;
  card->setProperty("accent", value);
  // A property selector is matched when the style polishes the widget.
  card->style()->unpolish(card);
  card->style()->polish(card);
  card->update();
}

namespace {
// The object name selects the rule in APP_TMPL, so these labels follow a newly applied sheet
// without being rebuilt. The label has no parent yet.
QLabel* named_label(const QString& text, const char* name, bool wrap) {
  auto* l = new QLabel(text);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(wrap);
  return l;
}
// Up to six significant digits without trailing zeros: 13.5 gives "13.5px" and 12.0 gives "12px".
// QString::number ignores the locale, so the sheet gets a point even where the desktop writes a
// comma.
QString px(double v) { return QString::number(v, 'g', 6) + QStringLiteral("px"); }
}  // namespace

QLabel* page_title(const QString& text) { return named_label(text, "pageTitle", false); }
QLabel* page_sub(const QString& text) { return named_label(text, "pageSub", true); }
QLabel* caption(const QString& text) { return named_label(text, "fieldCap", true); }
QLabel* group_title(const QString& text) { return named_label(text, "grpTitle", true); }
QLabel* banner(const QString& text) { return named_label(text, "banner", true); }

QLabel* hint(const QString& text, double size, bool wrap) {
  auto* l = named_label(text, "hint", wrap);
  // Sets the size alone; the colour still comes from the QLabel#hint rule and so follows the
  // theme.
  l->setStyleSheet(QStringLiteral("font-size:%1;").arg(px(size)));
  return l;
}

// Returns the row to place and the box to connect. The row owns the box, so the box pointer is
// good only as long as the row lives.
std::pair<QFrame*, QCheckBox*> check_row(const QString& title, const QString& subtitle, bool last) {
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("checkRow"));
  // Matches QFrame#checkRow[last="true"], which drops the line below the final row.
  if (last) row->setProperty("last", true);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 11, 0, 11);
  h->setSpacing(11);
  auto* box = new QCheckBox;
  // Keeps the box beside the title when the subtitle wraps over several lines.
  h->addWidget(box, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  col->addWidget(named_label(title, "chkTitle", true));
  col->addWidget(named_label(subtitle, "chkSub", true));
  h->addLayout(col, 1);
  return {row, box};
}

QFrame* detail_row(const QString& key, const QString& value, bool last, double font_size) {
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("drow"));
  // The selector keeps the dashed line on the row; a bare border rule would also draw it under
  // both labels. Colours are written in here, so the row has to be rebuilt after a theme change.
  QString style = QStringLiteral("QFrame#drow{border:none;");
  if (!last) style += QStringLiteral("border-bottom:1px dashed %1;").arg(color("LINE_DASH"));
  style += QStringLiteral("}");
  row->setStyleSheet(style);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 6, 0, 6);
  h->setSpacing(10);
  auto* k = new QLabel(key);
  k->setStyleSheet(QStringLiteral("color:%1;border:none;background:transparent;font-size:%2;")
                       .arg(color("MUTED"), px(font_size)));
  auto* v = new QLabel(value);
  v->setWordWrap(true);
  v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  v->setStyleSheet(QStringLiteral("font-weight:600;color:%1;border:none;background:transparent;font-size:%2;")
                       .arg(color("INK"), px(font_size)));
  h->addWidget(k, 0, Qt::AlignLeft);
  h->addStretch();
  h->addWidget(v, 1);
  return row;
}

QWidget* _detail_cell(const QString& key, const QString& value, double font_size) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(10, 7, 10, 7);
  h->setSpacing(10);
  auto* k = new QLabel(key);
  // Short keys share one width, so the values of cells in the same column start at the same place.
  k->setMinimumWidth(84);
  k->setStyleSheet(QStringLiteral("color:%1;font-size:%2;background:transparent;border:none;")
                       .arg(color("CAPTION"), px(font_size)));
  auto* v = new QLabel(value);
  v->setWordWrap(true);
  v->setStyleSheet(QStringLiteral("color:%1;font-weight:700;font-size:%2;background:transparent;border:none;")
                       .arg(color("INK"), px(font_size)));
  // Shown literally, so a key or value with something like "<b>" in it is not taken as markup.
  k->setTextFormat(Qt::PlainText);
  v->setTextFormat(Qt::PlainText);
  h->addWidget(k, 0, Qt::AlignLeft | Qt::AlignTop);
  h->addWidget(v, 1, Qt::AlignLeft | Qt::AlignTop);
  return w;
}

QWidget* detail_grid(const std::vector<std::pair<QString, QString>>& details, int columns, double font_size) {
  // Zero or a negative count would keep the loop below from moving forward.
  columns = std::max(1, columns);
  auto* grid = new QWidget;
  grid->setObjectName(QStringLiteral("dgrid"));
  grid->setStyleSheet(QStringLiteral("QWidget#dgrid{background:transparent;}"));
  auto* v = new QVBoxLayout(grid);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  const int n = static_cast<int>(details.size());
  // start is the first detail of a row and k the row's number, which picks the stripe. Five
  // details in two columns give starts 0, 2 and 4: rows 0 and 2 use SURFACE, row 1 uses ZEBRA_ROW.
  // No details give an empty widget.
  for (int start = 0, k = 0; start < n; start += columns, ++k) {
    auto* row = new QFrame;
    row->setObjectName(QStringLiteral("dgridRow"));
    row->setStyleSheet(QStringLiteral("QFrame#dgridRow{background:%1; border:none; border-radius:6px;}")
                           .arg(color(k % 2 == 1 ? "ZEBRA_ROW" : "SURFACE")));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    const int end = std::min(n, start + columns);
    for (int i = start; i < end; ++i) h->addWidget(_detail_cell(details[i].first, details[i].second, font_size), 1);
    // Fills the places missing from a short last row, so its cells keep the width of those above.
    // In the example of five, one cell is followed by a stretch of 1.
    if (end - start < columns) h->addStretch(columns - (end - start));
    v->addWidget(row);
  }
  return grid;
}

QVector<QLabel*> corner_markers(QWidget* camera_widget) {
  QVector<QLabel*> out;
  if (!camera_widget) return out;
  const int w = camera_widget->width(), h = camera_widget->height();
  // Clockwise from the top left. 30 is the marker's 18 plus a margin of 12, so a 640x480 widget
  // gets its right column at 610 and its lower row at 450. Positions are worked out once; after a
  // resize the markers have to be moved.
  const QPoint pos[4] = {{12, 12}, {w - 30, 12}, {w - 30, h - 30}, {12, h - 30}};
  for (int i = 0; i < 4; ++i) {
    // The camera widget owns the labels. Qt shows them along with it; if it is already visible,
    // the caller has to show them.
    auto* l = new QLabel(QString::number(i), camera_widget);
    l->setFixedSize(18, 18);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("background:#ffffff; color:#222222; border:2px solid #222222;"
                                    "border-radius:3px; font-size:9px; font-weight:700;"));
    l->move(pos[i]);
    l->raise();
    out.push_back(l);
  }
  return out;
}

// ---------------------------------------------------------------- InputCellDelegate

InputCellDelegate::InputCellDelegate(QVector<int> columns, QObject* parent)
    : QStyledItemDelegate(parent), columns_(std::move(columns)) {}

// Draws chosen columns as if they held an input field: first a rounded box, then the cell's text
// through the base class. Other columns are left to the base class entirely.
void InputCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!columns_.contains(index.column())) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const bool selected = option.state & QStyle::State_Selected;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  // The first inset leaves a gap to the neighbouring cells; the second is half the 1.4 pen, so the
  // stroke stays inside. A 100x40 cell gives 94x30 and then 92.6x28.6.
  QRectF r = QRectF(option.rect).adjusted(3, 5, -3, -5).adjusted(0.7, 0.7, -0.7, -0.7);
  painter->setPen(QPen(qcolor(selected ? "BRAND" : "BORDER_INPUT"), 1.4));
  painter->setBrush(qcolor(selected ? "TINT" : "INPUT_BG"));
  painter->drawRoundedRect(r, 7, 7);
  // Brush, pen and antialiasing are put back before the base class draws with the same painter.
  painter->restore();
  QStyleOptionViewItem opt(option);
  // The box already shows the selection. With these flags left on, the base class would paint its
  // own highlight and focus frame over it.
  opt.state &= ~QStyle::State_Selected;
  opt.state &= ~QStyle::State_HasFocus;
  QStyledItemDelegate::paint(painter, opt, index);
}

// Uses the same 3 and 5 pixel insets as paint, so the editor opens exactly over the drawn box.
// Change both together.
void InputCellDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const {
  if (columns_.contains(index.column()))
    editor->setGeometry(option.rect.adjusted(3, 5, -3, -5));
  else
    QStyledItemDelegate::updateEditorGeometry(editor, option, index);
}

// ---------------------------------------------------------------- RadioCard

RadioCard::RadioCard(const QString& title, const QString& subtitle, QWidget* parent) : QRadioButton(parent) {
  // This name brings in the card border and hides the round indicator through APP_TMPL. The
  // button's own text stays empty; the two labels show the words instead.
  setObjectName(QString::fromLatin1(RADIO_CARD));
  setCursor(Qt::PointingHandCursor);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 10, 14, 10);
  v->setSpacing(2);
  title_ = new QLabel(title);
  title_->setObjectName(QStringLiteral("rcTitle"));
  sub_ = new QLabel(subtitle);
  sub_->setObjectName(QStringLiteral("rcSub"));
  for (QLabel* l : {title_, sub_}) {
    l->setAlignment(Qt::AlignCenter);
    // Lets the mouse reach the button beneath, so clicks and hover work over the text as well.
    l->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    v->addWidget(l);
  }
}

// The base class would measure the button's own empty text and the indicator; the labels are known
// only to the layout.
QSize RadioCard::sizeHint() const { return layout()->sizeHint(); }
QSize RadioCard::minimumSizeHint() const { return layout()->minimumSize(); }
// By default a radio button reacts only around its indicator and text, both empty here, so the
// whole card is made the target.
bool RadioCard::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace velmo::theme
