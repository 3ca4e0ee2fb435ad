#pragma once
// Stand-in pages for the screens that have not joined the main window yet.
// They carry the screen contract the window relies on: on_shown() and
// on_hidden() hooks, plus capture_current() on Item Training. The counters
// let tests see what the window asked of them.
#include <QStringList>
#include <QWidget>

namespace velmo {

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

class TrainingPlaceholder : public PlaceholderScreen {
  Q_OBJECT
 public:
  explicit TrainingPlaceholder(QWidget* parent = nullptr);
  int captures = 0;

 public slots:
  void capture_current();
};

}  // namespace velmo
