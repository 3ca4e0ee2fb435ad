#pragma once
// Colours and the small widget kit every screen and dialog builds with, so
// they all look alike. One palette (light or dark) is bound at start-up and
// stays for the whole run: widgets that bake a colour into their own style at
// construction keep it, so a theme change waits for the next start.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QMap>
#include <QMargins>
#include <QPalette>
#include <QRadioButton>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>
#include <QVector>

#include <tuple>
#include <utility>
#include <vector>

class QCheckBox;
class QDialog;
class QImage;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace velmo::theme {

// Brand constants, the same in both palettes.
inline constexpr const char* BRAND_GRAD_0 = "#4f46e5";
inline constexpr const char* VIOLET = "#7c3aed";
inline constexpr const char* PINK = "#ec4899";
inline constexpr const char* BRAND_L = "#5b52ec";
inline constexpr const char* VIOLET_L = "#8b45f0";
inline constexpr const char* PINK_L = "#f05aac";
inline constexpr const char* ON_BRAND = "#ffffff";
inline constexpr const char* ON_BRAND_SOFT = "#f0ecff";
inline constexpr const char* ON_BRAND_DIM = "#eeeeee";
inline constexpr const char* BRAND_ON_LIGHT = "#4338ca";
inline constexpr const char* VIDEO_BG = "#11151c";
inline constexpr const char* VIDEO_PLACEHOLDER = "#7b8698";

// Object names by which widgets opt into styles.
inline constexpr const char* PRIMARY = "primaryBtn";
inline constexpr const char* RADIO_CARD = "radioCard";

// (key, value) in table order; values are "#rrggbb", SHADOW is "rgba(r,g,b,a)".
using Palette = std::vector<std::pair<QString, QString>>;
const Palette& LIGHT();
const Palette& DARK();

// Binds "light" or "dark" (any other name binds light); returns the bound name.
QString set_theme(const QString& name);
// "light"/"dark" unchanged; anything else follows the system colour scheme
// (desktop_scheme.h) when a GUI application exists, else "light".
QString resolve(const QString& preference);
// Name of the bound palette.
const QString& current();

// Colour of the bound palette or a brand constant by key; throws
// std::out_of_range for an unknown key (a typo must not silently paint black).
QString color(const QString& key);
QColor qcolor(const QString& key);
// Accent name -> colour: brand, violet, cyan, amber, pink, ok.
const QMap<QString, QString>& card_accents();
const QString& brand_gradient();
const QString& brand_gradient_hover();

// Stylesheets of the bound palette: the gradient top bar and everything else.
const QString& NAV_QSS();
const QString& APP_QSS();
// This run's folder for generated images (arrows, ticks): made on first use
// inside the system's temporary folder under a fresh unguessable name,
// readable by this user only, removed when the application ends, and made
// again should something delete it meanwhile. Forward slashes; empty text
// when it cannot be made.
QString image_folder();
// Saves a generated image there as PNG under `name`; its path, or an empty
// text when saving failed.
QString save_image(const QString& name, const QImage& image);
// APP_QSS plus rules for the drawn combo arrow, spin arrows and check tick.
// Needs a GUI application. A failed drawing only drops its block.
QString build_qss();
QString _chevron_png();
QString _spin_arrow_png(bool up);
QString _check_png();
// A widget palette in the bound colours, for the few native parts the
// stylesheet does not reach (message boxes, unstyled controls).
QPalette qpalette();

// --- window sizing ---
struct ScrollBody {
  QScrollArea* scroll;
  QWidget* content;
  QVBoxLayout* layout;
};
ScrollBody scroll_body(QMargins margins = QMargins(24, 22, 24, 22), int spacing = 14);
void fit_dialog(QDialog* dialog, QScrollArea* scroll, QWidget* content, int screen_margin = 72,
                bool centre = false);
void _center_on_parent(QWidget* window);
void place_in_work_area(QWidget* window, QSize minimum = QSize(320, 240));

// --- widget factories ---
QFrame* card(const QString& accent = "brand", bool shadow = true,
             QMargins margins = QMargins(18, 16, 18, 16), int spacing = 12);
// Gives a built card another accent (a state that changed: amber to ok).
void set_card_accent(QFrame* card, const QString& accent);
QLabel* page_title(const QString& text);
QLabel* page_sub(const QString& text);
QLabel* caption(const QString& text);
QLabel* hint(const QString& text = QString(), double size = 11.5, bool wrap = true);
QLabel* group_title(const QString& text);
std::pair<QFrame*, QCheckBox*> check_row(const QString& title, const QString& subtitle, bool last = false);
QLabel* banner(const QString& text);
QFrame* detail_row(const QString& key, const QString& value, bool last, double font_size = 13);
QWidget* detail_grid(const std::vector<std::pair<QString, QString>>& details, int columns = 2,
                     double font_size = 14);
QWidget* _detail_cell(const QString& key, const QString& value, double font_size = 14);
QVector<QLabel*> corner_markers(QWidget* camera_widget);

// An item delegate that draws the given columns as input fields, so an
// editable cell looks like the line edit that replaces it on double-click.
class InputCellDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  InputCellDelegate(QVector<int> columns, QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

 private:
  QVector<int> columns_;
};

// A radio button drawn as a pill card with a title and a subtitle; a click
// anywhere on it toggles it.
class RadioCard : public QRadioButton {
  Q_OBJECT
 public:
  RadioCard(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QLabel* title_label() const { return title_; }
  QLabel* sub_label() const { return sub_; }

 protected:
  bool hitButton(const QPoint& pos) const override;

 private:
  QLabel* title_;
  QLabel* sub_;
};

}  // namespace velmo::theme
