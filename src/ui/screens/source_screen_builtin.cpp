// The built-in catalog panel of the Data Source screen: catalog fields, the
// items table with search, sorting and scroll-loading, add, edit, delete.
#include <QEnterEvent>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/dialogs/builtin_item_dialog.h"
#include "core/store/catalog_rules.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/source_screen.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

namespace {

std::string s_(const QString& s) { return s.toStdString(); }

// Text cells carry their item's id under this role, so a double click, a key press or a selection
// finds its item through the table and not through an index into rows_.
constexpr int ITEM_ID_ROLE = Qt::UserRole + 1;

// A filled polygon in `color` on a transparent square, drawn at twice the
// size for sharp edges on high-density screens.
QPixmap polygon_image(int size, const QVector<QPointF>& points, const QColor& color) {
  // The pixmap has twice the pixels, and its device pixel ratio of 2 keeps the painter in logical
  // units. For size 16 it is 32 by 32 pixels, while the points still run from 0 to 16. The ratio
  // has to be set before the painter opens.
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPolygon(QPolygonF(points));
  return pm;
}

QPixmap pencil(const QColor& color) {
  return polygon_image(16, {{10.0, 2.6}, {13.4, 6.0}, {6.2, 13.2}, {2.8, 13.2}, {2.8, 9.8}}, color);
}

// Cell text inset from the cell's edges; the style sheet's item padding does
// not reach the text of a plain item view cell.
class InsetDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The edit and delete buttons keep their whole cell.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The base version would fit the widget to the cell's text area, which initStyleOption below
    // narrows by 28 pixels. In a 48-pixel button column that leaves at most 20, too little for a
    // 28-pixel button.
    editor->setGeometry(option.rect);
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // Takes 14 pixels off the left and the right: a cell 100 wide keeps 72 for its content.
    option->rect.adjust(14, 0, -14, 0);
  }
};

// The layout makes `w` a child of the box, and setCellWidget hands the box to the table, so both
// go when their row is removed.
QWidget* centred(QWidget* w) {
  auto* box = new QWidget;
  auto* l = new QHBoxLayout(box);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(w, 0, Qt::AlignCenter);
  return box;
}

}  // namespace

// ------------------------------------------------------------------ helpers

EditButton::EditButton(const QIcon& normal, const QIcon& hover, QWidget* parent)
    : QPushButton(parent), normal_(normal), hover_(hover) {
  setIcon(normal_);
  setIconSize(QSize(16, 16));
}

void EditButton::enterEvent(QEnterEvent* event) {
  // The event still goes on to QPushButton, here and in leaveEvent, so the button's own hover
  // handling keeps working beside the icon swap.
  setIcon(hover_);
  QPushButton::enterEvent(event);
}

void EditButton::leaveEvent(QEvent* event) {
  setIcon(normal_);
  QPushButton::leaveEvent(event);
}

SortKey sort_key_of(const std::string& text) {
  SortKey k;
  const std::string t = trim(text);
  // strtod also reads hexadecimal, so a SKU such as "0x1F" would sort as 31. Text with an x or a p
  // in it is kept out of the number branch.
  if (!t.empty() && t.find_first_of("xXpP") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // The whole trimmed text has to be consumed: " 12.50 " gives 12.5, while "12 kg" stops early
    // and stays text. NaN is refused because it compares false with everything, which would break
    // the ordering std::stable_sort relies on.
    if (end == t.c_str() + t.size() && !std::isnan(v)) {
      k.number = v;
      return k;
    }
  }
  // Empty text ends up here too, so in ascending order blank cells follow the numbers and come
  // before the other texts. The key is made from the untrimmed text; trimming serves the number
  // test alone.
  k.is_text = true;
  // Plain ASCII folds to its lower case; only other text needs ICU, which
  // costs more than the rest of a 50,000-row rebuild.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    k.text = text;
    for (char& c : k.text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    k.text = case_fold(text);
  }
  return k;
}

bool SortKey::operator<(const SortKey& o) const {
  // With one number and one text, the number is the smaller whichever side it is on. Two numbers
  // compare by value, so 2 comes before 10, where as text "10" would come first.
  if (is_text != o.is_text) return !is_text;
  return is_text ? text < o.text : number < o.number;
}

const std::map<std::string, std::string>& DataSourceScreen::BuiltinRow::fields() const {
  // The result is kept in the row, so `details` must be set before the first call; a later change
  // to it would not show. The returned reference lives as long as the row and its cache do.
  if (!parsed) parsed = parse_details(details);
  return *parsed;
}

// ------------------------------------------------------------------ layout

QWidget* DataSourceScreen::_build_builtin() {
  // Must run before the style sheet is put together below, which looks for these image files on
  // disk and leaves the arrow rules out when they are missing.
  _make_sort_images();
  pencil_ = QIcon(pencil(theme::qcolor(QStringLiteral("MUTED"))));
  pencil_hover_ = QIcon(pencil(theme::qcolor(QStringLiteral("BRAND"))));

  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(theme::caption(QStringLiteral("Catalog fields")));

  fields_box_ = new QFrame;
  fields_box_->setObjectName(QStringLiteral("fieldsBox"));
  auto* fb = new QHBoxLayout(fields_box_);
  fb->setContentsMargins(6, 3, 6, 3);
  fb->setSpacing(6);
  for (const QString& name : {QStringLiteral("Name"), QStringLiteral("SKU")}) {
    auto* chip = new QLabel(name);
    chip->setProperty("chip", QStringLiteral("muted"));
    chip->setToolTip(QStringLiteral("Built-in column — always present, can't be changed"));
    fb->addWidget(chip);
  }
  fields_edit_ = new QLineEdit;
  fields_edit_->setObjectName(QStringLiteral("builtinFields"));
  fields_edit_->setPlaceholderText(QStringLiteral("e.g. Price, Category, Location"));
  // The filter passes the edit's focus changes on to the frame around it, so that the frame can be
  // styled as if it were the input itself.
  fields_edit_->installEventFilter(this);
  fb->addWidget(fields_edit_, 1);
  v->addWidget(fields_box_);
  v->addWidget(theme::hint(QStringLiteral(
      "Comma-separated. Name & SKU are always present; the fields you add here are shared by all items and stored "
      "with each one. Editing this list re-shapes the table below.")));
  v->addSpacing(8);

  auto* bar = new QHBoxLayout;
  bar->addWidget(theme::caption(QStringLiteral("Items")));
  bar->addStretch(1);
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("builtinSearch"));
  search_->setClearButtonEnabled(true);
  search_->setPlaceholderText(QStringLiteral("Search name or SKU…"));
  search_->setFixedWidth(220);
  bar->addWidget(search_);
  import_btn_ = new QPushButton(QStringLiteral("⬇ Import…"));
  import_btn_->setObjectName(QStringLiteral("importBtn"));
  import_btn_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+I")));
  import_btn_->setToolTip(QStringLiteral("Import items from a CSV / Excel file  (Ctrl+Shift+I)"));
  export_btn_ = new QPushButton(QStringLiteral("⬆ Export…"));
  export_btn_->setObjectName(QStringLiteral("exportBtn"));
  export_btn_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+E")));
  export_btn_->setToolTip(QStringLiteral("Export all items to a CSV / Excel file  (Ctrl+Shift+E)"));
  add_btn_ = new QPushButton(QStringLiteral("+ Add item"));
  add_btn_->setObjectName(QLatin1String(theme::PRIMARY));
  add_btn_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
  add_btn_->setToolTip(QStringLiteral("Add a new item  (Ctrl+Shift+A)"));
  bar->addWidget(import_btn_);
  bar->addWidget(export_btn_);
  bar->addWidget(add_btn_);
  v->addLayout(bar);

  table_ = new QTableWidget;
  table_->setObjectName(QStringLiteral("builtinItems"));
  table_->verticalHeader()->hide();
  // Rows may not change height: _on_builtin_scroll works out how far the placed rows reach from
  // ROW_HEIGHT alone.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(ROW_HEIGHT);
  table_->setShowGrid(false);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(true);
  // The scroll bar then counts pixels and not rows, which the arithmetic in _on_builtin_scroll
  // needs.
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setMinimumHeight(220);
  table_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  table_->horizontalHeader()->setSectionsClickable(true);
  // The header shows the indicator and reports clicks, but the table's own sorting is not turned
  // on. The order comes from rows_, and table row r has to stay the row of rows_[r] while more
  // rows are appended.
  table_->horizontalHeader()->setSortIndicatorShown(true);
  table_->horizontalHeader()->setHighlightSections(false);
  table_->installEventFilter(this);
  // A view does not take ownership of its delegate, so the table is given as its parent.
  table_->setItemDelegate(new InsetDelegate(table_));
  const QString images = theme::image_folder();
  const QString up = images + QStringLiteral("/sort_up_%1.png").arg(theme::current());
  const QString down = images + QStringLiteral("/sort_down_%1.png").arg(theme::current());
  QString arrows;
  // Both images have to exist; otherwise no arrow rule is added and the style draws its own
  // arrows.
  if (!images.isEmpty() && QFileInfo::exists(up) && QFileInfo::exists(down))
    arrows = QStringLiteral(
                 "QHeaderView::up-arrow{image:url(%1);width:12px;height:12px;subcontrol-position:top center;"
                 "subcontrol-origin:padding;}"
                 "QHeaderView::down-arrow{image:url(%2);width:12px;height:12px;subcontrol-position:top center;"
                 "subcontrol-origin:padding;}")
                 .arg(up, down);
  // The arrow rules are joined on after arg() has run, so a percent sign in the image folder's
  // path is not taken for a placeholder of this sheet.
  table_->setStyleSheet(
      QStringLiteral("QTableWidget#builtinItems{font-size:14px;background:%1;alternate-background-color:%2;"
                     "border:none;}"
                     "QTableWidget#builtinItems::item{padding:6px 14px;}"
                     "QTableWidget#builtinItems::item:selected,QTableWidget#builtinItems::item:selected:!active"
                     "{background:%3;color:%4;}"
                     "QTableWidget#builtinItems QHeaderView::section{background:%5;color:%6;font-size:13px;"
                     "font-weight:600;padding:8px 14px;border:none;}")
          .arg(theme::color(QStringLiteral("SURFACE")), theme::color(QStringLiteral("ZEBRA_ROW")),
               theme::color(QStringLiteral("BRAND")), QLatin1String(theme::ON_BRAND),
               theme::color(QStringLiteral("TABLE_HEAD_BG")), theme::color(QStringLiteral("TABLE_HEAD"))) +
      arrows);
  v->addWidget(table_, 1);

  count_ = new QLabel;
  count_->setObjectName(QStringLiteral("builtinCount"));
  count_->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(theme::color(QStringLiteral("MUTED"))));
  v->addWidget(count_);
  v->addWidget(theme::hint(QStringLiteral(
      "Items live in the app's own database — there's no external source to refresh, so nothing is soft-deleted. "
      "Deleting an item here is permanent (its trained vectors go too). Keyboard: Ctrl+Shift+A adds; select a row "
      "and press Enter to edit or Delete to remove; Ctrl+Shift+I imports, Ctrl+Shift+E exports the catalog as "
      "CSV/Excel.")));

  // editingFinished comes on Enter or when the edit loses focus, so the columns are not rebuilt
  // and the settings not saved at each keystroke. The search below does rebuild the table on each
  // change of its text.
  connect(fields_edit_, &QLineEdit::editingFinished, this, [this] {
    guarded("DataSourceScreen._apply_builtin_fields", [this] { _apply_builtin_fields(); }, show_failure_);
  });
  connect(search_, &QLineEdit::textChanged, this, [this] {
    guarded("DataSourceScreen._on_builtin_filter_changed", [this] { _on_builtin_filter_changed(); }, show_failure_);
  });
  connect(add_btn_, &QPushButton::clicked, this, [this] { _edit_builtin_item(std::nullopt); });
  connect(import_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_builtin_import);
  connect(export_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_builtin_export);
  connect(table_->horizontalHeader(), &QHeaderView::sectionClicked, this, &DataSourceScreen::_on_builtin_sort);
  connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _on_builtin_scroll(); });
  // A taller window shows more rows without any scrolling. That changes the bar's range, not
  // necessarily its value, so both signals lead to the fill.
  connect(table_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _on_builtin_scroll(); });
  // Whichever column was hit, the id is read from column 0, since the two button columns hold
  // widgets and no items.
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    const QTableWidgetItem* it = table_->item(row, 0);
    if (it) _edit_builtin_item(it->data(ITEM_ID_ROLE).toLongLong());
  });
  return w;
}

void DataSourceScreen::_make_sort_images() {
  // The platform's own arrow ignores the header colour, so ours are painted.
  const double s = 12, m = 0.22 * s;
  const QColor c = theme::qcolor(QStringLiteral("TABLE_HEAD"));
  // With s = 12 the margin m is 2.64, so the up arrow's base runs from x 2.64 to 9.36 at y 8.304
  // and its tip is at (6, 3.696). The down arrow is the same triangle mirrored.
  const QPixmap up = polygon_image(12, {{m, s - 1.4 * m}, {s - m, s - 1.4 * m}, {s / 2, 1.4 * m}}, c);
  const QPixmap down = polygon_image(12, {{m, 1.4 * m}, {s - m, 1.4 * m}, {s / 2, s - 1.4 * m}}, c);
  // The theme is part of the file name, so each theme keeps arrows in its own header colour.
  // _build_builtin builds the same names when it looks for the files.
  theme::save_image(QStringLiteral("sort_up_%1.png").arg(theme::current()), up.toImage());
  theme::save_image(QStringLiteral("sort_down_%1.png").arg(theme::current()), down.toImage());
}

bool DataSourceScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fields_edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    // A changed dynamic property does not restyle a widget by itself; unpolish and polish make the
    // style sheet's property selectors apply again. The event is not consumed, so the edit still
    // handles its focus.
    fields_box_->setProperty("focus", event->type() == QEvent::FocusIn);
    fields_box_->style()->unpolish(fields_box_);
    fields_box_->style()->polish(fields_box_);
  }
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool edit = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool del = key == Qt::Key_Delete || key == Qt::Key_Backspace;
    if (edit || del) {
      if (const auto id = _current_item()) {
        if (edit) {
          _edit_builtin_item(*id);
        } else {
          // The label is looked up for the question alone. When the item can't be found it stays
          // empty, and _delete_builtin_item then asks about "this item".
          const auto row = ctx.item_by_id(*id);
          _delete_builtin_item(*id, row ? ctx.display_of(row) : std::string());
        }
      }
      // These keys are consumed even when no row is current, so the table's own key handling does
      // not see them.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------------ fields

std::vector<std::string> DataSourceScreen::_builtin_fields() const {
  // The pieces are passed on raw: "Price, Category" gives "Price" and " Category", and an empty
  // edit gives one empty piece. builtin_field_list decides what becomes a field. The table, the
  // item dialog and the save message all take their fields from here, so they agree.
  std::vector<std::string> typed;
  for (const QString& part : fields_edit_->text().split(QLatin1Char(','))) typed.push_back(s_(part));
  return builtin_field_list(typed);
}

void DataSourceScreen::_apply_builtin_fields() {
  // The edit can also finish while another source type is selected; the built-in settings and
  // table are then left alone.
  if (kind() != QLatin1String("builtin")) return;
  // The table follows the list even when the save fails; the failure goes
  // to the caller, and the next save carries the list.
  ctx.settings.source = collect();
  main_btn_->hide();
  _rebuild_builtin_table();
  ctx.settings.save();
}

// ------------------------------------------------------------------ table

void DataSourceScreen::_rebuild_builtin_table() {
  // Reads the items afresh, drops those the search excludes, sorts the rest into rows_ and places
  // the first chunk as table rows. Callers use it after a change to the fields, search, sorting or
  // items, and an error is logged here and still reaches them.
  log_errors("DataSourceScreen._rebuild_builtin_table", [&] {
    const std::vector<std::string> fields = _builtin_fields();
    // The first four fields get columns and the others are named in the edit button's tooltip. Six
    // fields give four columns and two hidden names, so the table has 2 + 4 + 2 = 8 columns.
    const std::size_t n_shown = std::min<std::size_t>(fields.size(), VISIBLE_FIELDS);
    shown_fields_.assign(fields.begin(), fields.begin() + static_cast<long>(n_shown));
    hidden_fields_.assign(fields.begin() + static_cast<long>(n_shown), fields.end());

    QStringList headers{QStringLiteral("Name"), QStringLiteral("SKU")};
    for (const auto& f : shown_fields_) headers << qs(f);
    headers << QString() << QString();
    table_->clear();
    table_->setRowCount(0);
    table_->setColumnCount(static_cast<int>(headers.size()));
    table_->setHorizontalHeaderLabels(headers);
    QHeaderView* h = table_->horizontalHeader();
    const int n_cols = static_cast<int>(headers.size());
    for (int c = 0; c < n_cols - 2; ++c) h->setSectionResizeMode(c, QHeaderView::Stretch);
    for (int c = n_cols - 2; c < n_cols; ++c) {
      h->setSectionResizeMode(c, QHeaderView::Fixed);
      table_->setColumnWidth(c, 48);
    }

    // Name is the fallback when the sort field is not among the shown columns. sort_key_ is left
    // as it is, so the field's order returns once the field is shown again.
    int sort_col = 0;
    std::optional<std::string> sort_field;
    if (sort_key_ == "sku") {
      sort_col = 1;
    } else if (sort_key_.rfind("field:", 0) == 0) {
      // "field:" is six characters long, so "field:Price" gives "Price". If that is the second
      // shown field, the sort column is 2 + 1 = 3.
      const std::string f = sort_key_.substr(6);
      const auto it = std::find(shown_fields_.begin(), shown_fields_.end(), f);
      if (it != shown_fields_.end()) {
        sort_col = 2 + static_cast<int>(it - shown_fields_.begin());
        sort_field = f;
      }
    }
    h->setSortIndicator(sort_col, sort_asc_ ? Qt::AscendingOrder : Qt::DescendingOrder);

    const std::string needle = case_fold(trim(s_(search_->text())));
    std::vector<BuiltinRow> rows;
    for (ItemRow& item : ctx.list_items()) {
      BuiltinRow r;
      r.id = item.item_id;
      r.name = item.item_name.value_or("");
      r.sku = item.sku_number.value_or("");
      // Name and SKU are searched as one string, so a search can run across both: "bolt 10" finds
      // the name "Hex Bolt" with the SKU "100-A". The other fields are not searched.
      if (!needle.empty() && case_fold(r.name + " " + r.sku).find(needle) == std::string::npos) continue;
      r.details = std::move(item.details);
      rows.push_back(std::move(r));
    }
    // Each key is computed once and sorted together with its row's index, so comparisons neither
    // parse text again nor move whole rows.
    std::vector<std::pair<SortKey, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const BuiltinRow& r = rows[i];
      std::string text;
      if (sort_field) {
        const auto& f = r.fields();
        const auto it = f.find(*sort_field);
        // An item without the field sorts as an empty text, after the numbers when ascending.
        text = it == f.end() ? std::string() : it->second;
      } else {
        text = sort_col == 1 ? r.sku : r.name;
      }
      keys.emplace_back(sort_key_of(text), i);
    }
    const bool asc = sort_asc_;
    // Descending swaps the operands instead of negating the result. Negation would call equal keys
    // less than each other, which a sort must not be told. Rows with equal keys keep the catalog's
    // order in both directions.
    std::stable_sort(keys.begin(), keys.end(), [asc](const auto& a, const auto& b) {
      return asc ? a.first < b.first : b.first < a.first;
    });
    rows_.clear();
    rows_.reserve(rows.size());
    // Each index occurs once in `keys`, so no row is moved from twice.
    for (const auto& k : keys) rows_.push_back(std::move(rows[k.second]));

    // rows_ and placed_ have to be in place before the scroll bar moves, since that can call
    // _on_builtin_scroll, which reads both.
    placed_ = 0;
    table_->verticalScrollBar()->setValue(0);
    _append_builtin_rows(SCROLL_CHUNK);
    // One chunk may not fill a tall window, so the scroll rule adds what is still needed.
    _on_builtin_scroll();
  });
}

void DataSourceScreen::_append_builtin_rows(int count) {
  const int start = placed_;
  // The last chunk is cut to what is left: 45 rows are placed up to 20, then 40, then 45.
  const int end = std::min(static_cast<int>(rows_.size()), placed_ + count);
  // With nothing to add the count line is still refreshed; an empty catalog gets its "No items"
  // this way.
  if (end <= start) {
    _update_count_status();
    return;
  }
  const int n_cols = table_->columnCount();
  // The table has to have the new rows before items and cell widgets can be put into them.
  table_->setRowCount(end);
  QString tip = QStringLiteral("Edit this item");
  if (!hidden_fields_.empty()) {
    QStringList names;
    for (const auto& f : hidden_fields_) names << qs(f);
    tip += QStringLiteral("  ·  also: ") + names.join(QStringLiteral(", "));
  }
  for (int r = start; r < end; ++r) {
    const BuiltinRow& row = rows_[static_cast<std::size_t>(r)];
    auto put = [&](int col, const std::string& text) {
      auto* it = new QTableWidgetItem(qs(text));
      it->setData(ITEM_ID_ROLE, static_cast<qlonglong>(row.id));
      table_->setItem(r, col, it);
    };
    put(0, row.name);
    put(1, row.sku);
    for (std::size_t f = 0; f < shown_fields_.size(); ++f) {
      const auto& m = row.fields();
      const auto it = m.find(shown_fields_[f]);
      put(2 + static_cast<int>(f), it == m.end() ? std::string() : it->second);
    }
    // The click handlers hold the id by value, because a rebuild replaces rows_ and would leave a
    // reference to the row dangling.
    const ItemId id = row.id;
    auto* edit = new EditButton(pencil_, pencil_hover_);
    edit->setObjectName(QStringLiteral("editRow"));
    edit->setFlat(true);
    edit->setCursor(Qt::PointingHandCursor);
    edit->setFixedSize(28, 28);
    edit->setToolTip(tip);
    connect(edit, &QPushButton::clicked, this, [this, id] { _edit_builtin_item(id); });
    table_->setCellWidget(r, n_cols - 2, centred(edit));

    // The empty strings stand for values that may have been unset, so they are turned back into
    // unset ones before display_of chooses a label.
    ItemRow as_row;
    as_row.item_id = id;
    if (!row.name.empty()) as_row.item_name = row.name;
    if (!row.sku.empty()) as_row.sku_number = row.sku;
    const std::string label = ctx.display_of(as_row);
    auto* del = new QPushButton(QStringLiteral("✕"));
    del->setObjectName(QStringLiteral("delRow"));
    del->setFlat(true);
    del->setCursor(Qt::PointingHandCursor);
    del->setFixedSize(28, 28);
    del->setToolTip(QStringLiteral("Delete this item"));
    connect(del, &QPushButton::clicked, this, [this, id, label] { _delete_builtin_item(id, label); });
    table_->setCellWidget(r, n_cols - 1, centred(del));
  }
  placed_ = end;
  _update_count_status();
}

void DataSourceScreen::_on_builtin_scroll() {
  // Placing rows can change the scroll range, which calls this method again through its signal.
  // The flag drops the nested call, and the loop below carries on.
  if (filling_) return;
  filling_ = true;
  const int row_h = std::max(1, ROW_HEIGHT);
  // Rows are placed until they reach past two viewport heights below the scroll position. At the
  // top with a viewport of 600 the limit is 1200: 20 rows reach 840, so another chunk follows, and
  // 40 rows reach 1680 and end the loop.
  const int limit = table_->verticalScrollBar()->value() + 2 * table_->viewport()->height();
  while (placed_ < static_cast<int>(rows_.size()) && placed_ * row_h <= limit) _append_builtin_rows(SCROLL_CHUNK);
  filling_ = false;
}

void DataSourceScreen::_update_count_status() {
  // rows_ holds what passed the search, so the total counts the matches and not the whole catalog.
  const int total = static_cast<int>(rows_.size());
  if (total == 0)
    count_->setText(QStringLiteral("No items"));
  else if (placed_ < total)
    count_->setText(QStringLiteral("%1 of %2 loaded — scroll for more").arg(placed_).arg(total));
  else
    count_->setText(QStringLiteral("%1 item%2").arg(total).arg(total == 1 ? QString() : QStringLiteral("s")));
}

void DataSourceScreen::_on_builtin_filter_changed() { _rebuild_builtin_table(); }

void DataSourceScreen::_on_builtin_sort(int column) {
  guarded("DataSourceScreen._on_builtin_sort", [&] {
    const int n_cols = table_->columnCount();
    // The last two columns hold the edit and delete buttons and have no sort key. Ruling them out
    // also keeps the index into shown_fields_ below in range.
    if (column < 0 || column >= n_cols - 2) {
      // The header moved its indicator by itself; put it back.
      _rebuild_builtin_table();
      return;
    }
    const std::string key = column == 0   ? "name"
                            : column == 1 ? "sku"
                                          : "field:" + shown_fields_[static_cast<std::size_t>(column - 2)];
    // A second click on the same column turns the direction round, and another column starts
    // ascending: Price once gives "field:Price" ascending, twice descending.
    if (key == sort_key_) {
      sort_asc_ = !sort_asc_;
    } else {
      sort_key_ = key;
      sort_asc_ = true;
    }
    // Only the sort fields change in the saved record. The table sorts
    // first, so it matches the header's indicator even when the save fails.
    ctx.settings.source.builtin_sort_key = sort_key_;
    ctx.settings.source.builtin_sort_asc = sort_asc_;
    _rebuild_builtin_table();
    ctx.settings.save();
  }, show_failure_);
}

// ------------------------------------------------------------------ row actions

std::optional<ItemId> DataSourceScreen::_current_item() const {
  const int r = table_->currentRow();
  if (r < 0) return std::nullopt;
  const QTableWidgetItem* it = table_->item(r, 0);
  if (!it) return std::nullopt;
  return it->data(ITEM_ID_ROLE).toLongLong();
}

void DataSourceScreen::_select_item_row(ItemId item_id) {
  // Looks through the placed rows alone. An item that is still waiting to be scrolled in, or is
  // hidden by the search, leaves the selection as it was.
  for (int r = 0; r < table_->rowCount(); ++r) {
    const QTableWidgetItem* it = table_->item(r, 0);
    if (it && it->data(ITEM_ID_ROLE).toLongLong() == item_id) {
      table_->selectRow(r);
      return;
    }
  }
}

void DataSourceScreen::_clear_selection() {
  table_->clearSelection();
  // Clearing the selection leaves the current cell where it was. _current_item reads that cell, so
  // without this step Enter or Delete would still act on a row that no longer looks selected.
  table_->setCurrentCell(-1, -1);
}

void DataSourceScreen::_edit_builtin_item(std::optional<ItemId> item_id) {
  // Editing is refused while a job runs, since an import writes the same catalog.
  if (busy_) return;
  // log_errors records the failure and lets it through. The catch turns it into a status text,
  // because an exception must not escape from a slot into Qt's event loop.
  try {
    log_errors("DataSourceScreen._edit_builtin_item", [&] {
      if (item_id) _select_item_row(*item_id);
      const std::vector<std::string> fields = _builtin_fields();
      std::string name, sku;
      std::map<std::string, std::string> details;
      if (!item_id) {
        sku = ctx.next_item_sku();
      } else {
        const auto row = ctx.item_by_id(*item_id);
        // The item may have gone since its row was placed; then no dialog opens.
        if (!row) {
          _clear_selection();
          return;
        }
        name = row->item_name.value_or("");
        sku = row->sku_number.value_or("");
        details = parse_details(row->details);
      }
      bool saved = false;
      // A refused save shows its message and opens the dialog again with what the user typed, not
      // with the stored values. The loop ends when the save succeeds or the dialog is cancelled.
      for (;;) {
        BuiltinItemDialog dlg(fields, name, sku, details, this, item_id.has_value());
        if (dialogs::exec(&dlg) != QDialog::Accepted) break;
        auto [n, s, values] = dlg.values();
        name = n;
        sku = s;
        // The typed values are laid over the details already there, so keys outside the current
        // field list stay in the map for the next round. save_item gets just the dialog's values.
        for (const auto& [k, v] : values) details[k] = v;
        const std::optional<std::string> message = ctx.save_item(item_id, n, s, values);
        if (!message) {
          saved = true;
          break;
        }
        dialogs::warning(this, QStringLiteral("Could not save item"), qs(*message));
      }
      if (saved) {
        // The rows are read again rather than patched, because a changed name or field can move
        // the item in the sort order or out of the search.
        _rebuild_builtin_table();
        _set_status(QStringLiteral("✓ Item saved."), true);
      }
      _clear_selection();
    });
  } catch (const std::exception& e) {
    _clear_selection();
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
  }
}

void DataSourceScreen::_delete_builtin_item(ItemId item_id, const std::string& label) {
  if (busy_) return;
  try {
    log_errors("DataSourceScreen._delete_builtin_item", [&] {
      // The row is highlighted while the question is open, so the user sees which item is meant.
      _select_item_row(item_id);
      const QString shown = label.empty() ? QStringLiteral("this item") : qs(label);
      const auto answer =
          dialogs::question(this, QStringLiteral("Delete item"),
                            QStringLiteral("Delete “%1” and its trained vectors? This can't be undone.").arg(shown));
      // Any other answer, closing the box included, deletes nothing. If delete_item throws, the
      // rebuild is skipped and the table keeps its rows.
      if (answer == QMessageBox::Yes) {
        ctx.delete_item(item_id);
        _rebuild_builtin_table();
        _set_status(QStringLiteral("Item deleted."), true);
      }
      _clear_selection();
    });
  } catch (const std::exception& e) {
    _clear_selection();
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
  }
}

void DataSourceScreen::_save_builtin() {
  if (busy_) return;
  try {
    log_errors("DataSourceScreen._save_builtin", [&] {
      // Here the settings are saved before the table is rebuilt, so a failed save leaves the table
      // and the main button as they were and shows in the status line. _apply_builtin_fields goes
      // the other way round.
      ctx.settings.source = collect();
      ctx.settings.save();
      main_btn_->hide();
      _rebuild_builtin_table();
      // The count comes from the context because rows_ may be narrowed by a search. With 12 items
      // and two fields the line ends in "12 item(s), fields: Price, Category."
      const std::size_t n = ctx.item_count();
      const std::vector<std::string> fields = _builtin_fields();
      QString text = QStringLiteral("✓ Built-in database active — %1 item(s)").arg(n);
      if (fields.empty()) {
        text += QStringLiteral(" (Name + SKU only).");
      } else {
        QStringList names;
        for (const auto& f : fields) names << qs(f);
        text += QStringLiteral(", fields: ") + names.join(QStringLiteral(", ")) + QStringLiteral(".");
      }
      _set_status(text, true);
    });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
  }
}

}  // namespace velmo
