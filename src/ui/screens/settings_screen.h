#pragma once
// The Settings screen: camera and focus, match threshold, theme, marker
// measurement and its set-up actions, colour mode, hands-free switches,
// clipboard and auto-type, what a scan result shows, the shared catalog and
// the data backup.
// Every change is written to config.json at once (a number once it is
// committed, not at each keystroke); there is no Apply button.
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

#include <vector>

#include "core/context/job_runner.h"
#include "ui/widgets/job_post.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace velmo {

class AppContext;

// Measurement set-up actions shared with the first-run wizard. Each shows
// its outcome in a message box.
// Asks where to save the printable marker sheet and writes it there.
void generate_marker_sheet(QWidget* parent, AppContext& ctx);
// Grabs one settled frame and stores it as the empty-tray reference.
void capture_empty_tray(QWidget* parent, AppContext& ctx);
// A small action button ("sm" style) with its object name.
QPushButton* small_button(const QString& text, const char* name);

class SettingsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsScreen(AppContext& ctx, QWidget* parent = nullptr);

  // Probes the cameras as a job (it may take seconds); the list is refilled
  // and saved when the job is back.
  void detect_cameras();
  // The window waits while the screen's job (camera probe, backup) runs.
  Q_INVOKABLE bool job_running() const { return jobs_.busy(); }

  // A checkbox list of detail keys with its "Add a field name…" row.
  struct Picker {
    QWidget* box = nullptr;
    QGridLayout* grid = nullptr;
    QVector<QCheckBox*> boxes;
    QLineEdit* add = nullptr;
  };
  const Picker& header_picker() const { return header_; }
  const Picker& name_picker() const { return name_; }
  // Status and hint lines (styled as hints, so not found by name).
  QLabel* focus_status() const { return focus_status_; }
  QLabel* theme_hint() const { return theme_hint_; }
  QLabel* meas_status() const { return meas_status_; }
  QLabel* autotype_line() const { return autotype_line_; }
  QLabel* backup_status() const { return backup_status_; }
  QLabel* meas_banner() const { return meas_banner_; }

  bool is_shown() const { return shown_; }

 public slots:
  void _save();
  void back_up_now();
  // The shared catalog's buttons: each runs as a job on its own connection
  // and shows its outcome in the card's status line.
  void test_shared();
  void sync_shared_now();
  // The reference may have been captured elsewhere meanwhile (Scan & Find,
  // the wizard, the command-line tool): the status line says so when shown.
  void on_shown();
  void on_hidden() { shown_ = false; }

 private:
  void _build();
  void _load_from_settings();
  void _on_theme_changed();
  void _update_theme_hint(bool pending);
  void _on_calib_enable(bool on);
  void _update_meas_status();
  void _update_focus_status();
  void _adjust_focus();
  void _check_calibration();
  void _browse_backup();
  void _rebuild_picker(Picker& picker, const QStringList& selected, const QStringList& known);
  void _refresh_pickers();
  QStringList _known_keys() const;
  static QStringList _shown_until_picked(const QStringList& keys);
  void _picked(Picker& picker);
  void _add_field(Picker& picker);
  static QStringList _ticked(const Picker& picker);
  void _fill_cameras(const std::vector<int>& found);
  QWidget* _build_picker(Picker& picker, const char* name);
  void _paint_note();
  void _run_shared(bool sync);
  void _store_shared_password();
  void _show_password_state();
  void _update_shared_status();

  AppContext& ctx_;
  bool loading_ = false;
  bool shown_ = false;
  QComboBox* camera_ = nullptr;
  QLabel* focus_status_ = nullptr;
  QDoubleSpinBox* threshold_ = nullptr;
  QComboBox* theme_ = nullptr;
  QLabel* theme_hint_ = nullptr;
  QCheckBox* calibration_ = nullptr;
  QVector<QPushButton*> meas_buttons_;
  QLabel* meas_status_ = nullptr;
  QLabel* meas_banner_ = nullptr;
  QCheckBox* color_variant_ = nullptr;
  QCheckBox* auto_trigger_ = nullptr;
  QComboBox* clipboard_ = nullptr;
  QCheckBox* auto_copy_ = nullptr;
  QCheckBox* auto_type_ = nullptr;
  QSpinBox* matches_ = nullptr;
  Picker name_;
  Picker header_;
  // False while the owner has not picked header fields: the card then shows
  // every catalog field and nothing is stored for them.
  bool header_picked_ = false;
  QLineEdit* backup_path_ = nullptr;
  QPushButton* backup_now_ = nullptr;
  QPushButton* detect_btn_ = nullptr;
  QLabel* backup_status_ = nullptr;
  QLabel* note_ = nullptr;
  QCheckBox* shared_enabled_ = nullptr;
  QLineEdit* shared_host_ = nullptr;
  QSpinBox* shared_port_ = nullptr;
  QLineEdit* shared_database_ = nullptr;
  QLineEdit* shared_user_ = nullptr;
  QLineEdit* shared_password_ = nullptr;
  QSpinBox* shared_interval_ = nullptr;
  QPushButton* shared_test_ = nullptr;
  QPushButton* shared_sync_ = nullptr;
  QLabel* shared_status_ = nullptr;
  QLabel* autotype_line_ = nullptr;
  // Results come back through this screen's event loop.
  JobRunner jobs_{post_to(this)};
};

}  // namespace velmo
