#pragma once
// Stand-in pages for the four screens until each real screen joins the main
// window. They carry the screen contract the window relies on: on_shown() and
// on_hidden() hooks, plus do_scan() on Scan & Find and capture_current() on
// Item Training. The counters let tests see what the window asked of them.
#include <QStringList>
#include <QWidget>

namespace velmo {

class AppContext;

class PlaceholderScreen : public QWidget {
  Q_OBJECT
 public:
  PlaceholderScreen(const QString& title, const QString& key, QWidget* parent = nullptr);
  QString key;
  int shown = 0;
  int hidden = 0;
  // "shown:{key}" / "hidden:{key}" in call order, shared by all placeholders.
  static QStringList& events();

 public slots:
  virtual void on_shown();
  virtual void on_hidden();
};

class CameraWidget;

// Until the full Scan & Find screen lands, its page shows the live camera
// preview with the placement-zone overlay, so the tray set-up can be checked.
class ScanPlaceholder : public PlaceholderScreen {
  Q_OBJECT
 public:
  explicit ScanPlaceholder(AppContext* ctx, QWidget* parent = nullptr);
  int scans = 0;
  CameraWidget* preview() const { return preview_; }

 public slots:
  void on_shown() override;
  void on_hidden() override;
  void do_scan();

 private:
  AppContext* ctx_;
  CameraWidget* preview_ = nullptr;
  bool visible_ = false;
  bool warm_up_started_ = false;
};

class TrainingPlaceholder : public PlaceholderScreen {
  Q_OBJECT
 public:
  explicit TrainingPlaceholder(QWidget* parent = nullptr);
  int captures = 0;

 public slots:
  void capture_current();
};

}  // namespace velmo
