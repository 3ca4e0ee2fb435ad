/*
 * Lets the user pick a catalog item, take camera pictures of it and store them as training images.
 * Captures collect in session_, with tiles_ holding a thumbnail for each in the same order, and
 * the item picker stays locked while any are pending. train() hands them to background jobs,
 * _save_next() stores each result and starts the next job, and _finish_train() reports the
 * outcome. Changes of item or saved images go through _refresh_display(), which updates the
 * session's item before it rebuilds the gallery. on_shown() and on_hidden() start and stop the
 * camera, the stall timer and the application-wide key filter.
 */
#include "ui/screens/training_screen.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/rounding.h"
#include "core/util/text.h"
#include "core/vision/code_reader.h"
#include "ui/dialogs/add_to_training_dialog.h"
#include "ui/widgets/camera_widget.h"
#include "ui/dialogs/builtin_item_dialog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/scanning_screen.h"
#include "ui/widgets/plain_tip.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

namespace {

// Gives a theme colour as text for style sheets. The painting code takes theme::qcolor() instead,
// because it needs a QColor.
QString c(const char* key) { return theme::color(QString::fromLatin1(key)); }

const char* const PENDING_TITLE = "Capture empty-tray background first";
const char* const REJECT_TITLE = "Can't enroll this capture";
const char* const STALLED_TEXT =
    "The camera stopped sending pictures. Check that it is plugged in and not in use by another program, then "
    "capture again.";

QString size_caption(const std::optional<Footprint2D>& fp) {
  // No footprint gives an empty caption, and callers rely on that: the delegate draws no caption
  // line and the tool tip leaves out its "measured" part.
  if (!fp) return QString();
  return mm(fp->length_mm) + QStringLiteral(" × ") + mm(fp->width_mm) + QStringLiteral(" mm");
}

// Shift and the keypad flag are let through on purpose: Enter on the numeric keypad carries
// KeypadModifier, so a test for no modifiers at all would reject it.
bool modifier_free(const QKeyEvent* e) {
  return !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
}

// Qt reports the main key as Key_Return and the keypad one as Key_Enter, so both must be checked.
bool is_enter(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

// KIND_ROLE holds "saved" or "captured". INDEX_ROLE is the position within that kind, so both
// kinds count from 0 and an index means nothing without its kind. REFUSED_ROLE is set on captured
// tiles alone.
enum TileRole {
  KIND_ROLE = Qt::UserRole,
  INDEX_ROLE = Qt::UserRole + 1,
  REFUSED_ROLE = Qt::UserRole + 2,
  CODES_ROLE = GALLERY_CODES_ROLE,
};

// Height of the line of codes a tile shows under its image.
constexpr int CODE_LINE_H = 14;

// The codes of a capture as a tile shows them: the texts escaped (a code
// carries any bytes), and a line per code for the tool tip.
template <typename Code>
std::pair<QStringList, QString> code_lines(const std::vector<Code>& codes) {
  QStringList texts;
  // Each line begins with a newline so that the result can be appended straight to a tile's own
  // tip. With no codes it stays empty and the tip is unchanged.
  QString tip;
  for (const auto& code : codes) {
    const QString text = qs(escape_code_text(code.text));
    texts << text;
    tip += QStringLiteral("\n▦ ") + qs(code.format) + QLatin1Char(' ') + text;
  }
  return {texts, tip};
}

// A word-wrapped note in the banner's look under an object name of its own
// (the application sheet styles only the name "banner").
QLabel* note_label(const char* name) {
  auto* l = theme::banner(QString());
  l->setObjectName(QString::fromLatin1(name));
  // The selector uses the same name as the object, so the look applies to this label alone. Both
  // come from the one argument and must stay equal.
  l->setStyleSheet(QStringLiteral("QLabel#%1{background:%2;border:1px solid %3;color:%4;border-radius:8px;"
                                  "padding:8px 12px;font-size:12.5px;}")
                       .arg(QString::fromLatin1(name), c("BANNER_BG"), c("BANNER_BORDER"), c("BANNER_TEXT")));
  // Notes start hidden, and whoever sets a text must also call show().
  l->hide();
  return l;
}

}  // namespace

// ------------------------------------------------------------ DetailsCard

DetailsCard::DetailsCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("idCard"));
  // The selector names idCard because QLabel is itself a QFrame: a bare QFrame rule would draw the
  // border around each label inside the card too.
  setStyleSheet(QStringLiteral("QFrame#idCard{background:%1;border:1px solid %2;border-radius:10px;}")
                    .arg(c("SURFACE"), c("LINE")));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 11, 14, 11);
  v->setSpacing(1);
  sku_ = new QLabel;
  sku_->setObjectName(QStringLiteral("idSku"));
  sku_->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:11.5px;font-weight:600;}").arg(c("MUTED")));
  name_ = new QLabel;
  name_->setObjectName(QStringLiteral("idName"));
  name_->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:17px;font-weight:800;}").arg(c("INK")));
  fields_ = new ElidedLabel(QString(), c("INK"), 13.5, false);
  fields_->setObjectName(QStringLiteral("idFields"));
  v->addWidget(sku_);
  v->addWidget(name_);
  v->addWidget(fields_);
  // Comes last because set_header() writes to all three labels. Blank texts also hide the SKU and
  // fields lines from the start.
  set_header(QString(), QString(), QString());
}

// Empty SKU or fields lines are hidden rather than left blank, so the card shrinks to what it has
// to show. The name line stays visible even when empty.
void DetailsCard::set_header(const QString& name, const QString& sku_line, const QString& fields_line) {
  name_->setText(name);
  sku_->setText(sku_line);
  sku_->setVisible(!sku_line.isEmpty());
  fields_->setText(fields_line);
  fields_->setVisible(!fields_line.isEmpty());
}

// ------------------------------------------------------------ SelectOnFocusLineEdit

void SelectOnFocusLineEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  const Qt::FocusReason r = event->reason();
  if (r == Qt::MouseFocusReason || r == Qt::TabFocusReason || r == Qt::BacktabFocusReason ||
      r == Qt::ShortcutFocusReason) {
    // After the event loop has turned: the click that focused us would undo it.
    QTimer::singleShot(0, this, [this] { selectAll(); });
    // Noted for mouse focus alone: if the button is held, the timer above runs before the release,
    // so mouseReleaseEvent() has to select once more.
    select_on_release_ = r == Qt::MouseFocusReason;
  }
}

void SelectOnFocusLineEdit::focusOutEvent(QFocusEvent* event) {
  // Dropping the flag here keeps a release that arrives after the focus has moved on from
  // selecting the text.
  select_on_release_ = false;
  QLineEdit::focusOutEvent(event);
}

void SelectOnFocusLineEdit::mouseReleaseEvent(QMouseEvent* event) {
  QLineEdit::mouseReleaseEvent(event);
  if (select_on_release_) {
    // The flag is used up by the first release, so later clicks place the cursor as usual. A drag
    // made with the focusing click also ends with the whole text selected.
    select_on_release_ = false;
    selectAll();
  }
}

// ------------------------------------------------------------ GalleryTileDelegate

QSize GalleryTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // A fixed size for every tile, matching the size hint _rebuild_gallery() gives each item. The
  // list is set to uniform item sizes, so the two must stay in step.
  return {THUMB_PX, THUMB_PX + CAPTION_H};
}

// Draws the whole tile itself: frame, image, codes line and caption, from top to bottom. The
// painter is shared with the other tiles, so its state is saved first and restored at the end.
void GalleryTileDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing, true);
  const bool pending = index.data(KIND_ROLE).toString() == QLatin1String("captured");
  const bool refused = pending && index.data(REFUSED_ROLE).toBool();
  // The inset leaves room for the frame: a 2.0 pen reaches 1 pixel outside the line it follows,
  // and would be cut off at the edge of the tile.
  const QRectF r = QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5);
  QPen pen;
  // The first match decides the frame: refused, then captured, then selected, then hover. A
  // captured tile therefore keeps its own colour even while it is selected.
  if (refused) {
    pen = QPen(theme::qcolor(QStringLiteral("BAD")), 2.0);
  } else if (pending) {
    pen = QPen(theme::qcolor(QStringLiteral("BRAND")), 2.0);
  } else if (option.state & QStyle::State_Selected) {
    pen = QPen(theme::qcolor(QStringLiteral("AMBER")), 2.0);
  } else {
    pen = QPen(theme::qcolor((option.state & QStyle::State_MouseOver) ? QStringLiteral("BORDER_TILE_HOVER")
                                                                        : QStringLiteral("LINE")),
               1.2);
  }
  p->setPen(pen);
  p->setBrush(theme::qcolor(pending ? QStringLiteral("TINT") : QStringLiteral("TILE")));
  p->drawRoundedRect(r, 8, 8);

  // With codes, the image moves up to make room for their line under it.
  const QStringList codes = index.data(CODES_ROLE).toStringList();
  const int code_h = codes.isEmpty() ? 0 : CODE_LINE_H;
  // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence the
  // + 1.
  const int image_bottom = option.rect.bottom() + 1 - CAPTION_H - code_h;
  const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
  if (!icon.isNull()) {
    const QPixmap pm = icon.pixmap(QSize(TILE_IMAGE_PX, TILE_IMAGE_PX));
    // On a high-density screen the pixmap holds more pixels than it covers, for example 192 pixels
    // at ratio 2 for 96 on screen. Centring needs the size on screen.
    const QSize s = pm.deviceIndependentSize().toSize();
    const int x = option.rect.x() + (option.rect.width() - s.width()) / 2;
    // Centres the image in the space above the codes line, then gives back half of that line's
    // height. With codes, code_h is 14, so the image rises by about 3.5 pixels instead of 7. At
    // least 2 pixels stay free at the top.
    const int y = option.rect.y() + std::max(2, (image_bottom - option.rect.y() - s.height() + code_h / 2) / 2);
    p->drawPixmap(x, y, pm);
  }
  if (!codes.isEmpty()) {
    QFont f = option.font;
    f.setPointSizeF(7.0);
    p->setFont(f);
    p->setPen(theme::qcolor(QStringLiteral("INK")));
    const QFontMetrics fm(f);
    const QRect band(option.rect.left() + 4, image_bottom, option.rect.width() - 8, CODE_LINE_H);
    // The count of further codes stays in sight however long the first is.
    const QString more = codes.size() > 1 ? QStringLiteral(" +%1").arg(codes.size() - 1) : QString();
    const QString first =
        fm.elidedText(QStringLiteral("▦ ") + codes.front(), Qt::ElideRight, band.width() - fm.horizontalAdvance(more));
    p->drawText(band, Qt::AlignCenter, first + more);
  }
  const QString caption = index.data(Qt::DisplayRole).toString();
  if (!caption.isEmpty()) {
    QFont f = option.font;
    f.setPointSizeF(7.5);
    p->setFont(f);
    p->setPen(theme::qcolor(refused   ? QStringLiteral("BAD_D")
                            : pending ? QStringLiteral("BRAND_D")
                                      : QStringLiteral("MUTED")));
    const QRect band(option.rect.left() + 2, option.rect.bottom() + 1 - CAPTION_H, option.rect.width() - 4,
                     CAPTION_H - 3);
    p->drawText(band, Qt::AlignCenter, caption);
  }
  p->restore();
}

// ------------------------------------------------------------ construction

TrainingScreen::TrainingScreen(AppContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  log_errors("TrainingScreen.__init__", [&] {
    setObjectName(QStringLiteral("training"));
    setFocusPolicy(Qt::StrongFocus);
    _build();
    frame_watch_.setInterval(FRAME_WATCH_MS);
    connect(&frame_watch_, &QTimer::timeout, this, &TrainingScreen::_watch_frames);
    // The start-up catalog sync.
    reload_items(false);
  });
}

TrainingScreen::~TrainingScreen() {
  // The screen can be destroyed while it is still shown, without on_hidden() having taken the
  // filter off.
  if (filter_installed_) qApp->removeEventFilter(this);
}

void TrainingScreen::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#training{background:%1;}").arg(c("PAGE")));
  // Kept compact so that at the window's first size on a 1280 x 720 screen
  // the preview shows whole above the action bar.
  const theme::ScrollBody body = theme::scroll_body(QMargins(24, 16, 24, 16), 10);
  body.content->setStyleSheet(QStringLiteral("QWidget#scrollBody{background:%1;}").arg(c("PAGE")));
  // The buttons that capture and finish the job sit in a bar below the page
  // and are never scrolled away: on a short window the page scrolls above
  // them, on a tall one they follow the page.
  page_ = body.content;
  page_scroll_ = body.scroll;
  outer->addWidget(page_scroll_, 1);
  outer->addWidget(_build_action_bar());
  // Takes the height left over once the scroll area has reached the maximum that _fit_page() sets.
  // On a short window the scroll area uses up all the spare room and nothing is left for this
  // stretch.
  outer->addStretch(0);
  body.layout->addWidget(theme::page_title(QStringLiteral("Item Training")));
  body.layout->addWidget(_build_selection());
  body.layout->addWidget(_build_camera_card());
  body.layout->addStretch(1);
  _fit_page();
  page_->installEventFilter(this);  // once every widget the filter looks at exists

  auto key = [this](const QKeySequence& seq, auto slot) {
    auto* sc = new QShortcut(seq, this);
    // The shortcuts act while the focus is on this screen or a widget inside it, so the same keys
    // stay free for other screens. Enter and Space are not shortcuts: they go through
    // eventFilter(), since the search box and its popup need them as well.
    sc->setContext(Qt::WidgetWithChildrenShortcut);
    connect(sc, &QShortcut::activated, this, slot);
  };
  key(QKeySequence(Qt::CTRL | Qt::Key_F), &TrainingScreen::focus_item_dropdown);
  // A shortcut still fires when the button for the same action is disabled, so train() and
  // cancel() check _busy() themselves.
  key(QKeySequence(Qt::CTRL | Qt::Key_S), &TrainingScreen::train);
  key(QKeySequence(Qt::Key_Escape), &TrainingScreen::cancel);
}

QWidget* TrainingScreen::_build_selection() {
  QFrame* sel = theme::card(QStringLiteral("brand"), true, QMargins(18, 14, 18, 14), 8);
  auto* v = static_cast<QVBoxLayout*>(sel->layout());
  v->addWidget(theme::caption(QStringLiteral("Select item to train (type to search — Ctrl+F)")));

  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  combo_ = new QComboBox;
  combo_->setObjectName(QStringLiteral("itemCombo"));
  combo_->setEditable(true);
  // By default an editable combo box adds unknown text as a new entry on Enter. Such an entry
  // would carry no item id, and current_item_id() would read it as 0.
  combo_->setInsertPolicy(QComboBox::NoInsert);
  editor_ = new SelectOnFocusLineEdit;
  combo_->setLineEdit(editor_);
  // The application sheet styles the editor only once it is polished anew.
  editor_->style()->unpolish(editor_);
  editor_->style()->polish(editor_);
  combo_->setToolTip(
      QStringLiteral("Type to search, Enter to select the item. Once it's selected, Enter captures the current view."));
  // The completer works on the picker's own model, so it follows each refill and offers the add
  // entry as well.
  auto* completer = new QCompleter(combo_->model(), combo_);
  // Matches anywhere in the entry, so typing a part from the middle of a name or SKU finds it.
  completer->setFilterMode(Qt::MatchContains);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  completer->setCompletionMode(QCompleter::PopupCompletion);
  combo_->setCompleter(completer);
  connect(editor_, &QLineEdit::textEdited, this, &TrainingScreen::_on_search_edited);
  connect(combo_, &QComboBox::currentIndexChanged, this, [this](int) {
    // _populate() refreshes the display once itself when the list is complete, so changes made
    // during the refill are ignored.
    if (!populating_) guarded("TrainingScreen._refresh_display", [&] { _refresh_display(); });
  });
  connect(combo_, &QComboBox::activated, this, &TrainingScreen::_on_activated);
  connect(completer, qOverload<const QString&>(&QCompleter::activated), this, [this](const QString& text) {
    guarded("TrainingScreen._on_completion", [&] {
      // The completer hands over the text, not the row, so the entry is looked up by its exact
      // text. If two entries read the same, the first one is selected.
      const int i = combo_->findText(text, Qt::MatchExactly);
      if (i < 0) return;
      if (combo_->itemData(i).toLongLong() == ADD_ITEM_SENTINEL) {
        combo_->setCurrentIndex(i);
        _choose_add_entry();
      } else {
        combo_->setCurrentIndex(i);
      }
    });
  });
  row->addWidget(combo_, 1);

  refresh_btn_ = new QPushButton(QStringLiteral("🔄 Refresh"));
  refresh_btn_->setObjectName(QStringLiteral("refreshBtn"));
  refresh_btn_->setToolTip(QStringLiteral("Re-fetch the item list from the data source"));
  connect(refresh_btn_, &QPushButton::clicked, this,
          [this] { guarded("TrainingScreen.reload_items", [&] { reload_items(true); }); });
  row->addWidget(refresh_btn_);

  chip_ = new QLabel(QStringLiteral("—"));
  chip_->setObjectName(QStringLiteral("trainedChip"));
  row->addWidget(chip_);
  lock_chip_ = new QLabel(QStringLiteral("🔒 locked while capturing"));
  lock_chip_->setObjectName(QStringLiteral("lockChip"));
  lock_chip_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border-radius:11px;padding:3px 10px;"
                                           "font-size:11px;font-weight:700;}")
                                .arg(c("CHIP_WARN_BG"), c("ON_TINT_WARN")));
  lock_chip_->hide();
  row->addWidget(lock_chip_);
  v->addLayout(row);

  // Why the list may be out of date: the last sync's failure.
  source_note_ = note_label("sourceNote");
  v->addWidget(source_note_);

  // Where items come from, while there are none to train.
  empty_note_ = new QFrame;
  empty_note_->setObjectName(QStringLiteral("emptyCatalog"));
  empty_note_->setStyleSheet(QStringLiteral("QFrame#emptyCatalog{background:%1;border:1px solid %2;border-radius:10px;}"
                                            "QFrame#emptyCatalog QLabel{color:%3;font-size:13px;}")
                                 .arg(c("BANNER_BG"), c("BANNER_BORDER"), c("BANNER_TEXT")));
  auto* eh = new QHBoxLayout(empty_note_);
  eh->setContentsMargins(14, 10, 14, 10);
  eh->setSpacing(12);
  empty_text_ = new QLabel;
  empty_text_->setObjectName(QStringLiteral("emptyCatalogText"));
  empty_text_->setWordWrap(true);
  eh->addWidget(empty_text_, 1);
  open_source_btn_ = new QPushButton(QStringLiteral("📂 Open Data Source"));
  open_source_btn_->setObjectName(QStringLiteral("openDataSourceBtn"));
  open_source_btn_->setCursor(Qt::PointingHandCursor);
  connect(open_source_btn_, &QPushButton::clicked, this, &TrainingScreen::data_source_requested);
  eh->addWidget(open_source_btn_, 0, Qt::AlignVCenter);
  empty_note_->hide();
  v->addWidget(empty_note_);

  card_ = new DetailsCard;
  v->addWidget(card_);
  return sel;
}

QWidget* TrainingScreen::_build_camera_card() {
  QFrame* cam = theme::card(QStringLiteral("violet"), false, QMargins(18, 14, 18, 14), 10);
  auto* v = static_cast<QVBoxLayout*>(cam->layout());

  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->setAlignment(Qt::AlignTop);
  preview_ = new CameraWidget(PREVIEW_W, 20, true, PREVIEW_H);
  preview_->setObjectName(QStringLiteral("train_preview"));
  corners_ = theme::corner_markers(preview_);
  row->addWidget(preview_, 0, Qt::AlignTop);

  auto* box = new QFrame;
  box->setObjectName(QStringLiteral("galleryBox"));
  box->setStyleSheet(QStringLiteral("QFrame#galleryBox{background:%1;border:1px solid %2;border-radius:10px;}")
                         .arg(c("SURFACE_ALT"), c("LINE")));
  // The same height as the preview beside it, so a growing gallery scrolls inside its box instead
  // of stretching the card.
  box->setFixedHeight(PREVIEW_H);
  auto* bv = new QVBoxLayout(box);
  bv->setContentsMargins(14, 12, 14, 12);
  bv->setSpacing(6);
  bv->addWidget(theme::caption(QStringLiteral("Training images")));
  legend_ = new QLabel;
  legend_->setObjectName(QStringLiteral("galleryLegend"));
  legend_->setTextFormat(Qt::RichText);
  legend_->setWordWrap(true);
  legend_->setStyleSheet(QStringLiteral("QLabel{color:%1;font-size:11px;}").arg(c("MUTED")));
  bv->addWidget(legend_);

  gallery_ = new QListWidget;
  gallery_->setObjectName(QStringLiteral("galleryGrid"));
  gallery_->setViewMode(QListView::IconMode);
  gallery_->setUniformItemSizes(true);
  gallery_->setSpacing(8);
  gallery_->setResizeMode(QListView::Adjust);
  gallery_->setMovement(QListView::Static);
  gallery_->setSelectionMode(QAbstractItemView::SingleSelection);
  gallery_->setIconSize(QSize(TILE_IMAGE_PX, TILE_IMAGE_PX));
  // The items get no border, background or padding from the sheet because GalleryTileDelegate
  // paints all of that itself.
  gallery_->setStyleSheet(QStringLiteral("QListWidget#galleryGrid{border:1px solid %1;border-radius:8px;"
                                         "background:%2;}"
                                         "QListWidget#galleryGrid::item{border:none;background:transparent;"
                                         "padding:0px;}")
                              .arg(c("LINE"), c("SURFACE")));
  // The view doesn't take ownership of a delegate; making the gallery its parent is what gets it
  // deleted.
  gallery_->setItemDelegate(new GalleryTileDelegate(gallery_));
  gallery_->setToolTip(QStringLiteral(
      "Saved images: click to view full size, right-click to remove from training. Captured this session: "
      "right-click to prune a bad shot. Keyboard: Tab here, arrow-keys to select, Enter to view, Delete to remove."));
  // Without tracking, move events arrive only while a button is held, and eventFilter() could not
  // switch the cursor as the mouse passes over saved tiles.
  gallery_->setMouseTracking(true);
  gallery_->viewport()->setMouseTracking(true);
  gallery_->viewport()->installEventFilter(this);
  gallery_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(gallery_, &QListWidget::customContextMenuRequested, this, &TrainingScreen::_gallery_menu);
  connect(gallery_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    // A click on a captured tile only selects it, because view_saved() looks its index up among
    // the saved images.
    if (item && item->data(KIND_ROLE).toString() == QLatin1String("saved"))
      view_saved(item->data(INDEX_ROLE).toInt());
  });
  bv->addWidget(gallery_, 1);
  row->addWidget(box, 1, Qt::AlignTop);
  v->addLayout(row);

  _refresh_legend();
  return cam;
}

QWidget* TrainingScreen::_build_action_bar() {
  action_bar_ = new QWidget;
  action_bar_->setObjectName(QStringLiteral("trainActions"));
  action_bar_->setAttribute(Qt::WA_StyledBackground, true);
  action_bar_->setStyleSheet(
      QStringLiteral("QWidget#trainActions{background:%1;border-top:1px solid %2;}").arg(c("PAGE"), c("LINE")));
  auto* bar = new QVBoxLayout(action_bar_);
  bar->setContentsMargins(24, 10, 24, 12);
  bar->setSpacing(8);
  // What training would refuse, said in sight when the capture is taken.
  refusal_note_ = note_label("refusalNote");
  refusal_note_->setTextFormat(Qt::PlainText);  // it quotes codes read off the part
  bar->addWidget(refusal_note_);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  bar->addLayout(row);
  capture_btn_ = new QPushButton(QStringLiteral("◉ Capture angle"));
  capture_btn_->setObjectName(QString::fromLatin1(theme::PRIMARY));
  capture_btn_->setToolTip(QStringLiteral("Capture the current view (Enter / Space, or Ctrl+Shift+C from anywhere)"));
  connect(capture_btn_, &QPushButton::clicked, this, &TrainingScreen::capture);
  row->addWidget(capture_btn_);
  // The two-string arg() fills %1 and %2 in one go, and the next arg() puts the font weight in %3:
  // 400 for the hint, 700 for the count.
  const QString pill = QStringLiteral("QLabel{background:%1;color:%2;border-radius:11px;padding:3px 10px;"
                                      "font-size:11px;font-weight:%3;}");
  auto* hint = new QLabel(QStringLiteral("press <b>Enter</b> / <b>Space</b> to capture"));
  hint->setObjectName(QStringLiteral("captureHint"));
  hint->setTextFormat(Qt::RichText);
  hint->setStyleSheet(pill.arg(c("TINT"), c("BRAND_D")).arg(400));
  row->addWidget(hint);
  count_chip_ = new QLabel(QStringLiteral("0 captured"));
  count_chip_->setObjectName(QStringLiteral("countChip"));
  count_chip_->setStyleSheet(pill.arg(c("TINT"), c("BRAND_D")).arg(700));
  row->addWidget(count_chip_);
  row->addStretch(1);
  // Saving many captures takes a while: the count done, while the window paints.
  progress_ = new QProgressBar;
  progress_->setObjectName(QStringLiteral("trainProgress"));
  // The progress bar replaces %v with its value and %m with its maximum, which train() sets to the
  // number of captures.
  progress_->setFormat(QStringLiteral("Saving %v of %m…"));
  progress_->setMinimumWidth(220);
  progress_->hide();
  row->addWidget(progress_);
  cancel_btn_ = new QPushButton(QStringLiteral("Cancel"));
  cancel_btn_->setObjectName(QStringLiteral("cancelBtn"));
  cancel_btn_->setToolTip(QStringLiteral("Discard the images captured this session  (Esc)"));
  connect(cancel_btn_, &QPushButton::clicked, this, &TrainingScreen::cancel);
  row->addWidget(cancel_btn_);
  // A doubled ampersand shows as one; a single one would mark a keyboard mnemonic.
  train_btn_ = new QPushButton(QStringLiteral("Training && Save"));
  train_btn_->setObjectName(QString::fromLatin1(theme::PRIMARY));
  train_btn_->setToolTip(QStringLiteral("Embed + store the captured angles  (Ctrl+S)"));
  connect(train_btn_, &QPushButton::clicked, this, &TrainingScreen::train);
  row->addWidget(train_btn_);
  return action_bar_;
}

// ------------------------------------------------------------ show / hide

void TrainingScreen::on_shown() {
  guarded("TrainingScreen.on_shown", [&] {
    shown_ = true;
    _populate();
    const Settings& s = ctx_.settings;
    preview_->follow_settings(s, [ctx = &ctx_](const cv::Mat& frame) { return ctx->zone_overlay(frame); });
    for (QLabel* badge : corners_) badge->setVisible(s.calibration.enabled);
    preview_->start(s.camera_index, s.camera_focus);
    camera_was_live_ = preview_->is_live();
    // Counting starts from the preview's current number of pictures, so those of an earlier visit
    // aren't taken as signs of a working camera.
    stall_.reset(preview_->rendered());
    frame_watch_.start();
    if (!filter_installed_) {
      // The filter sits on the application because Enter and Space must work wherever the focus
      // is, and the completer's popup is a window of its own.
      qApp->installEventFilter(this);
      filter_installed_ = true;
    }
    // Focus goes to the screen rather than the search box, so that Enter or Space captures
    // straight away.
    setFocus(Qt::OtherFocusReason);
  });
}

// Undoes what on_shown() started. Pending captures and the item lock are left alone, so they are
// still there when the user comes back.
void TrainingScreen::on_hidden() {
  guarded("TrainingScreen.on_hidden", [&] {
    // capture() reads this after its settle wait, to drop a capture whose screen was left in the
    // meantime.
    shown_ = false;
    if (filter_installed_) {
      qApp->removeEventFilter(this);
      filter_installed_ = false;
    }
    frame_watch_.stop();
    preview_->stop();
    camera_was_live_ = false;
  });
}

void TrainingScreen::_watch_frames() {
  // Once the camera has been live this stays set until the screen is hidden or shown again. That
  // is how _camera_stalled() can tell a camera that closed from one that was never there.
  camera_was_live_ = camera_was_live_ || preview_->is_live();
  stall_.poll(preview_->rendered());
}

// A camera that closed (unplugged, its source gone) leaves its last picture
// behind: as stale as one that stopped sending. Frames handed in without a
// camera are never stale.
bool TrainingScreen::_camera_stalled() const {
  return (camera_was_live_ || preview_->is_live()) && stall_.stalled();
}

// ------------------------------------------------------------ catalog

void TrainingScreen::reload_items(bool interactive) {
  log_errors("TrainingScreen.reload_items", [&] {
    try {
      if (const auto why = ctx_.refresh_items().source_error) {
        source_note_->setText(QStringLiteral("⚠ The item list could not be refreshed from the data source: ") +
                              qs(*why));
        source_note_->show();
      } else {
        source_note_->hide();
      }
    } catch (const MappingRequired&) {
      // Without a usable mapping there is nothing to fetch. Only a refresh the user asked for
      // brings up the dialog, so the sync at start-up and the one after adding an item stay quiet
      // about it.
      if (interactive)
        dialogs::warning(this, QStringLiteral("Field mapping needed"),
                         QStringLiteral("The data source's Item Name / SKU mapping is missing or points at a renamed "
                                        "column, so the item list can't be refreshed.\n\nOpen Data Source and re-map "
                                        "the fields (use Test to see the current columns), then refresh again."));
    }
    _populate();
  });
}

int TrainingScreen::_add_index() const {
  // Searches from the end because _populate() adds this entry last, so it is found at the first
  // step. Without a built-in source there is no such entry and the result is -1.
  for (int i = combo_->count() - 1; i >= 0; --i)
    if (combo_->itemData(i).toLongLong() == ADD_ITEM_SENTINEL) return i;
  return -1;
}

// Rebuilds the picker from the catalog and keeps the selected item if it still exists. The
// selection is read before clear(), which would lose it, and signals are blocked until the method
// ends, so the display is refreshed by the explicit call at the end.
void TrainingScreen::_populate() {
  const std::optional<ItemId> remembered = current_item_id();
  populating_ = true;
  const QSignalBlocker block(combo_);
  combo_->clear();
  const std::set<ItemId> trained = ctx_.trained_item_ids();
  for (const ItemRow& row : ctx_.list_items())
    combo_->addItem(AddToTrainingDialog::entry_text(row.sku_number, row.item_name, trained.count(row.item_id) > 0),
                    QVariant::fromValue<qlonglong>(row.item_id));
  // Counted before the add entry joins the list. With three items this is 3, and the add entry
  // then sits at index 3, outside the range of real items tested below.
  const int items = combo_->count();
  const bool builtin = ctx_.settings.source.kind == "builtin";
  empty_text_->setText(
      builtin ? QStringLiteral("<b>No items yet.</b> Add the parts you stock on Data Source, one by one or from a "
                               "spreadsheet — or type a new item's name above and press Enter.")
              : QStringLiteral("<b>No items yet.</b> The item list comes from the data source: set it up or fix it "
                               "on Data Source, then press 🔄 Refresh here."));
  empty_note_->setVisible(items == 0);
  card_->setVisible(items > 0);
  if (builtin)
    combo_->addItem(QString::fromUtf8(ADD_ITEM_BASE_LABEL), QVariant::fromValue<qlonglong>(ADD_ITEM_SENTINEL));
  // An item that has gone from the catalog falls back to the first entry.
  int pick = 0;
  if (remembered) {
    const int i = combo_->findData(QVariant::fromValue<qlonglong>(*remembered));
    if (i >= 0 && i < items) pick = i;
  }
  if (items > 0) {
    combo_->setCurrentIndex(pick);
  } else {
    // With no items the add entry is the only one that can be current, or none at all (-1). The
    // editor is then cleared so that its label doesn't stand where a name is to be typed.
    combo_->setCurrentIndex(combo_->count() > 0 ? 0 : -1);
    editor_->clear();
    search_text_.clear();
  }
  populating_ = false;
  _refresh_display();
}

// Reads the selected entry, not the text in the editor. Both no selection and the add entry give
// nullopt, so callers never get the sentinel as an id.
std::optional<ItemId> TrainingScreen::current_item_id() const {
  const int i = combo_->currentIndex();
  if (i < 0) return std::nullopt;
  const qlonglong id = combo_->itemData(i).toLongLong();
  if (id == ADD_ITEM_SENTINEL) return std::nullopt;
  return static_cast<ItemId>(id);
}

void TrainingScreen::_set_chip(const QString& text, const QString& bg, const QString& fg) {
  chip_->setText(text);
  chip_->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;padding:4px 8px;border-radius:10px;"
                                      "font-size:11px;font-weight:700;}")
                           .arg(bg, fg));
}

// Brings the chip, the details card, the session and the gallery in line with the selected item.
// It is also called after a save and after a saved image is removed, when the item is the same but
// its images are not.
void TrainingScreen::_refresh_display() {
  const std::optional<ItemId> id = current_item_id();
  // The panels Scan & Find keeps: an item's details come from the source
  // once until the next scan or catalog sync, not at every selection change.
  const std::vector<ItemPanel> panels = id ? ctx_.item_panels({*id}, false) : std::vector<ItemPanel>{};
  if (!panels.empty()) {
    const ItemRow& row = panels.front().row;
    if (ctx_.is_trained(row.item_id))
      _set_chip(QStringLiteral("trained"), c("CHIP_SOFT_OK_BG"), c("ON_TINT_OK"));
    else
      _set_chip(QStringLiteral("untrained"), c("CHIP_SOFT_BAD_BG"), c("ON_TINT_BAD"));
    const std::string name = trim(row.item_name.value_or(""));
    // An item whose name is missing or only spaces is shown by its label instead, so the card's
    // title isn't left blank.
    card_->set_header(qs(name.empty() ? AppContext::label_of(row) : name), qs(trim(row.sku_number.value_or(""))),
                      qs(panels.front().header_line));
    saved_item_id_ = row.item_id;
  } else {
    _set_chip(QStringLiteral("no items"), c("TILE"), c("CHIP_NEUTRAL_TEXT"));
    card_->set_header(QStringLiteral("(no items)"), QString(), QString());
    saved_item_id_.reset();
  }
  // The item or its saved images changed: so may what training would refuse.
  session_.set_item(saved_item_id_);
  _rebuild_gallery();
}

// ------------------------------------------------------------ search and adding

std::optional<QString> TrainingScreen::addable_name(const QString& text) {
  const QString t = text.trimmed();
  // Selecting the add entry puts its own label in the editor; the test for ➕ keeps that label from
  // being offered as an item name.
  if (ctx_.settings.source.kind != "builtin" || t.isEmpty() || t.startsWith(QStringLiteral("➕")))
    return std::nullopt;
  const CatalogIndex index(ctx_.list_items());
  if (index.by_name(t.toStdString()) || index.by_sku(t.toStdString())) return std::nullopt;
  return t;
}

void TrainingScreen::_on_search_edited(const QString& text) {
  guarded("TrainingScreen._on_search_edited", [&] {
    // textEdited is sent for typing alone, not when a selection rewrites the editor. search_text_
    // therefore still holds what the user typed when the add entry is chosen.
    search_text_ = text;
    _relabel_add_entry();
  });
}

void TrainingScreen::_relabel_add_entry() {
  const int i = _add_index();
  if (i < 0) return;
  const auto name = addable_name(search_text_);
  const QString label = name ? QStringLiteral("➕  Add “%1” as a new item").arg(*name)
                             : QString::fromUtf8(ADD_ITEM_BASE_LABEL);
  if (combo_->itemText(i) == label) return;
  // Relabelling the selected entry would rewrite the editor under the cursor.
  const QString text = editor_->text();
  const int cursor = editor_->cursorPosition();
  combo_->setItemText(i, label);
  if (combo_->currentIndex() == i) {
    // setText() moves the cursor to the end, so its position is put back afterwards; otherwise
    // typing in the middle of a word would jump.
    editor_->setText(text);
    editor_->setCursorPosition(cursor);
  }
}

// currentIndexChanged stays silent when the entry picked is already the current one, which is the
// case for the add entry in an empty catalog. activated is sent even then.
void TrainingScreen::_on_activated(int index) {
  guarded("TrainingScreen._on_activated", [&] {
    if (index >= 0 && combo_->itemData(index).toLongLong() == ADD_ITEM_SENTINEL) _choose_add_entry();
  });
}

// Opens the add dialog with the typed name, if it can be added. On success add_new_item() has
// already selected the new item. After a cancel the add entry must not stay selected, so the first
// real item is chosen, which need not be the one selected before.
void TrainingScreen::_choose_add_entry() {
  const auto name = addable_name(search_text_);
  const auto id = add_new_item(name.value_or(QString()));
  if (id) return;
  if (current_item_id()) return;
  for (int i = 0; i < combo_->count(); ++i)
    if (combo_->itemData(i).toLongLong() != ADD_ITEM_SENTINEL) {
      combo_->setCurrentIndex(i);
      return;
    }
  {
    const QSignalBlocker block(combo_);
    editor_->clear();
  }
  // Reached only when the catalog has no real items, so no change of index follows that would
  // refresh the display.
  _refresh_display();
}

void TrainingScreen::_select_id(ItemId id) {
  const int i = combo_->findData(QVariant::fromValue<qlonglong>(id));
  if (i >= 0) combo_->setCurrentIndex(i);
}

// Asks for the new item's fields and saves it, opening the dialog again with the same input after
// each failed save until it succeeds or the user cancels. Returns the new id, or nullopt on
// cancel.
std::optional<ItemId> TrainingScreen::add_new_item(const QString& prefill) {
  return log_errors("TrainingScreen.add_new_item", [&]() -> std::optional<ItemId> {
    // An open completion list would otherwise stay up while the dialog is shown.
    if (QCompleter* comp = combo_->completer()) comp->popup()->hide();
    const std::vector<std::string>& fields = ctx_.settings.source.builtin_fields;
    std::string name = prefill.toStdString(), sku = ctx_.next_item_sku();
    std::map<std::string, std::string> details;
    while (true) {
      BuiltinItemDialog dlg(fields, name, sku, details, this, false);
      if (dialogs::exec(&dlg) != QDialog::Accepted) return std::nullopt;
      FieldValues values;
      std::tie(name, sku, values) = dlg.values();
      // The values just entered replace the old ones, so the next round of the dialog starts from
      // what the user typed last.
      details.clear();
      for (const auto& [k, val] : values) details[k] = val;
      ItemId created = 0;
      const std::optional<std::string> error = ctx_.save_item(std::nullopt, name, sku, values, &created);
      if (!error) {
        // The picker must contain the new item before it can be selected by its id.
        reload_items(false);
        _select_id(created);
        return created;
      }
      dialogs::warning(this, QStringLiteral("Could not save item"), qs(*error));
    }
  });
}

// Takes the highlighted row of the completion list, or the first one if none is highlighted.
// Returns false when nothing matches, and _handle_key() then goes on with the key.
bool TrainingScreen::_accept_completion() {
  QCompleter* comp = combo_->completer();
  if (!comp) return false;
  QAbstractItemView* popup = comp->popup();
  int row = popup->currentIndex().isValid() ? popup->currentIndex().row() : 0;
  if (!comp->setCurrentRow(row)) return false;
  const QString text = comp->currentCompletion();
  popup->hide();
  const int i = combo_->findText(text, Qt::MatchExactly);
  if (i < 0) return false;
  combo_->setCurrentIndex(i);
  if (combo_->itemData(i).toLongLong() == ADD_ITEM_SENTINEL) _choose_add_entry();
  return true;
}

void TrainingScreen::focus_item_dropdown() {
  editor_->setFocus(Qt::ShortcutFocusReason);
  // Setting the focus selects the text only if the editor didn't have it already; this covers
  // pressing Ctrl+F while typing.
  editor_->selectAll();
}

// ------------------------------------------------------------ keys

void TrainingScreen::_fit_page() {
  // Never taller than the page: the room left over goes below the action bar.
  page_scroll_->setMaximumHeight(page_->sizeHint().height() + 2 * page_scroll_->frameWidth());
}

bool TrainingScreen::eventFilter(QObject* watched, QEvent* event) {
  // Sent when something on the page changes its size, such as a note being shown or hidden.
  // Returning false lets the layout handle the event as well.
  if (watched == page_ && event->type() == QEvent::LayoutRequest) {
    _fit_page();
    return false;
  }
  if (watched == gallery_->viewport() && event->type() == QEvent::MouseMove) {
    const auto* me = static_cast<QMouseEvent*>(event);
    QListWidgetItem* item = gallery_->itemAt(me->position().toPoint());
    const bool saved = item && item->data(KIND_ROLE).toString() == QLatin1String("saved");
    gallery_->viewport()->setCursor(saved ? Qt::PointingHandCursor : Qt::ArrowCursor);
    return false;
  }
  // An application filter also sees events for objects that are not widgets, such as the native
  // window. The isWidgetType() test is what makes the cast below valid.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return QWidget::eventFilter(watched, event);
  if (!shown_ || QApplication::activeModalWidget()) return false;
  // Only keys meant for this window (a dialog of our own is modal anyway).
  if (QWidget* w = static_cast<QWidget*>(watched); w->window() != window() && !combo_->completer()->popup()->isAncestorOf(w) &&
                                                   w != combo_->completer()->popup())
    return false;
  bool handled = false;
  guarded("TrainingScreen._key", [&] { handled = _handle_key(static_cast<QKeyEvent*>(event)); });
  return handled;
}

// Decides in order: keys for the focused gallery, then the open completion list, then the search
// box, and last a capture. Returning true swallows the key; false lets the focused widget have it.
bool TrainingScreen::_handle_key(QKeyEvent* e) {
  const int key = e->key();
  if (gallery_->hasFocus()) {
    if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
      _remove_tile(gallery_->currentItem());
      return true;
    }
    // Enter opens a saved tile. On a captured tile, or with none selected, it falls through and
    // takes a new capture like anywhere else.
    if (is_enter(key)) {
      QListWidgetItem* item = gallery_->currentItem();
      if (item && item->data(KIND_ROLE).toString() == QLatin1String("saved")) {
        view_saved(item->data(INDEX_ROLE).toInt());
        return true;
      }
    }
  }
  if (!(is_enter(key) || key == Qt::Key_Space) || !modifier_free(e)) return false;
  QAbstractItemView* popup = combo_->completer()->popup();
  const bool popup_open = popup->isVisible();
  if (is_enter(key) && popup_open) {
    const auto name = addable_name(editor_->text());
    // With no row highlighted, text that could be a new item wins over the first match. Typing
    // "Bolt" when the list holds only "Bolt M4" and pressing Enter offers to add "Bolt". For other
    // sources addable_name() gives nothing, so the first match is taken.
    if (!popup->currentIndex().isValid() && name) {
      popup->hide();
      add_new_item(*name);
      return true;
    }
    if (_accept_completion()) return true;
  }
  if (editor_->hasFocus() || popup_open) {
    if (is_enter(key) && !popup_open) {
      // The editor still showing the selected entry means that nothing is being searched. This is
      // how one Enter selects an item and the next one captures it.
      if (combo_->currentIndex() >= 0 && editor_->text().trimmed() == combo_->currentText().trimmed() &&
          combo_->itemText(combo_->currentIndex()).trimmed() == editor_->text().trimmed()) {
        capture();
        return true;
      }
      if (const auto name = addable_name(editor_->text())) {
        add_new_item(*name);
        return true;
      }
    }
    // Space in the search box must type a space, and an Enter that led to nothing is left to the
    // editor.
    return false;
  }
  // With the focus anywhere else, even on a button, Enter and Space take a capture instead of
  // pressing that button.
  capture();
  return true;
}

// ------------------------------------------------------------ capture

void TrainingScreen::capture_current() {
  guarded("TrainingScreen.capture_current", [&] {
    // Does nothing when there is no picture yet, where capture() would open a message.
    if (preview_->current_frame()) capture();
  });
}

void TrainingScreen::_reject_capture(const QString& text, const std::optional<cv::Mat>& diag) {
  if (!diag || diag->empty()) {
    dialogs::warning(this, QString::fromLatin1(REJECT_TITLE), text);
    return;
  }
  const cv::Mat& d = *diag;
  // The smaller ratio fits the picture into 280 x 210 with its proportions kept. A 1280 x 720
  // picture gives min(0.21875, 0.29) and becomes 280 x 158. The lower bound of 1 below keeps a
  // very narrow picture from getting a zero size, which resize() rejects.
  const double s = std::min(280.0 / d.cols, 210.0 / d.rows);
  const int w = std::max(1, static_cast<int>(std::nearbyint(d.cols * s)));
  const int h = std::max(1, static_cast<int>(std::nearbyint(d.rows * s)));
  cv::Mat small;
  cv::resize(d, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(REJECT_TITLE),
                  text + QStringLiteral("\n\nThe image shows what the camera detected (orange = change seen, red = "
                                        "detected outline)."),
                  QMessageBox::Ok, this);
  box.setObjectName(QStringLiteral("rejectBox"));
  box.setIconPixmap(QPixmap::fromImage(bgr_to_qimage(small)));
  dialogs::exec(&box);
}

// Takes one picture of the selected item. It needs a frame, a camera that hasn't stalled and, if
// calibration is on, an empty-tray background. It then waits for the scene to settle, measures the
// part where calibration is active, and passes the result to capture_frame().
void TrainingScreen::capture() {
  guarded("TrainingScreen.capture", [&] {
    // The settle wait below keeps the event loop turning: a second Space or
    // a Ctrl+S meanwhile finds the screen busy.
    if (_busy()) return;
    std::optional<cv::Mat> frame = preview_->current_frame();
    if (!frame) {
      dialogs::information(this, QStringLiteral("No frame"), QStringLiteral("Camera has no frame yet."));
      return;
    }
    if (_camera_stalled()) {
      dialogs::warning(this, QStringLiteral("No frame"), QString::fromLatin1(STALLED_TEXT));
      return;
    }
    if (ctx_.calibration_pending()) {
      dialogs::warning(this, QString::fromLatin1(PENDING_TITLE),
                       QStringLiteral("Marker calibration is enabled but no empty-tray background has been captured "
                                      "yet, so parts can't be measured.\n\nGo to Settings → \"Capture empty-tray "
                                      "background\" (remove all parts from the tray first), then come back to train "
                                      "this item."));
      return;
    }
    // Frames that don't come from a live camera have nothing to wait for and are used as they are.
    if (preview_->is_live() && !preview_->is_settled()) {
      std::optional<cv::Mat> settled;
      _set_capturing(true);
      try {
        settled = preview_->wait_settled();
      } catch (...) {
        // The wait cursor and the disabled buttons must be undone on this path too, or the screen
        // would stay locked after an error.
        _set_capturing(false);
        throw;
      }
      _set_capturing(false);
      // If the scene didn't settle, the frame taken before the wait is used.
      if (settled) frame = settled;
      if (!shown_) return;  // the screen was left while waiting
      // Checked again because the camera may have stopped during the wait, after the first check
      // had passed.
      if (_camera_stalled()) {
        dialogs::warning(this, QStringLiteral("No frame"), QString::fromLatin1(STALLED_TEXT));
        return;
      }
    }
    std::optional<cv::Mat> crop;
    std::optional<Footprint2D> footprint;
    std::optional<cv::Rect> frame_box;
    // Without calibration the whole frame is captured, with no crop, size or box. With it, a frame
    // in which no part could be measured is rejected and nothing is added.
    if (ctx_.calibration_active()) {
      MeasuredCrop m = ctx_.measure_preview(*frame);
      if (!m.crop) {
        _reject_capture(m.error ? qs(*m.error) : QStringLiteral("Segmentation: ") + qs(m.status), m.reject_diag);
        return;
      }
      crop = m.crop;
      if (m.footprint) footprint = Footprint2D{m.footprint->length_mm, m.footprint->width_mm};
      frame_box = m.frame_box;
    }
    capture_frame(*frame, crop, footprint, frame_box);
  });
}

// Adds a frame to the session and shows its tile. The thumbnail comes from the crop if there is
// one, otherwise from the whole frame.
void TrainingScreen::capture_frame(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb,
                                   const std::optional<Footprint2D>& footprint,
                                   const std::optional<cv::Rect>& frame_box) {
  log_errors("TrainingScreen.capture_frame", [&] {
    cv::Mat small;
    const cv::Size thumb(CAPTURE_THUMB_PX, CAPTURE_THUMB_PX);
    QImage tile;
    if (crop_rgb && !crop_rgb->empty()) {
      cv::resize(*crop_rgb, small, thumb, 0, 0, cv::INTER_AREA);
      // The crop is in RGB order while camera frames are BGR, so each needs its own conversion;
      // mixing them up would swap red and blue.
      tile = rgb_to_qimage(small);
    } else {
      cv::resize(frame, small, thumb, 0, 0, cv::INTER_AREA);
      tile = bgr_to_qimage(small);
    }
    // The session and tiles_ must grow together: _rebuild_gallery() pairs entry i of one with
    // entry i of the other.
    session_.add(frame, crop_rgb, footprint, true, frame_box);
    tiles_.push_back(std::move(tile));
    // Pending captures belong to the item selected now, so the picker is locked until they are
    // stored, removed or discarded.
    _set_locked(true);
    _rebuild_gallery();
    _update_count();
  });
}

QString TrainingScreen::pending_refusal(int index) const {
  // An index out of range gives the same empty text as a capture without a refusal.
  if (index < 0 || index >= pending_count()) return QString();
  return qs(session_.pending()[static_cast<size_t>(index)].refusal.value_or(std::string()));
}

void TrainingScreen::_refresh_refusal_note() {
  // The latest refused capture: usually the one just taken.
  const auto& pending = session_.pending();
  for (size_t i = pending.size(); i-- > 0;) {
    if (!pending[i].refusal) continue;
    // The refusal goes in last because it can quote codes: a "%2" inside it would be taken for a
    // placeholder by a later arg().
    refusal_note_->setText(QStringLiteral("⚠ Capture %1 won't be stored: %2 Right-click its tile to remove it.")
                               .arg(i + 1)
                               .arg(qs(*pending[i].refusal)));
    refusal_note_->show();
    return;
  }
  refusal_note_->hide();
}

void TrainingScreen::_sync_tiles() {
  // The session drops captures from the front only (stored or refused).
  const size_t gone = tiles_.size() - std::min(tiles_.size(), session_.size());
  tiles_.erase(tiles_.begin(), tiles_.begin() + static_cast<std::ptrdiff_t>(gone));
  if (session_.empty()) _set_locked(false);
}

void TrainingScreen::_set_locked(bool locked) {
  combo_->setEnabled(!locked);
  lock_chip_->setVisible(locked);
}

void TrainingScreen::_update_count() { count_chip_->setText(QStringLiteral("%1 captured").arg(pending_count())); }

void TrainingScreen::remove_capture(int index) {
  guarded("TrainingScreen.remove_capture", [&] {
    if (_busy() || index < 0 || index >= pending_count()) return;
    // Both lists lose the same position so that they keep matching. The gallery is rebuilt
    // afterwards because the tiles behind it still carry their old index.
    session_.remove(static_cast<size_t>(index));
    tiles_.erase(tiles_.begin() + index);
    if (session_.empty()) _set_locked(false);
    _rebuild_gallery();
    _update_count();
  });
}

// Discards the pending captures after asking; with none pending it goes ahead without a question.
// Saved images are not touched.
void TrainingScreen::cancel() {
  guarded("TrainingScreen.cancel", [&] {
    if (_busy()) return;
    const size_t n = session_.size();
    if (n > 0 && dialogs::question(this, QStringLiteral("Discard captures"),
                                   QStringLiteral("Discard %1 captured image%2 from this session?")
                                       .arg(n)
                                       .arg(n == 1 ? QString() : QStringLiteral("s"))) != QMessageBox::Yes)
      return;
    session_.clear();
    tiles_.clear();
    _set_locked(false);
    _rebuild_gallery();
    _update_count();
  });
}

// ------------------------------------------------------------ gallery

void TrainingScreen::_rebuild_gallery() {
  // clear() deletes the list items, so a pointer to a tile is dead after this call.
  gallery_->clear();
  saved_images_.clear();
  if (saved_item_id_) {
    const std::vector<SavedImage> saved = session_.saved_images(*saved_item_id_);
    for (size_t i = 0; i < saved.size(); ++i) {
      const Blob& jpeg = saved[i].thumbnail;
      QImage img;
      img.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPG");
      // Added even when the JPEG can't be decoded: view_saved() looks images up by the tile's
      // index, and a skipped one would shift those after it.
      saved_images_.push_back(img);
      auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(img)), size_caption(saved[i].footprint));
      item->setData(KIND_ROLE, QStringLiteral("saved"));
      item->setData(INDEX_ROLE, static_cast<int>(i));
      const auto [codes, code_tip] = code_lines(saved[i].codes);
      item->setData(CODES_ROLE, codes);
      item->setToolTip(plain_tip(QStringLiteral("Saved image — click to view, right-click to remove") + code_tip));
      item->setSizeHint(QSize(THUMB_PX, THUMB_PX + CAPTION_H));
      gallery_->addItem(item);
    }
  }
  const auto& pending = session_.pending();
  for (size_t i = 0; i < pending.size(); ++i) {
    const PendingCapture& p = pending[i];
    const QString cap = size_caption(p.footprint);
    const bool refused = p.refusal.has_value();
    const QImage tile = i < tiles_.size() ? tiles_[i] : QImage();
    // On a refused capture the warning takes the place of the size, and the reason itself goes in
    // the tool tip.
    auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(tile)), refused ? QStringLiteral("⚠ duplicate") : cap);
    item->setData(KIND_ROLE, QStringLiteral("captured"));
    item->setData(INDEX_ROLE, static_cast<int>(i));
    item->setData(REFUSED_ROLE, refused);
    const auto [codes, code_tip] = code_lines(p.codes);
    item->setData(CODES_ROLE, codes);
    const QString measured = cap.isEmpty() ? QString() : QStringLiteral("measured ") + cap + QStringLiteral("  ·  ");
    item->setToolTip(plain_tip(
        (refused ? qs(*p.refusal) + QStringLiteral("\nWon't be stored — right-click to remove it")
                 : measured + QStringLiteral("Captured this session — right-click to prune")) +
        code_tip));
    item->setSizeHint(QSize(THUMB_PX, THUMB_PX + CAPTION_H));
    gallery_->addItem(item);
  }
  // Called after both loops because the legend takes its saved count from saved_images_, which is
  // filled above.
  _refresh_legend();
  _refresh_refusal_note();
}

void TrainingScreen::_refresh_legend() {
  const int s = static_cast<int>(saved_images_.size()), n = pending_count();
  QString text = QStringLiteral("<span style=\"color:%1\">▢</span> saved (%2)&nbsp;&nbsp;&nbsp;"
                                "<span style=\"color:%3\">▣</span> captured this session (%4)")
                     .arg(c("BORDER_TILE_HOVER"))
                     .arg(s)
                     .arg(c("BRAND"))
                     .arg(n);
  if (s == 0 && n == 0)
    text += QStringLiteral("&nbsp;&nbsp;·&nbsp;&nbsp;No images yet — capture the item from a few directions below.");
  legend_->setText(text);
}

void TrainingScreen::_gallery_menu(const QPoint& pos) {
  guarded("TrainingScreen._gallery_menu", [&] {
    QListWidgetItem* item = gallery_->itemAt(pos);
    if (!item || _busy()) return;
    gallery_->setCurrentItem(item);
    const bool saved = item->data(KIND_ROLE).toString() == QLatin1String("saved");
    QMenu menu(this);
    QAction* act = menu.addAction(saved ? QStringLiteral("Remove from training") : QStringLiteral("Remove capture"));
    act->setObjectName(QStringLiteral("removeTile"));
    // The position is relative to the viewport, not to the list widget, so the viewport has to map
    // it. Closing the menu without a choice returns null, which never equals act.
    if (menu.exec(gallery_->viewport()->mapToGlobal(pos)) == act) _remove_tile(item);
  });
}

void TrainingScreen::_remove_tile(QListWidgetItem* item) {
  if (!item || _busy()) return;
  // Read out before removing, since both ways of removing rebuild the gallery and delete this
  // item.
  const int index = item->data(INDEX_ROLE).toInt();
  if (item->data(KIND_ROLE).toString() == QLatin1String("saved"))
    remove_saved(index);
  else
    remove_capture(index);
}

void TrainingScreen::view_saved(int index) {
  guarded("TrainingScreen.view_saved", [&] {
    if (!saved_item_id_ || index < 0 || index >= static_cast<int>(saved_images_.size())) return;
    QImage img;
    // The stored photo is preferred. Without one the tile's own thumbnail is shown, scaled down to
    // at most 512 pixels a side, so 1024 x 768 becomes 512 x 384.
    if (const auto photo = session_.saved_photo(*saved_item_id_, index)) img = bgr_to_qimage(*photo);
    if (img.isNull()) {
      img = saved_images_[static_cast<size_t>(index)];
      if (!img.isNull() && (img.width() > 512 || img.height() > 512))
        img = img.scaled(512, 512, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (img.isNull()) return;
    QSize cap(720, 720);
    // Pictures may fill 80 percent of the usable screen: 1536 x 832 on one of 1920 x 1040. Larger
    // ones are shrunk to fit, smaller ones are not enlarged.
    if (QScreen* s = QGuiApplication::primaryScreen()) cap = s->availableSize() * 0.8;
    if (img.width() > cap.width() || img.height() > cap.height())
      img = img.scaled(cap, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QDialog dlg(this);
    dlg.setObjectName(QStringLiteral("savedImageViewer"));
    dlg.setWindowTitle(QStringLiteral("Saved image %1").arg(index + 1));
    auto* v = new QVBoxLayout(&dlg);
    v->setContentsMargins(8, 8, 8, 8);
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("savedImage"));
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(QPixmap::fromImage(img));
    v->addWidget(label);
    dialogs::exec(&dlg);
  });
}

void TrainingScreen::remove_saved(int index) {
  guarded("TrainingScreen.remove_saved", [&] {
    if (!saved_item_id_ || _busy()) return;
    const std::string shown = ctx_.display_of(ctx_.item_by_id(*saved_item_id_));
    const QString label = shown.empty() ? QStringLiteral("this item") : qs(shown);
    if (dialogs::question(this, QStringLiteral("Remove saved image"),
                          QStringLiteral("Remove saved image %1 from the training of “%2”?\nIts vectors are deleted "
                                         "and it no longer counts toward matching.")
                              .arg(index + 1)
                              .arg(label)) != QMessageBox::Yes)
      return;
    // The display is refreshed only if something was deleted. This numbers the remaining tiles
    // anew and updates the trained chip.
    if (ctx_.delete_saved_image(*saved_item_id_, index)) _refresh_display();
  });
}

// ------------------------------------------------------------ training

void TrainingScreen::_set_busy(bool on) {
  busy_ = on;
  train_btn_->setEnabled(!on);
  train_btn_->setText(on ? QStringLiteral("Training…") : QStringLiteral("Training && Save"));
  capture_btn_->setEnabled(!on);
  cancel_btn_->setEnabled(!on);
  refresh_btn_->setEnabled(!on);
  if (on) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    progress_->hide();
    QApplication::restoreOverrideCursor();
  }
  // Lets the window paint the changed buttons and cursor before the caller carries on.
  QCoreApplication::processEvents();
}

void TrainingScreen::_set_capturing(bool on) {
  capturing_ = on;
  capture_btn_->setEnabled(!on);
  train_btn_->setEnabled(!on);
  cancel_btn_->setEnabled(!on);
  refresh_btn_->setEnabled(!on);
  // The picker comes back only if no captures are pending. Enabling it regardless would undo the
  // lock that _set_locked() put on.
  combo_->setEnabled(!on && session_.empty());
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

// Busy and archive stops get a text that says what happens to the captures and what to do next;
// for the rest the outcome's own message is shown.
QString TrainingScreen::_failure_text(const TrainingOutcome& out) {
  using Stop = TrainingOutcome::Stop;
  if (out.stop == Stop::busy)
    return QStringLiteral("The catalog is busy in another program (") + qs(out.message) +
           QStringLiteral("). Captures not yet stored are kept; press Training & Save again in a moment.");
  if (out.stop == Stop::archive)
    return QStringLiteral("The training photos can't be saved: the folder “") + qs(out.folder) +
           QStringLiteral("” is not writable. Nothing was stored and your captures are kept; make the folder "
                          "writable, then press Training & Save again.");
  return qs(out.message);
}

// Starts a save and returns while it is still running. The screen stays busy until
// _finish_train(), which each way out of the save leads to.
void TrainingScreen::train() {
  guarded("TrainingScreen.train", [&] {
    if (_busy()) return;
    _set_busy(true);
    session_.set_item(current_item_id());
    // Kept for the progress bar and the closing message, because the session shrinks as captures
    // are stored.
    saving_count_ = pending_count();
    // A value here means the session refused to start, and the outcome is reported at once without
    // any job.
    if (const auto refused = session_.begin_save()) {
      _finish_train(*refused);
      return;
    }
    progress_->setRange(0, saving_count_);
    progress_->setValue(0);
    progress_->show();
    // While a job prepares a capture this thread leaves the context's
    // measuring alone: no live zone overlay until the save ends.
    held_zone_ = std::move(preview_->zone_provider);
    preview_->zone_provider = nullptr;
    _save_next();
  });
}

// One step of a chain in which each job starts the next. With three captures, three results are
// stored and the progress goes 1, 2, 3; the fourth call finds nothing left to prepare and
// finishes.
void TrainingScreen::_save_next() {
  const auto prepare = session_.save_preparation();
  if (!prepare) {
    _finish_train(session_.end_save());
    return;
  }
  // Each capture is prepared as a job and stored here when it comes back;
  // the window keeps painting and answering meanwhile.
  const bool started = jobs_.start<PreparedCaptures>(
      "Saving training captures", [prepare](JobRunner::Job&) { return prepare(); },
      [this](JobResult<PreparedCaptures> result) {
        guarded("TrainingScreen._save_next", [&] {
          // result.get() is called from inside store_prepared() rather than before it, so an error
          // it throws is met there.
          if (session_.store_prepared([&] { return result.get(); })) {
            const auto [done, total] = session_.save_progress();
            _sync_tiles();
            progress_->setValue(done);
            _update_count();
            if (on_progress) on_progress(done, total);
          }
          // Goes on whether or not this result was stored; save_preparation() decides if there is
          // more to do.
          _save_next();
        });
      });
  if (!started) {
    // The save was already begun, so it has to be stopped with a reason before end_save() can give
    // the outcome to report.
    session_.stop_save(TrainingOutcome::Stop::failed, "another job is still running");
    _finish_train(session_.end_save());
  }
}

void TrainingScreen::_finish_train(const TrainingOutcome& out) {
  preview_->zone_provider = std::move(held_zone_);
  held_zone_ = nullptr;
  // Captures stored before a failure are saved images now.
  _sync_tiles();
  _update_count();
  // Loads the saved images again, so newly stored captures move to the saved tiles, and updates
  // the trained chip.
  _refresh_display();
  // Done before the messages below, so that they don't open under a wait cursor.
  _set_busy(false);
  if (!out.ok()) {
    // A refusal is about the captures themselves and is shown as a warning; other stops are
    // reported as failures.
    if (out.stop == TrainingOutcome::Stop::refused)
      dialogs::warning(this, out.refused_by_code ? QStringLiteral("Duplicate code") : QStringLiteral("Duplicate image"),
                       qs(out.message));
    else
      dialogs::critical(this, QStringLiteral("Training failed"), _failure_text(out));
    return;
  }
  // More vectors than captures means rotated copies were stored too. 16 vectors from 2 captures
  // read "Stored 16 vectors from 2 captures", while 2 from 2 read "Stored 2 angle vectors". The
  // local c hides the colour helper of that name here.
  const int n = out.vectors, c = saving_count_;
  QString text = n > c ? QStringLiteral("Stored %1 vectors from %2 capture%3 (auto-rotated for all-angle matching).")
                             .arg(n)
                             .arg(c)
                             .arg(c == 1 ? QString() : QStringLiteral("s"))
                       : QStringLiteral("Stored %1 angle vector%2.").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
  // Sizes are measured only with calibration active, so without it the tip about another placement
  // would be of no use.
  if (ctx_.calibration_active()) {
    if (const auto id = current_item_id())
      if (const auto row = ctx_.item_by_id(*id); row && row->dims_status && *row->dims_status != "complete")
        text += QStringLiteral("\n\nTip: add a capture with the part placed a different way to enable size-variant "
                               "detection.");
  }
  dialogs::information(this, QStringLiteral("Trained"), text);
}

}  // namespace velmo
