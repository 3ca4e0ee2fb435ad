/*
 * Lets the user pick where the catalog's items come from, edit that source's settings, test it and
 * import from it. The widgets are the working copy: _load_from_settings fills them from
 * ctx.settings.source, collect turns them back into a SourceConfig, and do_load stores that config
 * before importing. Slow work goes through _run_job with a config copied beforehand, and its
 * callback then updates the mapping fields and the status line. The state shared between steps is
 * mostly busy_ with the saved status text, loading_ while the widgets are being filled, and
 * active_kind_ with mapping_memory_, which keep a name/SKU mapping per source type. _build must
 * run first, since the rest dereferences the widgets it creates.
 */
#include "ui/screens/source_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/context/catalog_sync.h"
#include "core/store/secret_store.h"
#include "core/store/sources/factory.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "ui/dialogs/dialogs.h"
#include "ui/widgets/qt_convert.h"
#include "ui/widgets/theme.h"

namespace velmo {

namespace {

std::string s_(const QString& s) { return s.toStdString(); }

QLineEdit* line_edit(const char* name, const QString& placeholder = QString()) {
  auto* e = new QLineEdit;
  e->setObjectName(QLatin1String(name));
  e->setPlaceholderText(placeholder);
  return e;
}

QPushButton* button(const QString& text, const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(QLatin1String(name));
  return b;
}

// A source type's panel: a bare column the card's margins already frame.
std::pair<QWidget*, QVBoxLayout*> panel_box() {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  return {w, v};
}

// With a parent the form becomes that widget's own layout. Without one the caller has to add it to
// another layout, as the API and Tallio panels do, or nothing owns it.
QFormLayout* form_layout(QWidget* parent = nullptr) {
  auto* form = new QFormLayout(parent);
  form->setContentsMargins(0, 0, 0, 0);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return form;
}

// The same step count serves both looks of the busy bar: a share of a known total, or a sweep
// through the 13 values 0 to 12 when no total is known, which takes 13 × 200 ms = 2.6 s a round.
constexpr int BUSY_BAR_STEPS = 12;
constexpr int BUSY_REPAINT_MS = 200;

// A form row whose label sits level with the middle of its input (`level`,
// the field itself unless the row holds more under it).
void add_row(QFormLayout* form, const QString& text, QWidget* field, QWidget* level = nullptr) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The styled input is taller than its hint before the style sheet polishes it.
  label->setMinimumHeight(std::max(30, (level ? level : field)->sizeHint().height()));
  form->addRow(label, field);
}

// What the status line shows: rows done of a known total, else the step alone.
QString progress_text(const QString& text, std::pair<int, int> progress) {
  const auto [done, total] = progress;
  // A total of zero or less means the job has reported no size. With "Loading" and {3, 10} the
  // line reads "Loading  3 / 10"; with {3, 0} it stays "Loading".
  if (total <= 0) return text;
  return QStringLiteral("%1  %2 / %3").arg(text).arg(done).arg(total);
}

// The API parameters' "secret" column: logically the last, shown after VALUE.
constexpr int SECRET_COLUMN = 5;

// The check box sits inside a centring container, so it is searched for as a child of the cell
// widget. The result is null for a null table or a row without its widgets; a caller may skip the
// test only for a row _add_param_row has finished.
QCheckBox* secret_mark(const QTableWidget* table, int row) {
  const QWidget* cell = table ? table->cellWidget(row, SECRET_COLUMN) : nullptr;
  return cell ? cell->findChild<QCheckBox*>() : nullptr;
}

// A credential's name marks its row by itself (ticked, and not to be
// unticked); any other row shows the owner's own mark, which stays with the
// row when its key is renamed.
void show_secret_mark(QTableWidget* table, int row) {
  QCheckBox* mark = secret_mark(table, row);
  if (!mark) return;
  const QTableWidgetItem* key = table->item(row, 1);
  const bool by_name = key && secret_store::is_credential_key(key->text().trimmed().toStdString());
  // Enabling or disabling has to come before the tick: the toggled handler stores "marked" only
  // while the box is enabled, so a tick forced by the key's name is not recorded as the owner's
  // choice. Renaming "token" to "page" then brings back whatever the owner had set.
  mark->setEnabled(!by_name);
  mark->setChecked(by_name || mark->property("marked").toBool());
  mark->setToolTip(by_name ? QStringLiteral("A credential by its name: always shown masked and stored encrypted")
                           : QStringLiteral("Secret: shown masked and stored encrypted"));
}

// The names marked secret: every marked row's, and those no row holds (marked
// with the command-line tool, or a row taken out for now keeps its mark).
std::vector<std::string> secret_marks(const QTableWidget* table, const std::vector<std::string>& before) {
  // Two lists are needed: rows holds the keys present in the table, marked the names to return. A
  // name in rows but not in marked was unticked here and must not be brought back from the earlier
  // list.
  QStringList rows, marked;
  for (int r = 0; r < table->rowCount(); ++r) {
    const QTableWidgetItem* k = table->item(r, 1);
    const QString key = k ? k->text().trimmed() : QString();
    if (key.isEmpty()) continue;
    rows << key;
    const QCheckBox* mark = secret_mark(table, r);
    // A disabled box is ticked by the key's name alone, so it is left out of the stored marks.
    // Names differing in case alone count as one, and the first spelling met is kept.
    if (mark && mark->isEnabled() && mark->isChecked() && !marked.contains(key, Qt::CaseInsensitive)) marked << key;
  }
  // Example: before is {"Shop", "Old"} and the table has an unticked row "shop". "Shop" is dropped
  // because a row holds it without a mark, while "Old" has no row and is carried over, giving
  // {"Old"}.
  for (const auto& name : before) {
    const QString n = qs(name).trimmed();
    if (!n.isEmpty() && !rows.contains(n, Qt::CaseInsensitive) && !marked.contains(n, Qt::CaseInsensitive))
      marked << n;
  }
  std::vector<std::string> out;
  for (const QString& n : marked) out.push_back(s_(n));
  return out;
}

// Key and value cells drawn as input fields, their text clear of the field's
// rounded border. The value of a secret row (marked so, or its key naming a
// token, password, cookie ...) is shown masked, as the password fields are.
class ParamCellDelegate : public theme::InputCellDelegate {
 public:
  using theme::InputCellDelegate::InputCellDelegate;

  // The echo mode is chosen when the editor opens, so a secret value stays hidden while it is
  // being typed as well as when it is painted.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    QWidget* editor = theme::InputCellDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor); line && secret_value(index))
      line->setEchoMode(QLineEdit::Password);
    return editor;
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    theme::InputCellDelegate::initStyleOption(option, index);
    if (index.column() == 1 || index.column() == 2) option->rect.adjust(9, 0, -9, 0);
    // The mark is repeated eight times whatever the value's length, so the length is not given
    // away. An empty value is left empty, which lets the user see that nothing has been entered.
    if (secret_value(index) && !option->text.isEmpty()) option->text = QString(8, QChar(0x25CF));
  }

 private:
  // Both the check box and the key's name are consulted, so a credential is masked even if its row
  // has no box to ask. The delegate's parent must be the table itself: with another parent the
  // cast gives null and the owner's marks would be ignored.
  bool secret_value(const QModelIndex& index) const {
    if (index.column() != 2) return false;
    const QCheckBox* mark = secret_mark(qobject_cast<const QTableWidget*>(parent()), index.row());
    const QString key = index.sibling(index.row(), 1).data().toString().trimmed();
    return (mark && mark->isChecked()) || (!key.isEmpty() && secret_store::is_credential_key(key.toStdString()));
  }
};

}  // namespace

// ------------------------------------------------------------------ MappingCombo

MappingCombo::MappingCombo(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  // Typed text must not become a list item: _lazy_load_columns takes more than one item as the
  // sign that the source's columns have already been read.
  setInsertPolicy(QComboBox::NoInsert);
}

// before_popup decides whether the list opens now. False means the columns are still being read
// and the hook's owner will open the list later; with no hook, or one that throws, it opens at
// once.
void MappingCombo::showPopup() {
  bool now = true;
  if (before_popup) {
    try {
      now = before_popup();
    } catch (...) {
      // The list opens with what it has; the text stays editable.
    }
  }
  if (now) QComboBox::showPopup();
}

// ------------------------------------------------------------------ construction

DataSourceScreen::DataSourceScreen(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
  // The order matters: the widgets have to exist before a source type can be selected, and the
  // stored settings come last so that they replace the defaults. The work is wrapped so that an
  // error is logged under the constructor's name.
  log_errors("DataSourceScreen.__init__", [&] {
    setObjectName(QStringLiteral("data_source"));
    _build();
    set_kind(QStringLiteral("builtin"));
    _load_from_settings();
  });
}

DataSourceScreen::~DataSourceScreen() = default;

void DataSourceScreen::_build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto body = theme::scroll_body(QMargins(24, 20, 24, 20), 14);
  scroll_ = body.scroll;
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body.content->setStyleSheet(QStringLiteral("QWidget#scrollBody{background:%1;}").arg(theme::color("PAGE")));
  page_layout_ = body.layout;
  outer->addWidget(scroll_);

  page_layout_->addWidget(theme::page_title(QStringLiteral("Data Source")));
  auto* sub = theme::page_sub(QStringLiteral(
      "Choose where the item list comes from. <b>CSV/XLS &amp; SQL are live-lookup</b> (only name + SKU stored "
      "locally; details fetched from source each time). <b>API &amp; Tallio import</b> all items with all details."));
  sub->setTextFormat(Qt::RichText);
  page_layout_->addWidget(sub);

  // Source card.
  source_card_ = theme::card(QStringLiteral("brand"));
  auto* card_l = static_cast<QVBoxLayout*>(source_card_->layout());
  // The inputs and action buttons share this one container, so _set_busy can disable them together
  // while the status row, a sibling in the card, keeps working.
  source_body_ = new QWidget;
  auto* sb = new QVBoxLayout(source_body_);
  sb->setContentsMargins(0, 0, 0, 0);
  sb->setSpacing(12);
  sb->addWidget(theme::caption(QStringLiteral("Source type")));
  kind_ = new QComboBox;
  kind_->setObjectName(QStringLiteral("sourceKind"));
  kind_->setToolTip(QStringLiteral("Where the item list comes from"));
  kind_->setMinimumWidth(320);
  // The visible text joins label and hint, while the item's data holds the bare key. Code compares
  // the key, through kind(), so the wording can change freely but the keys cannot.
  for (const auto& k : SOURCE_KINDS)
    kind_->addItem(QString::fromUtf8(k.label) + QStringLiteral(" — ") + QString::fromUtf8(k.hint),
                   QString::fromUtf8(k.key));
  auto* kind_row = new QHBoxLayout;
  kind_row->addWidget(kind_);
  kind_row->addStretch(1);
  sb->addLayout(kind_row);

  // The keys used here must match those in SOURCE_KINDS, because the loop below looks the panels
  // up by them and _on_kind_changed shows the panel whose key equals the selected one.
  panels_["builtin"] = _build_builtin();
  panels_["csv"] = _build_csv();
  panels_["sql"] = _build_sql();
  panels_["api"] = _build_api();
  panels_["tallio"] = _build_tallio();
  // The panels are stacked in one column and share the space, one being visible at a time. The
  // builtin one gets the stretch so that it can take the card's spare height.
  for (const auto& k : SOURCE_KINDS) sb->addWidget(panels_[k.key], k.key == std::string("builtin") ? 1 : 0);

  auto* actions = new QHBoxLayout;
  main_btn_ = button(QStringLiteral("Save catalog"), theme::PRIMARY);
  test_btn_ = button(QStringLiteral("Test"), "testBtn");
  clear_btn_ = button(QStringLiteral("Clear DB…"), "clearDbBtn");
  clear_btn_->setProperty("danger", true);
  // Visibility is settled here from the context, and _update_action_visibility leaves this button
  // alone.
  clear_btn_->setVisible(ctx.show_clear_db);
  actions->addWidget(main_btn_);
  actions->addWidget(test_btn_);
  actions->addStretch(1);
  actions->addWidget(clear_btn_);
  sb->addLayout(actions);
  card_l->addWidget(source_body_, 1);

  // The status row stays enabled while the body is busy, for Cancel.
  auto* status_row = new QHBoxLayout;
  status_ = theme::hint(QString(), 12);
  status_->setObjectName(QStringLiteral("statusLine"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  busy_bar_ = new QProgressBar;
  busy_bar_->setObjectName(QStringLiteral("busyBar"));
  busy_bar_->setTextVisible(false);
  busy_bar_->setFixedSize(140, 8);
  busy_bar_->hide();
  cancel_btn_ = button(QStringLiteral("Cancel"), "cancelBtn");
  cancel_btn_->hide();
  status_row->addWidget(status_, 1);
  status_row->addWidget(busy_bar_);
  status_row->addWidget(cancel_btn_);
  card_l->addLayout(status_row);

  upsert_hint_ = theme::hint(QStringLiteral(
      "Each save <b>upserts</b> on SKU (or item name) — existing items update, no duplicates. Trained vectors are "
      "kept. Items missing from the source are hidden (<b>soft-deleted</b>) but revived if they reappear."));
  upsert_hint_->setTextFormat(Qt::RichText);
  card_l->addWidget(upsert_hint_);
  page_layout_->addWidget(source_card_);

  map_card_ = _build_mapping();
  page_layout_->addWidget(map_card_);
  // An empty filler that takes the page's spare height for the types whose card should stay
  // compact. _on_kind_changed moves the stretch between it and the source card.
  bottom_space_ = new QWidget;
  page_layout_->addWidget(bottom_space_, 1);

  // Connected after the combo is filled and both cards exist. Adding the first item moves the
  // index from -1 to 0, and a handler attached by then would reach for buttons and a mapping card
  // not yet created.
  connect(kind_, &QComboBox::currentIndexChanged, this,
          [this] { guarded("DataSourceScreen._on_kind_changed", [this] { _on_kind_changed(); }, show_failure_); });
  connect(main_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_main);
  connect(test_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_test);
  connect(clear_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_clear_db);
  connect(cancel_btn_, &QPushButton::clicked, this, &DataSourceScreen::_on_cancel);
  // Every repaint of the card re-renders its drop shadow, so the busy line
  // moves in coarse steps: a few repaints a second, not an animation that
  // would take the job's processor time.
  busy_tick_ = new QTimer(this);
  busy_tick_->setInterval(BUSY_REPAINT_MS);
  connect(busy_tick_, &QTimer::timeout, this, &DataSourceScreen::_show_progress);
}

QWidget* DataSourceScreen::_build_csv() {
  auto [w, v] = panel_box();
  v->addWidget(theme::caption(QStringLiteral("File path (CSV or XLS/XLSX)")));
  auto* row = new QHBoxLayout;
  csv_path_ = line_edit("csvPath");
  auto* browse = button(QStringLiteral("Browse…"), "csvBrowse");
  row->addWidget(csv_path_, 1);
  row->addWidget(browse);
  v->addLayout(row);
  v->addWidget(theme::hint(
      QStringLiteral("If the file's modified date changes, items are auto re-imported on next launch / lookup.")));
  connect(browse, &QPushButton::clicked, this, &DataSourceScreen::_browse_file);
  // Typing in the path shows or hides the buttons directly, since they depend on the field having
  // text.
  connect(csv_path_, &QLineEdit::textChanged, this, [this] { _update_action_visibility(); });
  return w;
}

QWidget* DataSourceScreen::_build_sql() {
  auto* w = new QWidget;
  sql_form_ = form_layout(w);
  sql_form_->setSpacing(10);
  sql_kind_ = new QComboBox;
  sql_kind_->setObjectName(QStringLiteral("sqlKind"));
  for (const auto& k : DB_KINDS) sql_kind_->addItem(qs(k));
  // The default is chosen before the index signal is connected, so the rows that depend on it are
  // set by the explicit _update_sql_rows call at the end of this method.
  sql_kind_->setCurrentText(QStringLiteral("MSSQL"));
  sql_server_ = line_edit("sqlServer", QStringLiteral("e.g. localhost  or  SHOP-PC\\SQLEXPRESS"));
  sql_database_ = line_edit("sqlDatabase");
  sql_browse_ = button(QStringLiteral("Browse…"), "sqlBrowse");
  auto* db_row = new QWidget;
  auto* db_l = new QHBoxLayout(db_row);
  db_l->setContentsMargins(0, 0, 0, 0);
  db_l->addWidget(sql_database_, 1);
  db_l->addWidget(sql_browse_);
  sql_user_ = line_edit("sqlUser");
  sql_password_ = line_edit("sqlPassword", QStringLiteral("stored encrypted"));
  sql_password_->setEchoMode(QLineEdit::Password);
  sql_query_ = line_edit("sqlQuery", QStringLiteral("SELECT sku_number, item_name, … FROM items"));
  sql_query_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The hint has to sit directly under the query, so both go into one box that forms a single form
  // row. add_row is told to level the label with the query field, otherwise it would be centred on
  // field and hint together.
  auto* query_box = new QWidget;
  auto* ql = new QVBoxLayout(query_box);
  ql->setContentsMargins(0, 0, 0, 0);
  ql->setSpacing(4);
  ql->addWidget(sql_query_);
  ql->addWidget(theme::hint(QStringLiteral(
      "Item details are fetched live: this query is re-run with a parameterized WHERE on the mapped SKU (or name) "
      "column — e.g. … WHERE sku_number = ?")));
  add_row(sql_form_, QStringLiteral("Database type:"), sql_kind_);
  add_row(sql_form_, QStringLiteral("Server:"), sql_server_);
  add_row(sql_form_, QStringLiteral("Database:"), db_row);
  add_row(sql_form_, QStringLiteral("Username:"), sql_user_);
  add_row(sql_form_, QStringLiteral("Password:"), sql_password_);
  add_row(sql_form_, QStringLiteral("Query:"), query_box, sql_query_);
  connect(sql_kind_, &QComboBox::currentIndexChanged, this, [this] { _update_sql_rows(); });
  connect(sql_server_, &QLineEdit::textChanged, this, [this] { _update_action_visibility(); });
  connect(sql_database_, &QLineEdit::textChanged, this, [this] { _update_action_visibility(); });
  connect(sql_browse_, &QPushButton::clicked, this, [this] {
    QFileDialog dlg(this, QStringLiteral("Select Access database"), QString(),
                    QStringLiteral("Access DB (*.accdb *.mdb)"));
    dlg.setFileMode(QFileDialog::ExistingFile);
    // A cancelled dialog leaves the database field as it was.
    if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    sql_database_->setText(dlg.selectedFiles().first());
  });
  _update_sql_rows();
  return w;
}

void DataSourceScreen::_update_sql_rows() {
  // The prefix is compared because the entry carries extra words, as in "Access (Windows only)".
  // For such a file database the server and user rows are hidden but keep their text, and collect
  // still reads them; the password row stays in view.
  const bool access = sql_kind_->currentText().startsWith(QStringLiteral("Access"));
  sql_form_->setRowVisible(sql_server_, !access);
  sql_form_->setRowVisible(sql_user_, !access);
  sql_browse_->setVisible(access);
  sql_database_->setPlaceholderText(access ? QStringLiteral("Path to .accdb / .mdb file")
                                           : QStringLiteral("Database name"));
}

QWidget* DataSourceScreen::_build_api() {
  auto [w, v] = panel_box();
  QFormLayout* form = form_layout();
  api_url_ = line_edit("apiUrl", QStringLiteral("https://example.com/api/v1/items"));
  add_row(form, QStringLiteral("API URL:"), api_url_);
  v->addLayout(form);
  v->addWidget(theme::caption(QStringLiteral("Request params (HEAD→header · GET→query · POST→body)")));
  // Logical columns 0 to 5 are method, key, value, destination, delete button and secret mark. The
  // other methods address cells by these numbers, so inserting a column means changing them all.
  params_ = new QTableWidget(0, 6);
  params_->setObjectName(QStringLiteral("apiParams"));
  params_->setHorizontalHeaderLabels(
      {QStringLiteral("METHOD"), QStringLiteral("KEY"), QStringLiteral("VALUE"), QStringLiteral("GOES TO"), QString(),
       QStringLiteral("SECRET")});
  params_->verticalHeader()->hide();
  params_->verticalHeader()->setDefaultSectionSize(36);
  params_->setShowGrid(false);
  params_->setFrameShape(QFrame::NoFrame);
  QHeaderView* h = params_->horizontalHeader();
  h->setSectionResizeMode(0, QHeaderView::Fixed);
  h->setSectionResizeMode(1, QHeaderView::Stretch);
  h->setSectionResizeMode(2, QHeaderView::Stretch);
  h->setSectionResizeMode(3, QHeaderView::Fixed);
  h->setSectionResizeMode(4, QHeaderView::Fixed);
  h->setSectionResizeMode(SECRET_COLUMN, QHeaderView::Fixed);
  // Moving a section changes where it is drawn, not its logical index. The mark appears between
  // VALUE and GOES TO, yet code still finds it in column 5.
  h->moveSection(SECRET_COLUMN, 3);  // beside the value it hides
  params_->setColumnWidth(0, 92);
  params_->setColumnWidth(3, 84);
  params_->setColumnWidth(4, 40);
  params_->setColumnWidth(SECRET_COLUMN, 72);
  // The table is passed as the parent on purpose: the delegate casts its parent back to the table
  // to find a row's secret mark.
  params_->setItemDelegate(new ParamCellDelegate({1, 2}, params_));
  params_->setFixedHeight(150);
  v->addWidget(params_);
  v->addWidget(theme::hint(
      QStringLiteral("Method routes each row: HEAD → header · GET → query param · POST → body field.")));
  // The table starts with one blank row for typing. _load_from_settings counts on it when it works
  // out which row to fill.
  _add_param_row();
  connect(params_, &QTableWidget::cellChanged, this, &DataSourceScreen::_on_param_changed);
  connect(api_url_, &QLineEdit::textChanged, this, [this] { _update_action_visibility(); });
  return w;
}

void DataSourceScreen::_add_param_row(const std::string& method, const std::string& key, const std::string& value) {
  // Setting items emits cellChanged, which would run _on_param_changed on a half-built row and
  // could add yet another row from inside this call.
  const QSignalBlocker block(params_);
  const int row = params_->rowCount();
  params_->insertRow(row);
  auto* combo = new QComboBox;
  combo->setObjectName(QStringLiteral("paramMethod"));
  // Narrow column: "HEAD" must fit beside the arrow.
  combo->setStyleSheet(
      QStringLiteral("QComboBox{padding:4px 2px 4px 8px;} QComboBox::drop-down{width:18px;}"));
  for (const auto& m : METHODS) combo->addItem(qs(m));
  // An empty method leaves the first entry selected. The combo is not editable, so a method
  // missing from METHODS changes nothing either.
  if (!method.empty()) combo->setCurrentText(qs(method));
  params_->setCellWidget(row, 0, combo);
  params_->setItem(row, 1, new QTableWidgetItem(qs(key)));
  params_->setItem(row, 2, new QTableWidgetItem(qs(value)));
  auto* chip_box = new QWidget;
  auto* cl = new QHBoxLayout(chip_box);
  cl->setContentsMargins(0, 0, 0, 0);
  auto* chip = new QLabel;
  chip->setObjectName(QStringLiteral("paramChip"));
  cl->addWidget(chip, 0, Qt::AlignCenter);
  params_->setCellWidget(row, 3, chip_box);
  // The cells under the embedded widgets get items without flags, so they can be neither selected
  // nor edited behind the chip, the button or the check box.
  auto* goes = new QTableWidgetItem;
  goes->setFlags(Qt::NoItemFlags);
  params_->setItem(row, 3, goes);
  auto* del_box = new QWidget;
  auto* dl = new QHBoxLayout(del_box);
  dl->setContentsMargins(0, 0, 0, 0);
  auto* del = button(QStringLiteral("✕"), "delRow");
  del->setFlat(true);
  del->setCursor(Qt::PointingHandCursor);
  del->setToolTip(QStringLiteral("Remove this row"));
  dl->addWidget(del, 0, Qt::AlignCenter);
  params_->setCellWidget(row, 4, del_box);
  auto* last = new QTableWidgetItem;
  last->setFlags(Qt::NoItemFlags);
  params_->setItem(row, 4, last);
  auto* mark = new QCheckBox;
  mark->setObjectName(QStringLiteral("paramSecret"));
  // A credential's tick is disabled, yet must read as ticked in either theme.
  mark->setStyleSheet(QStringLiteral("QCheckBox::indicator:checked:disabled{background:%1;border-color:%1;}")
                          .arg(theme::color(QStringLiteral("DIS_TEXT"))));
  auto* mark_box = new QWidget;
  auto* ml = new QHBoxLayout(mark_box);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->addWidget(mark, 0, Qt::AlignCenter);
  params_->setCellWidget(row, SECRET_COLUMN, mark_box);
  auto* mark_item = new QTableWidgetItem;
  mark_item->setFlags(Qt::NoItemFlags);
  params_->setItem(row, SECRET_COLUMN, mark_item);
  // Runs once the key item and the check box are both in place, since it reads one to set the
  // other, and before toggled is connected, so the initial tick is not taken for a click.
  show_secret_mark(params_, row);
  // The handler also repaints by hand: the delegate reads the check box while painting, and
  // toggling it changes no item in the table, so the view would not refresh on its own.
  connect(mark, &QCheckBox::toggled, this, [this, mark](bool on) {
    if (mark->isEnabled()) mark->setProperty("marked", on);  // a credential's own tick is no mark of the owner's
    params_->viewport()->update();  // the value turns masked or clear
  });
  // The chip is found by searching for the row that holds this combo, so the call has to wait
  // until both are set in the table. The combo's signal is connected afterwards for later changes.
  _update_chip(combo);
  connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] { _update_chip(combo); });
  // The row is searched for by its container widget at the moment of the click. A row number
  // captured here would be wrong as soon as a row above it was removed.
  connect(del, &QPushButton::clicked, this, [this, del_box] {
    // The last remaining row cannot be removed, so there is still a place to type a parameter.
    if (params_->rowCount() <= 1) return;
    for (int r = 0; r < params_->rowCount(); ++r)
      if (params_->cellWidget(r, 4) == del_box) {
        params_->removeRow(r);
        break;
      }
  });
}

// Takes the combo rather than a row number because rows shift when others are removed. HEAD gives
// "header", GET gives "query", and any other method gives "body".
void DataSourceScreen::_update_chip(QComboBox* method) {
  for (int r = 0; r < params_->rowCount(); ++r) {
    if (params_->cellWidget(r, 0) != method) continue;
    auto* chip = params_->cellWidget(r, 3)->findChild<QLabel*>();
    const QString m = method->currentText();
    chip->setText(m == QLatin1String("HEAD") ? QStringLiteral("header")
                  : m == QLatin1String("GET") ? QStringLiteral("query")
                                              : QStringLiteral("body"));
    chip->setProperty("chip", m == QLatin1String("HEAD") ? QStringLiteral("ok") : QStringLiteral("muted"));
    // Qt does not re-evaluate a style sheet when a dynamic property changes, so the chip is
    // unpolished and polished again to pick up the colours for its new "chip" value.
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
    chip->adjustSize();  // the chip's padding arrives with the polish
    chip->updateGeometry();
    return;
  }
}

// Reacts to edits of the key column. Such an edit refreshes the row's secret mark, and if it fills
// in the last row a new blank one is added: with three rows, a key typed in row 2 makes a fourth,
// while one typed in row 0 adds none.
void DataSourceScreen::_on_param_changed(int row, int column) {
  if (column == 1) show_secret_mark(params_, row);
  if (column != 1 || row != params_->rowCount() - 1) return;
  const QTableWidgetItem* it = params_->item(row, 1);
  if (it && !it->text().trimmed().isEmpty()) _add_param_row();
}

// Turns the rows into parameters in table order. Rows without a key are skipped, which drops the
// blank typing row; keys are trimmed but values are kept exactly as typed, and a repeated key is
// passed on twice.
std::vector<ApiParam> DataSourceScreen::_collect_params() const {
  std::vector<ApiParam> out;
  for (int r = 0; r < params_->rowCount(); ++r) {
    const QTableWidgetItem* k = params_->item(r, 1);
    const QString key = k ? k->text().trimmed() : QString();
    if (key.isEmpty()) continue;
    const auto* combo = qobject_cast<QComboBox*>(params_->cellWidget(r, 0));
    const QTableWidgetItem* v = params_->item(r, 2);
    out.push_back({combo ? s_(combo->currentText()) : METHODS[0], s_(key), v ? s_(v->text()) : std::string()});
  }
  return out;
}

QWidget* DataSourceScreen::_build_tallio() {
  auto [w, v] = panel_box();
  QFormLayout* form = form_layout();
  tl_url_ = line_edit("tlUrl", QStringLiteral("https://your-server.example.com/api/items"));
  tl_key_ = line_edit("tlKey", QStringLiteral("stored encrypted"));
  tl_key_->setEchoMode(QLineEdit::Password);
  add_row(form, QStringLiteral("API URL:"), tl_url_);
  add_row(form, QStringLiteral("API key:"), tl_key_);
  v->addLayout(form);
  auto* h = theme::hint(QStringLiteral("The key is sent with every request as the <b>X-Api-Key</b> request header. "
                                       "Items and all their details are <b>imported</b> into the app's database."));
  h->setTextFormat(Qt::RichText);
  v->addWidget(h);
  // The address alone decides whether the buttons show, so the key field needs no such connection.
  connect(tl_url_, &QLineEdit::textChanged, this, [this] { _update_action_visibility(); });
  return w;
}

QFrame* DataSourceScreen::_build_mapping() {
  QFrame* c = theme::card(QStringLiteral("cyan"));
  c->setObjectName(QStringLiteral("card"));
  c->setProperty("role", QStringLiteral("mapping"));
  auto* l = static_cast<QVBoxLayout*>(c->layout());
  auto* head = new QHBoxLayout;
  head->addWidget(theme::caption(QStringLiteral("Field mapping")));
  auto* chip = new QLabel(QStringLiteral("only needed when name / SKU aren't auto-detected"));
  chip->setProperty("chip", QStringLiteral("muted"));
  head->addWidget(chip);
  head->addStretch(1);
  l->addLayout(head);
  auto* form = new QFormLayout;
  map_name_ = new MappingCombo;
  map_name_->setObjectName(QStringLiteral("mapName"));
  map_sku_ = new MappingCombo;
  map_sku_->setObjectName(QStringLiteral("mapSku"));
  for (auto* m : {map_name_, map_sku_}) {
    m->setMinimumWidth(260);
    // The hook is given its own combo so that, after a background read, the very list the user
    // clicked is the one that opens.
    m->before_popup = [this, m] { return _lazy_load_columns(m); };
  }
  add_row(form, QStringLiteral("Item Name →"), map_name_);
  add_row(form, QStringLiteral("SKU Number →"), map_sku_);
  l->addLayout(form);
  l->addWidget(theme::hint(QStringLiteral("Auto-detected when possible; set manually if name/SKU aren't found."), 11,
                           false));
  return c;
}

// ------------------------------------------------------------------ source type

QString DataSourceScreen::kind() const { return kind_->currentData().toString(); }

// A key that is not in the list falls back to the first entry. When the index does not change no
// signal follows, so a caller that needs the screen refreshed regardless has to do it itself.
void DataSourceScreen::set_kind(const QString& key) {
  int idx = kind_->findData(key);
  if (idx < 0) idx = 0;
  if (idx == kind_->currentIndex()) return;
  kind_->setCurrentIndex(idx);
}

void DataSourceScreen::_on_kind_changed() {
  const std::string k = s_(kind());
  // active_kind_ names the type whose mapping is still in the two fields, while kind() already
  // gives the new one. During loading the fields are not filled yet, and storing them would
  // overwrite the remembered mapping with blanks.
  if (!loading_ && k != active_kind_) {
    // Example: with "Title" and "Code" typed for csv, switching to sql saves that pair under "csv"
    // and shows sql's own pair, or blanks if it has none. Switching back restores "Title" and
    // "Code".
    mapping_memory_[active_kind_] = {s_(map_name_->currentText().trimmed()), s_(map_sku_->currentText().trimmed())};
    active_kind_ = k;
    const auto it = mapping_memory_.find(k);
    map_name_->setEditText(it == mapping_memory_.end() ? QString() : qs(it->second.first));
    map_sku_->setEditText(it == mapping_memory_.end() ? QString() : qs(it->second.second));
  }
  for (auto& [key, panel] : panels_) panel->setVisible(key == k);
  const bool builtin = k == "builtin";
  // One of the two gets the spare height: the card for the builtin type, otherwise the filler
  // below, which keeps the short forms at the top of the page.
  page_layout_->setStretchFactor(source_card_, builtin ? 1 : 0);
  page_layout_->setStretchFactor(bottom_space_, builtin ? 0 : 1);
  upsert_hint_->setVisible(!builtin);
  // The doubled ampersand is Qt's escape for a literal one; a single one would turn the next
  // character into a keyboard shortcut.
  main_btn_->setText(builtin                          ? QStringLiteral("Save catalog")
                     : (k == "api" || k == "tallio") ? QStringLiteral("Save && Import items")
                                                     : QStringLiteral("Save && Look up"));
  _update_action_visibility();
  // Skipped while loading, because _load_from_settings calls this method again at its end with
  // loading_ cleared, and one rebuild is enough.
  if (builtin && !loading_) _rebuild_builtin_table();
}

// Tells whether the chosen source has the least it needs to be tried. SQL accepts a server or a
// database, as an Access file has no server; blanks alone do not count, and the builtin type gives
// false since it has nothing to connect to.
bool DataSourceScreen::_has_input() const {
  const std::string k = s_(kind());
  if (k == "csv") return !csv_path_->text().trimmed().isEmpty();
  if (k == "sql") return !sql_database_->text().trimmed().isEmpty() || !sql_server_->text().trimmed().isEmpty();
  if (k == "api") return !api_url_->text().trimmed().isEmpty();
  if (k == "tallio") return !tl_url_->text().trimmed().isEmpty();
  return false;
}

void DataSourceScreen::_update_action_visibility() {
  const std::string k = s_(kind());
  if (k == "builtin") {
    test_btn_->hide();
    map_card_->hide();
    // For the builtin type the button is offered while the stored settings still name another
    // source, when pressing it would make a difference.
    main_btn_->setVisible(ctx.settings.source.kind != "builtin");
    return;
  }
  const bool input = _has_input();
  test_btn_->setVisible(input);
  main_btn_->setVisible(input);
  // The mapping card needs both an address or path and an earlier _reveal for this type, so it
  // stays out of the way until a test, a load or the stored settings give a reason to show it.
  map_card_->setVisible(input && revealed_.count(k));
}

// The type stays in the set afterwards, so clearing the input hides the mapping card and typing
// again brings it back without another test.
void DataSourceScreen::_reveal(const std::string& k) {
  revealed_.insert(k);
  _update_action_visibility();
}

// ------------------------------------------------------------------ settings

SourceConfig DataSourceScreen::collect() {
  return log_errors("DataSourceScreen.collect", [&] {
    // The mapping in the fields reaches mapping_memory_ when the type changes, so the current pair
    // is stored here first. Without this the mappings written below would hold an outdated pair
    // for the active type.
    mapping_memory_[active_kind_] = {s_(map_name_->currentText().trimmed()), s_(map_sku_->currentText().trimmed())};
    SourceConfig c;
    c.kind = s_(kind());
    c.map_name = s_(map_name_->currentText().trimmed());
    c.map_sku = s_(map_sku_->currentText().trimmed());
    c.mappings = Json::object();
    // The pairs of the other types go along too, so saving one source does not lose the mappings
    // entered for the rest.
    for (const auto& [k, pair] : mapping_memory_) c.mappings[k] = Json{{"name", pair.first}, {"sku", pair.second}};
    c.file_path = s_(csv_path_->text().trimmed());
    c.file_modified = s_(csv_modified_);
    // Keeps the first word: "Access (Windows only)" is stored as "Access", while "MySQL" stays
    // whole. _load_from_settings maps the short form back to the list entry.
    c.db_kind = s_(sql_kind_->currentText().section(QLatin1Char(' '), 0, 0));
    c.sql_server = s_(sql_server_->text().trimmed());
    c.sql_database = s_(sql_database_->text().trimmed());
    c.sql_username = s_(sql_user_->text().trimmed());
    // The password is taken untrimmed, unlike the fields around it, because spaces can be part of
    // it.
    c.set_password(s_(sql_password_->text()));
    // No field on this screen edits the connection string, so the stored one is carried over;
    // otherwise saving would blank it.
    c.connection_string = ctx.settings.source.connection_string;
    c.query = s_(sql_query_->text().trimmed());
    c.url = s_(api_url_->text().trimmed());
    // The stored names are passed in so that marks without a row in the table survive the save.
    c.secret_params = secret_marks(params_, ctx.settings.source.secret_params);
    c.set_params(_collect_params());
    c.tl_url = s_(tl_url_->text().trimmed());
    c.set_api_key(s_(tl_key_->text()));
    c.encrypt_credentials();  // a password typed into an address, too
    c.builtin_fields = _builtin_fields();
    c.builtin_sort_key = sort_key_;
    c.builtin_sort_asc = sort_asc_;
    return c;
  });
}

void DataSourceScreen::_load_from_settings() {
  // While this is set, _on_kind_changed neither saves the mapping fields nor rebuilds the builtin
  // table, so the widgets can be filled in any order without one step undoing another.
  loading_ = true;
  const SourceConfig& s = ctx.settings.source;
  mapping_memory_.clear();
  if (s.mappings.is_object())
    for (const auto& [k, v] : s.mappings.items()) {
      if (!v.is_object()) continue;
      mapping_memory_[k] = {v.value("name", std::string()), v.value("sku", std::string())};
    }
  // If the stored mappings lack the current type, the single name/SKU pair is used for it. An
  // existing entry wins, and a pair with both parts empty is not worth adding.
  if (!s.kind.empty() && !mapping_memory_.count(s.kind) && (!s.map_name.empty() || !s.map_sku.empty()))
    mapping_memory_[s.kind] = {s.map_name, s.map_sku};
  set_kind(s.kind.empty() ? QStringLiteral("builtin") : qs(s.kind));
  {
    std::string text;
    // Joins the field names for editing: "size" and "color" become "size, color".
    for (const auto& f : s.builtin_fields) text += (text.empty() ? "" : ", ") + f;
    fields_edit_->setText(qs(text));
  }
  sort_key_ = s.builtin_sort_key.empty() ? "name" : s.builtin_sort_key;
  sort_asc_ = s.builtin_sort_asc;
  csv_path_->setText(qs(s.file_path));
  csv_modified_ = qs(s.file_modified);
  // The reverse of the shortening in collect. Any other value, an empty one included, selects
  // MSSQL.
  sql_kind_->setCurrentText(s.db_kind == "Access" ? QStringLiteral("Access (Windows only)")
                            : s.db_kind == "MySQL" ? QStringLiteral("MySQL")
                                                   : QStringLiteral("MSSQL"));
  sql_server_->setText(qs(s.sql_server));
  sql_database_->setText(qs(s.sql_database));
  sql_user_->setText(qs(s.sql_username));
  try {
    sql_password_->setText(qs(s.get_password()));
  } catch (const std::exception&) {
    // A stored secret that no longer decrypts is typed again by the user.
  }
  if (!s.query.empty()) sql_query_->setText(qs(s.query));
  if (!s.url.empty()) api_url_->setText(qs(s.url));
  tl_url_->setText(qs(s.tl_url));
  try {
    tl_key_->setText(qs(s.get_api_key()));
  } catch (const std::exception&) {
  }
  std::vector<ApiParam> params;
  // If the parameters cannot be read through get_params, the stored list is shown as it stands, so
  // the user still sees the rows and can type the values again.
  try {
    params = s.get_params();
  } catch (const std::exception&) {
    params = s.params;
  }
  for (const auto& p : params) {
    _add_param_row();
    // The call above appends a fresh blank row, so the one to fill is the last but one. From a
    // single blank row, the first parameter makes two rows and fills row 0, the second makes three
    // and fills row 1, and the bottom row stays blank.
    const int r = params_->rowCount() - 2;
    // With signals blocked, setting the key does not reach _on_param_changed, which is why
    // show_secret_mark is called by hand at the end of the loop.
    const QSignalBlocker block(params_);
    static_cast<QComboBox*>(params_->cellWidget(r, 0))->setCurrentText(p.method.empty() ? QStringLiteral("GET")
                                                                                        : qs(p.method));
    params_->item(r, 1)->setText(qs(p.key));
    params_->item(r, 2)->setText(qs(p.value));
    // A credential's key is not recorded as the owner's mark even when the settings count it as
    // secret. If the key is later renamed to something ordinary, the tick goes with the old name.
    secret_mark(params_, r)->setProperty("marked", s.is_secret_param(p.key) && !secret_store::is_credential_key(p.key));
    show_secret_mark(params_, r);
  }
  // Read back from the combo and not from the settings, because set_kind may have fallen back to
  // the first entry for an unknown type.
  active_kind_ = s_(kind());
  const auto it = mapping_memory_.find(active_kind_);
  map_name_->setEditText(it == mapping_memory_.end() ? QString() : qs(it->second.first));
  map_sku_->setEditText(it == mapping_memory_.end() ? QString() : qs(it->second.second));
  // A source that was already saved shows its mapping card straight away, without a new test.
  if (s.kind == "csv" || s.kind == "sql" || s.kind == "api" || s.kind == "tallio") revealed_.insert(s.kind);
  loading_ = false;
  // Called directly because set_kind emits nothing when the stored type was already selected, and
  // a call made during loading skipped part of the work. loading_ has to be cleared first.
  _on_kind_changed();
  _try_populate_columns();
}

// ------------------------------------------------------------------ columns

void DataSourceScreen::populate_columns(const std::vector<std::string>& columns) {
  const auto [guess_name, guess_sku] = auto_detect(columns);
  auto fill = [&](QComboBox* combo, const std::optional<std::string>& guess) {
    // Clearing the combo also wipes its text, so what the user had typed is kept aside. It wins
    // over the detected column: with "Title" typed and "Name" guessed the field still says
    // "Title", and the guess is used when the field was blank.
    const QString kept = combo->currentText().trimmed();
    const QSignalBlocker block(combo);
    combo->clear();
    // The blank first entry lets the user choose no column. It also means an unfilled list has at
    // most one item, which _lazy_load_columns relies on.
    combo->addItem(QString());
    for (const auto& c : columns) combo->addItem(qs(c));
    combo->setEditText(!kept.isEmpty() ? kept : guess ? qs(*guess) : QString());
  };
  fill(map_name_, guess_name);
  fill(map_sku_, guess_sku);
}

void DataSourceScreen::_try_populate_columns() {
  // Limited to files because this reads the columns on the calling thread, without a job. The
  // other types wait until a list is opened or a test is run.
  if (kind() != QLatin1String("csv") || csv_path_->text().trimmed().isEmpty()) return;
  try {
    auto src = build_source(collect());
    const auto cols = src->columns();
    if (!cols.empty()) populate_columns(cols);
  } catch (...) {
    // The drop-downs stay as they are; the user can still type.
  }
}

// Returns true if the list should open now, and false if a job has started that will open it when
// it ends. Once either combo holds more than the blank entry, the columns count as read and the
// source is not asked again.
bool DataSourceScreen::_lazy_load_columns(MappingCombo* combo) {
  if (busy_ || map_name_->count() > 1 || map_sku_->count() > 1) return true;
  if (kind() == QLatin1String("builtin")) return true;
  // Collected before the job starts, since the widgets may be read on their own thread only. The
  // job works on its copy.
  const SourceConfig cfg = collect();
  // The list opens once the columns are in, with whatever they gave.
  return !_run_job<std::vector<std::string>>(
      QStringLiteral("⏳ Reading the source's columns…"),
      [cfg](JobRunner::Job&) { return build_source(cfg)->columns(); },
      [this, combo](JobResult<std::vector<std::string>> r) {
        if (r.value && !r.value->empty()) populate_columns(*r.value);
        // The user may have left the screen while the columns were being read, and a list should
        // not pop up over another page.
        if (isVisible()) combo->open_list();
      });
}

std::optional<std::string> DataSourceScreen::_mapping_warning(const std::vector<std::string>& columns,
                                                              const std::string& name, const std::string& sku) const {
  // With nothing typed, one detected column is enough to stay silent. As soon as either name is
  // typed, detection is not consulted and just the typed names are checked.
  if (name.empty() && sku.empty()) {
    const auto [n, s] = auto_detect(columns);
    if (!n && !s) return std::string("couldn't auto-detect Item Name / SKU — set them below");
    return std::nullopt;
  }
  // The comparison is exact, including case. With columns "Title" and "Code", the name "Title" and
  // the SKU "code", the message is "SKU column 'code' not found in the source — pick from the list
  // below".
  auto has = [&](const std::string& c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  std::vector<std::string> missing;
  if (!name.empty() && !has(name)) missing.push_back("Item Name column '" + name + "'");
  if (!sku.empty() && !has(sku)) missing.push_back("SKU column '" + sku + "'");
  if (missing.empty()) return std::nullopt;
  std::string out = missing[0];
  if (missing.size() > 1) out += " and " + missing[1];
  return out + " not found in the source — pick from the list below";
}

// ------------------------------------------------------------------ busy work

void DataSourceScreen::_set_busy(bool on, const QString& text) {
  busy_ = on;
  source_body_->setEnabled(!on);
  map_card_->setEnabled(!on);
  main_btn_->setEnabled(!on);
  test_btn_->setEnabled(!on);
  if (on) {
    _set_status(text, std::nullopt, theme::color(QStringLiteral("ON_TINT_BUSY")));
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
    busy_bar_->hide();
    cancel_btn_->hide();
  }
}

// Prepares the screen for a job and returns false if one is still running. In that case busy_ is
// left unchanged, so the caller must not start its work.
bool DataSourceScreen::_begin_job(const QString& text, BusyCancel cancel, std::function<void()> abandoned) {
  if (jobs_.busy()) {
    // Only a test given up on runs on without the screen; it ends with its
    // connector's own time limit.
    _set_status(QStringLiteral("⏳ The cancelled test is still ending — try again in a moment."), std::nullopt,
                theme::color(QStringLiteral("ON_TINT_BUSY")));
    return false;
  }
  // The step's text goes when the step does; the caller reports the outcome.
  before_status_ = status_->text();
  // Text and style are saved before _set_busy overwrites them with the step's message; _end_job
  // puts both back.
  before_style_ = status_->styleSheet();
  busy_text_ = text;
  busy_cancel_ = cancel;
  abandoned_ = std::move(abandoned);
  // Restarts the sweep, so a job without a known total begins with an empty bar and not where the
  // last one stopped.
  busy_step_ = 0;
  _set_busy(true, text);
  cancel_btn_->setEnabled(true);
  cancel_btn_->setVisible(cancel != BusyCancel::none);
  busy_bar_->setRange(0, BUSY_BAR_STEPS);
  busy_bar_->setValue(0);
  busy_bar_->show();
  busy_tick_->start();
  // Paints at once, so the busy look is visible even if the calling code does not return to the
  // event loop right away.
  repaint();
  return true;
}

// Passes on whether the job was accepted. On refusal the preparation is undone first and the
// message set afterwards, because _end_job restores the earlier status text and would wipe the
// message.
bool DataSourceScreen::_started(bool started) {
  if (!started) {
    _end_job();
    _set_status(QStringLiteral("⏳ Busy — wait until the running job ends"), std::nullopt,
                theme::color(QStringLiteral("ON_TINT_BUSY")));
  }
  return started;
}

void DataSourceScreen::_end_job() {
  // Makes a second call harmless: without it the cursor would be restored twice and the saved
  // status would replace a result reported in between.
  if (!busy_) return;
  busy_tick_->stop();
  busy_cancel_ = BusyCancel::none;
  abandoned_ = nullptr;
  _set_busy(false);
  // The earlier status returns here, so an outcome has to be written after this call, not before.
  status_->setText(before_status_);
  status_->setStyleSheet(before_style_);
}

void DataSourceScreen::_on_cancel() {
  if (!busy_) return;
  if (busy_cancel_ == BusyCancel::abandon) {
    // The screen is free at once; the job's result is never handed over.
    auto abandoned = std::move(abandoned_);
    jobs_.abandon();
    // _end_job clears abandoned_, hence the callback was moved into a local beforehand. It runs
    // after the status has been restored, so its "cancelled" message is the one that stays.
    _end_job();
    if (abandoned) abandoned();
    return;
  }
  // For other jobs the screen stays busy until the job itself ends. The button is disabled to show
  // that the request was taken and to prevent a second one.
  jobs_.cancel();
  cancel_btn_->setEnabled(false);
}

void DataSourceScreen::_show_progress() {
  if (!busy_) return;
  const auto progress = jobs_.progress();
  // With 30 of 120 done the bar stands at 12 × 30 / 120 = 3. Multiplying first avoids an integer
  // division that would give 0 until the end, and the min keeps a count above the total from
  // overrunning the bar.
  if (progress.second > 0)
    busy_bar_->setValue(BUSY_BAR_STEPS * std::min(progress.first, progress.second) / progress.second);
  else
    busy_bar_->setValue(busy_step_ = (busy_step_ + 1) % (BUSY_BAR_STEPS + 1));
  // Built from the saved step text and not from the label, otherwise the counters would pile up
  // with each tick.
  status_->setText(progress_text(busy_text_, progress));
}

// An explicit colour wins; otherwise ok picks it, and a missing ok is shown like a success.
void DataSourceScreen::_set_status(const QString& text, std::optional<bool> ok, const QString& color) {
  QString c = color;
  if (c.isEmpty()) c = theme::color(ok.value_or(true) ? QStringLiteral("OK") : QStringLiteral("BAD"));
  status_->setStyleSheet(QStringLiteral("font-size:12px;color:%1;").arg(c));
  status_->setText(text);
}

// ------------------------------------------------------------------ test and load

bool DataSourceScreen::do_test(TestDone done) {
  return log_errors("DataSourceScreen.do_test", [&] {
    // Tests what is in the widgets without saving it. The snapshot is taken before the job starts
    // and is used again in the callback, so both speak of the same settings.
    const SourceConfig cfg = collect();
    struct Tested {
      std::pair<bool, std::string> result{false, ""};
      std::vector<std::string> columns;
    };
    return _run_job<Tested>(
        QStringLiteral("⏳ Testing connection…"),
        // Owns all it uses: a cancelled test is left to finish alone.
        [cfg](JobRunner::Job&) {
          return log_errors("DataSourceScreen.do_test", [&] {
            Tested out;
            auto src = build_source(cfg);
            out.result = src->test();
            // A failed connection is already the answer, so the columns are not asked for.
            if (!out.result.first) return out;
            // Columns are an extra here: a source that passes its test but cannot list them still
            // counts as working, just without a mapping check.
            try {
              out.columns = src->columns();
            } catch (...) {
              out.columns.clear();
            }
            return out;
          });
        },
        [this, cfg, done](JobResult<Tested> r) {
          JobResult<std::pair<bool, std::string>> out;
          out.error = r.error;
          if (r.value) {
            out.value = r.value->result;
            const std::vector<std::string>& cols = r.value->columns;
            if (!cols.empty()) {
              // Checked against the names the test was started with. populate_columns may put
              // detected names into blank fields, and reading those instead would hide the missing
              // mapping.
              const auto warning = _mapping_warning(cols, cfg.map_name, cfg.map_sku);
              populate_columns(cols);
              ctx.record_source_columns(cfg, cols);  // the Settings pickers offer them
              // The warning sign is more than decoration: _show_test looks for it in the text to
              // decide whether to reveal the mapping card.
              if (warning) out.value->second += "  ⚠ " + *warning;
            }
          }
          done(out);
        },
        BusyCancel::abandon, [done] { done({}); });
  });
}

void DataSourceScreen::_on_test() {
  if (busy_) return;
  // Catches what fails before the job is running, such as collecting the settings. Errors inside
  // the job arrive through the result handed to _show_test.
  try {
    do_test([this](JobResult<std::pair<bool, std::string>> r) { _show_test(r); });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
  }
}

void DataSourceScreen::_show_test(const JobResult<std::pair<bool, std::string>>& r) {
  // A result with neither value nor error is how do_test reports a cancelled test.
  if (!r.value && !r.error) {
    _set_status(QStringLiteral("✗ Test cancelled — nothing was changed."), false);
    return;
  }
  std::pair<bool, std::string> out;
  try {
    out = r.get();
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
    return;
  }
  // The connection works but the mapping needs attention, so the card is revealed and the line is
  // coloured as a warning even though it carries the tick.
  if (out.first && out.second.find("⚠") != std::string::npos) {
    _reveal(s_(kind()));
    _set_status(QStringLiteral("✓ ") + qs(out.second), true, theme::color(QStringLiteral("ON_TINT_WARN")));
    return;
  }
  _set_status((out.first ? QStringLiteral("✓ ") : QStringLiteral("✗ ")) + qs(out.second), out.first);
}

bool DataSourceScreen::do_load(bool replace, LoadDone done) {
  return log_errors("DataSourceScreen.do_load", [&] {
    // The settings are saved before the import starts, so they are kept even if the import then
    // fails, and the user can correct them without typing everything again.
    ctx.settings.source = collect();
    ctx.settings.save();
    const SourceConfig source = ctx.settings.source;
    const CatalogPath catalog = ctx.catalog_path();
    struct Loaded {
      // An empty result means that the mapping has to be set first, and mapping_columns then holds
      // the columns to offer. This is separate from an error, which travels in the job's own
      // result.
      std::optional<RefreshResult> result;
      std::vector<std::string> mapping_columns;
    };
    return _run_job<Loaded>(
        QStringLiteral("⏳ Saving & loading items…"),
        // A connection of its own on the worker: the catalog's connection
        // belongs to this thread.
        [source, catalog, replace](JobRunner::Job&) {
          return log_errors("DataSourceScreen.do_load", [&] {
            Loaded out;
            try {
              out.result = sync_catalog(source, catalog, replace);
            } catch (const MappingRequired& m) {
              out.mapping_columns = m.columns;
            }
            return out;
          });
        },
        [this, done](JobResult<Loaded> r) {
          ctx.clear_panels();  // the catalog may have changed under them
          JobResult<std::optional<RefreshResult>> out;
          out.error = r.error;
          if (r.value) {
            if (!r.value->result) populate_columns(r.value->mapping_columns);
            out.value = std::move(r.value->result);
          }
          done(std::move(out));
        });
  });
}

DataSourceScreen::ReplaceChoice DataSourceScreen::_confirm_replace() {
  const std::string selected = s_(kind());
  // Compares with the stored type, so this has to run before do_load, which overwrites the
  // settings with the new one. Reloading the same type merges without asking, and so does an empty
  // catalog, where there is nothing to replace.
  if (selected == ctx.settings.source.kind) return ReplaceChoice::merge;
  const std::size_t n = ctx.item_count();
  if (n == 0) return ReplaceChoice::merge;
  QMessageBox box(QMessageBox::Question, QStringLiteral("Switching data source"),
                  QStringLiteral("The database already has %1 item(s) from the previous source.").arg(n),
                  QMessageBox::NoButton, this);
  box.setInformativeText(QStringLiteral("Replace them with this source's items (also deletes their trained vectors), "
                                        "or merge this source into the existing items?"));
  QPushButton* replace = box.addButton(QStringLiteral("Replace all"), QMessageBox::DestructiveRole);
  QPushButton* merge = box.addButton(QStringLiteral("Merge"), QMessageBox::AcceptRole);
  box.addButton(QMessageBox::Cancel);
  // Enter picks the choice that deletes nothing.
  box.setDefaultButton(merge);
  dialogs::exec(&box);
  if (box.clickedButton() == replace) return ReplaceChoice::replace;
  if (box.clickedButton() == merge) return ReplaceChoice::merge;
  return ReplaceChoice::cancel;
}

void DataSourceScreen::_on_load() {
  if (busy_) return;
  const ReplaceChoice choice = _confirm_replace();
  if (choice == ReplaceChoice::cancel) return;
  const bool replace = choice == ReplaceChoice::replace;
  try {
    do_load(replace, [this, replace](JobResult<std::optional<RefreshResult>> r) { _show_load(replace, r); });
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
  }
}

// The outcomes are checked in a fixed order: a thrown error, an error reported by the source, a
// missing mapping, then success. The last two reveal the mapping card, since the source was
// reached.
void DataSourceScreen::_show_load(bool replace, const JobResult<std::optional<RefreshResult>>& result) {
  std::optional<RefreshResult> r;
  try {
    r = result.get();
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
    return;
  }
  if (r && r->source_error) {
    _set_status(QStringLiteral("✗ ") + qs(*r->source_error), false);
    return;
  }
  _reveal(s_(kind()));
  if (!r) {
    _set_status(QStringLiteral("Field mapping required — set Item Name / SKU below."), false);
    return;
  }
  // Example: merging 120 items with 3 gone from the source gives "✓ Loaded 120 items." followed by
  // the note that 3 item(s) were hidden. The note is left out when nothing was hidden.
  QString text = QStringLiteral("✓ %1 %2 items.").arg(replace ? QStringLiteral("Replaced with")
                                                              : QStringLiteral("Loaded"))
                     .arg(r->items.size());
  if (r->marked_deleted > 0)
    text += QStringLiteral("  %1 item(s) no longer in the source were hidden (training kept).")
                .arg(r->marked_deleted);
  _set_status(text, true);
}

void DataSourceScreen::_on_main() {
  if (kind() == QLatin1String("builtin"))
    _save_builtin();
  else
    _on_load();
}

// ------------------------------------------------------------------ file, clear

void DataSourceScreen::_browse_file() {
  if (busy_) return;
  guarded("DataSourceScreen._browse_file", [&] {
    QFileDialog dlg(this, QStringLiteral("Select data file"), QString(),
                    QStringLiteral("Data files (*.csv *.xls *.xlsx *.xlsm)"));
    dlg.setFileMode(QFileDialog::ExistingFile);
    if (dialogs::exec(&dlg) != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    const QString path = dlg.selectedFiles().first();
    csv_path_->setText(path);
    // The time is converted to UTC, which makes the fixed "+00:00" suffix correct: 09:30 in a zone
    // two hours ahead is kept as 07:30:00+00:00. A file without a valid time gives an empty
    // string.
    const QDateTime mtime = QFileInfo(path).lastModified().toUTC();
    csv_modified_ = mtime.isValid() ? mtime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00")
                                    : QString();
    // Picking a file selects the csv type as well. If it was already selected no change signal
    // follows, so the buttons are refreshed explicitly below.
    set_kind(QStringLiteral("csv"));
    ctx.settings.source = collect();
    _update_action_visibility();
    // Swallows its own errors, so an unreadable file does not stop the chosen path from being
    // saved on the next line.
    _try_populate_columns();
    ctx.settings.save();
  }, show_failure_);
}

void DataSourceScreen::_on_clear_db() {
  if (busy_) return;
  QInputDialog dlg(this);
  dlg.setWindowTitle(QStringLiteral("Clear DB"));
  dlg.setLabelText(QStringLiteral("This deletes ALL items, their trained vectors, and archived\n"
                                  "training images. This cannot be undone.\n\nEnter your PIN to confirm:"));
  dlg.setTextEchoMode(QLineEdit::Password);
  dlg.setInputMode(QInputDialog::TextInput);
  if (dialogs::exec(&dlg) != QDialog::Accepted) return;
  bool ok = false;
  try {
    // The typed PIN is trimmed before the check. A check that throws counts as a wrong PIN, so
    // nothing is deleted unless it clearly succeeded.
    ok = ctx.verify_pin(trim(s_(dlg.textValue())));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    dialogs::warning(this, QStringLiteral("Clear DB"), QStringLiteral("Incorrect PIN — nothing was cleared."));
    return;
  }
  // Clearing and redrawing the table share one handler: if either fails, the error is shown and
  // the success message is not reached.
  try {
    ctx.clear_catalog();
    _rebuild_builtin_table();
  } catch (const std::exception& e) {
    _set_status(QStringLiteral("✗ ") + qs(e.what()), false);
    return;
  }
  _set_status(QStringLiteral("Database and training images cleared."), true);
}

// Showing or hiding the screen just sets the flag; it reloads nothing and leaves a running job
// alone.
void DataSourceScreen::on_shown() { shown_ = true; }
void DataSourceScreen::on_hidden() { shown_ = false; }

}  // namespace velmo
