#pragma once
// Data Source: where the item list comes from. The user picks a source type,
// fills in its form, tests it, maps its columns to Item Name and SKU when
// they are not detected, and loads the items into the local catalog. For the
// built-in catalog the screen is its editor instead: catalog fields, the
// items table with search, sorting and scroll-loading, add / edit / delete,
// and import / export of a whole catalog file. Connectors and the sync are
// the context's; slow work runs as a job of the screen's runner while the
// window keeps painting and the status line shows its progress.
#include <QComboBox>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/context/app_context.h"
#include "core/context/job_runner.h"
#include "ui/widgets/job_post.h"
#include "core/store/catalog_import.h"
#include "core/util/settings.h"

class QFormLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace velmo {

struct SourceKind {
  const char* key;
  const char* label;
  const char* hint;
};
inline const std::vector<SourceKind> SOURCE_KINDS = {
    {"builtin", "Built-in DB", "manual entry"},    {"csv", "CSV / XLS", "live-lookup file"},
    {"sql", "SQL", "live-lookup database"},        {"api", "API", "imports all details"},
    {"tallio", "Tallio", "imports all details"},
};
inline const std::vector<std::string> DB_KINDS = {"Access (Windows only)", "MSSQL", "MySQL"};
inline const std::vector<std::string> METHODS = {"GET", "POST", "HEAD"};

inline constexpr int VISIBLE_FIELDS = 4;
inline constexpr int SCROLL_CHUNK = 20;
inline constexpr int ROW_HEIGHT = 42;

// An editable drop-down that asks for the source's columns before its list
// opens: before_popup returns false when it will open the list itself, once
// the columns are in.
class MappingCombo : public QComboBox {
  Q_OBJECT
 public:
  explicit MappingCombo(QWidget* parent = nullptr);
  std::function<bool()> before_popup;
  void showPopup() override;
  // Opens the list with what it holds, asking nothing.
  void open_list() { QComboBox::showPopup(); }
};

// A flat button that shows the hover icon while the mouse is over it.
class EditButton : public QPushButton {
  Q_OBJECT
 public:
  EditButton(const QIcon& normal, const QIcon& hover, QWidget* parent = nullptr);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QIcon normal_, hover_;
};

// Text that reads as a number sorts by value, ahead of every other text;
// other texts sort case-folded.
struct SortKey {
  bool is_text = false;
  double number = 0;
  std::string text;
  bool operator<(const SortKey& o) const;
};
SortKey sort_key_of(const std::string& text);

// How the job behind the busy state may be cancelled: not at all; by the
// work itself, which watches its stop request and stops where nothing is
// lost; or by giving up on it at once (work that owns everything it touches
// and writes nothing; see JobRunner::abandon).
enum class BusyCancel { none, cooperative, abandon };

class DataSourceScreen : public QWidget {
  Q_OBJECT
 public:
  explicit DataSourceScreen(AppContext& ctx, QWidget* parent = nullptr);
  ~DataSourceScreen() override;

  AppContext& ctx;

  // ---- source type, settings ------------------------------------------------
  void set_kind(const QString& key);
  QString kind() const;
  SourceConfig collect();
  void populate_columns(const std::vector<std::string>& columns);
  // The jobs behind Test and the main button. They return at once (false
  // when refused); `done` gets the outcome on this thread. A test's outcome
  // is (ok, message); a cancelled test gives none. A load's is what the sync
  // did, or nothing when a field mapping is required. A failure comes as
  // the result's error.
  using TestDone = std::function<void(JobResult<std::pair<bool, std::string>>)>;
  using LoadDone = std::function<void(JobResult<std::optional<RefreshResult>>)>;
  bool do_test(TestDone done);
  bool do_load(bool replace, LoadDone done);
  enum class ReplaceChoice { replace, merge, cancel };
  ReplaceChoice _confirm_replace();
  std::optional<std::string> _mapping_warning(const std::vector<std::string>& columns, const std::string& name,
                                              const std::string& sku) const;
  void _set_status(const QString& text, std::optional<bool> ok = true, const QString& color = QString());

  // ---- built-in catalog -------------------------------------------------------
  std::vector<std::string> _builtin_fields() const;
  void _apply_builtin_fields();
  void _rebuild_builtin_table();
  void _append_builtin_rows(int count);
  void _on_builtin_scroll();
  void _on_builtin_sort(int column);
  void _edit_builtin_item(std::optional<ItemId> item_id);
  void _delete_builtin_item(ItemId item_id, const std::string& label);
  void _save_builtin();
  int builtin_total() const { return static_cast<int>(rows_.size()); }
  int builtin_placed() const { return placed_; }

  // ---- catalog files ------------------------------------------------------------
  // Jobs as above: the file read, then imported; the catalog written to a file.
  using ImportDone = std::function<void(JobResult<ImportResult>)>;
  using ExportDone = std::function<void(JobResult<int>)>;
  bool _import_builtin_file(const std::string& path, ExistingItems existing, ImportDone done);
  bool _export_builtin_file(const std::string& path, ExportDone done);

  // ---- widgets tests drive ------------------------------------------------------
  QComboBox* kind_combo() const { return kind_; }
  QPushButton* main_button() const { return main_btn_; }
  QPushButton* test_button() const { return test_btn_; }
  QPushButton* clear_button() const { return clear_btn_; }
  QPushButton* cancel_button() const { return cancel_btn_; }
  QLabel* status_line() const { return status_; }
  QProgressBar* busy_bar() const { return busy_bar_; }
  QFrame* mapping_card() const { return map_card_; }
  QComboBox* map_name_combo() const { return map_name_; }
  QComboBox* map_sku_combo() const { return map_sku_; }
  QLineEdit* csv_path() const { return csv_path_; }
  QComboBox* sql_kind() const { return sql_kind_; }
  QLineEdit* sql_server() const { return sql_server_; }
  QLineEdit* sql_database() const { return sql_database_; }
  QLineEdit* sql_username() const { return sql_user_; }
  QLineEdit* sql_password() const { return sql_password_; }
  QLineEdit* sql_query() const { return sql_query_; }
  QPushButton* sql_browse() const { return sql_browse_; }
  QLineEdit* api_url() const { return api_url_; }
  QTableWidget* api_params() const { return params_; }
  QLineEdit* tl_url() const { return tl_url_; }
  QLineEdit* tl_key() const { return tl_key_; }
  QLineEdit* fields_edit() const { return fields_edit_; }
  QLineEdit* search_edit() const { return search_; }
  QTableWidget* items_table() const { return table_; }
  QLabel* count_line() const { return count_; }
  QPushButton* add_button() const { return add_btn_; }
  QPushButton* import_button() const { return import_btn_; }
  QPushButton* export_button() const { return export_btn_; }
  QLabel* upsert_hint() const { return upsert_hint_; }
  bool busy() const { return busy_; }
  // The window waits for the screen's jobs: they write the catalog. A test
  // given up on writes nothing and keeps nobody waiting.
  Q_INVOKABLE bool job_running() const { return busy_; }
  bool is_shown() const { return shown_; }

 public slots:
  void on_shown();
  void on_hidden();
  void _on_test();
  void _on_load();
  void _on_main();
  void _on_clear_db();
  void _browse_file();
  void _on_builtin_import();
  void _on_builtin_export();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Runs `work` as the screen's job while the window keeps painting: the
  // status line shows `text` with the job's progress, and Cancel, by
  // `cancel`, asks the job to stop or gives up on it (then `abandoned` tells
  // the outcome). The busy state ends before `done` gets the result. Refused
  // with a short status while the runner is still ending a job given up on.
  template <typename R>
  bool _run_job(const QString& text, std::function<R(JobRunner::Job&)> work, std::function<void(JobResult<R>)> done,
                BusyCancel cancel = BusyCancel::none, std::function<void()> abandoned = {}) {
    if (!_begin_job(text, cancel, std::move(abandoned))) return false;
    return _started(jobs_.start<R>(text.toStdString(), std::move(work), [this, done = std::move(done)](JobResult<R> r) {
      _end_job();
      if (done) done(std::move(r));
    }));
  }
  bool _begin_job(const QString& text, BusyCancel cancel, std::function<void()> abandoned);
  bool _started(bool started);
  void _end_job();
  void _on_cancel();
  void _show_progress();
  void _set_busy(bool on, const QString& text = QString());
  // A slot's failure (a settings save, the database), logged once by
  // guarded, goes to the status line; the screen stays usable.
  const std::function<void(const QString&)> show_failure_ = [this](const QString& text) {
    _set_status(QStringLiteral("✗ ") + text, false);
  };

  void _build();
  QWidget* _build_csv();
  QWidget* _build_sql();
  QWidget* _build_api();
  QWidget* _build_tallio();
  QWidget* _build_builtin();
  QFrame* _build_mapping();
  void _on_kind_changed();
  void _update_action_visibility();
  void _update_sql_rows();
  void _load_from_settings();
  void _try_populate_columns();
  bool _lazy_load_columns(MappingCombo* combo);
  bool _has_input() const;
  void _reveal(const std::string& kind);

  void _add_param_row(const std::string& method = "", const std::string& key = "", const std::string& value = "");
  void _on_param_changed(int row, int column);
  void _update_chip(QComboBox* method);
  std::vector<ApiParam> _collect_params() const;

  void _make_sort_images();
  void _on_builtin_filter_changed();
  void _update_count_status();
  void _clear_selection();
  void _select_item_row(ItemId item_id);
  std::optional<ItemId> _current_item() const;
  bool _import_records(std::shared_ptr<const CatalogFile> file, ExistingItems existing, ImportDone done);
  void _show_test(const JobResult<std::pair<bool, std::string>>& r);
  void _show_load(bool replace, const JobResult<std::optional<RefreshResult>>& r);
  void _show_import(ExistingItems mode, int clashes, const JobResult<ImportResult>& r);

  // A prepared row of the built-in table; details parsed when first needed.
  struct BuiltinRow {
    ItemId id = 0;
    std::string name;
    std::string sku;
    std::optional<std::string> details;
    mutable std::optional<std::map<std::string, std::string>> parsed;
    const std::map<std::string, std::string>& fields() const;
    std::string label;  // display_of when the row was prepared
  };

  std::string active_kind_ = "builtin";
  std::map<std::string, std::pair<std::string, std::string>> mapping_memory_;
  std::set<std::string> revealed_;
  bool loading_ = false;
  bool busy_ = false;
  bool shown_ = false;
  bool filling_ = false;
  // Results come back through this screen's event loop.
  JobRunner jobs_{post_to(this)};
  QTimer* busy_tick_ = nullptr;
  QString busy_text_, before_status_, before_style_;
  BusyCancel busy_cancel_ = BusyCancel::none;
  std::function<void()> abandoned_;
  int busy_step_ = 0;

  std::vector<BuiltinRow> rows_;
  int placed_ = 0;
  std::vector<std::string> shown_fields_;
  std::vector<std::string> hidden_fields_;
  QIcon pencil_, pencil_hover_;

  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* page_layout_ = nullptr;
  QFrame* source_card_ = nullptr;
  QWidget* source_body_ = nullptr;
  QComboBox* kind_ = nullptr;
  std::map<std::string, QWidget*> panels_;
  QPushButton* main_btn_ = nullptr;
  QPushButton* test_btn_ = nullptr;
  QPushButton* clear_btn_ = nullptr;
  QPushButton* cancel_btn_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* busy_bar_ = nullptr;
  QLabel* upsert_hint_ = nullptr;
  QFrame* map_card_ = nullptr;
  MappingCombo* map_name_ = nullptr;
  MappingCombo* map_sku_ = nullptr;
  QWidget* bottom_space_ = nullptr;

  QLineEdit* csv_path_ = nullptr;
  QString csv_modified_;
  QComboBox* sql_kind_ = nullptr;
  QLineEdit* sql_server_ = nullptr;
  QLineEdit* sql_database_ = nullptr;
  QPushButton* sql_browse_ = nullptr;
  QLineEdit* sql_user_ = nullptr;
  QLineEdit* sql_password_ = nullptr;
  QLineEdit* sql_query_ = nullptr;
  QFormLayout* sql_form_ = nullptr;
  QLineEdit* api_url_ = nullptr;
  QTableWidget* params_ = nullptr;
  QLineEdit* tl_url_ = nullptr;
  QLineEdit* tl_key_ = nullptr;

  QFrame* fields_box_ = nullptr;
  QLineEdit* fields_edit_ = nullptr;
  QLineEdit* search_ = nullptr;
  QTableWidget* table_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* add_btn_ = nullptr;
  QPushButton* import_btn_ = nullptr;
  QPushButton* export_btn_ = nullptr;
  std::string sort_key_ = "name";
  bool sort_asc_ = true;
};

}  // namespace velmo
