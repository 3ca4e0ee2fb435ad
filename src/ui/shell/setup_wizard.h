#pragma once
// The two-step first-run dialog: measured or appearance-only matching, then
// printing the markers and capturing the empty tray. Every step can be
// skipped; the Settings screen repeats the set-up actions for later.
#include <QDialog>

#include <functional>

#include "ui/widgets/theme.h"

class QLabel;
class QPushButton;
class QRadioButton;
class QWidget;

namespace velmo {

class AppContext;

class SetupWizard : public QDialog {
  Q_OBJECT
 public:
  // `on_ready` runs just before the wizard closes as accepted, so the main
  // window is already up when the wizard disappears.
  SetupWizard(AppContext& ctx, QWidget* parent = nullptr, std::function<void()> on_ready = {});

  int page() const { return page_; }
  QRadioButton* measure_choice() const { return measure_; }
  QRadioButton* appearance_choice() const { return appearance_; }
  QPushButton* back_button() const { return back_; }
  QPushButton* skip_button() const { return skip_; }
  QPushButton* next_button() const { return next_; }
  QLabel* status_line() const { return status_; }
  QWidget* calibration_card() const { return pages_[1]; }
  // The main window failed to open and the owner chose to close the program.
  bool quit_requested() const { return quit_requested_; }

 public slots:
  void next();
  void back();
  void skip();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _show_page(int index);
  void _finish(bool measure);
  void _update_status();

  AppContext& ctx_;
  std::function<void()> on_ready_;
  theme::ScrollBody body_;
  int page_ = 0;
  bool fitted_ = false;
  bool quit_requested_ = false;
  QLabel* title_ = nullptr;
  QLabel* sub_ = nullptr;
  QWidget* pages_[2] = {nullptr, nullptr};
  QRadioButton* measure_ = nullptr;
  QRadioButton* appearance_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* skip_ = nullptr;
  QPushButton* next_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace velmo
