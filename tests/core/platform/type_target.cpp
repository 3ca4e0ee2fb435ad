// velmo-type-target: a text field in a window of its own that takes the
// keyboard focus and reports, to the file named by its argument, "ready"
// once it holds the focus and "enter:{text}" for every Enter pressed in it.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QString out = QString::fromLocal8Bit(argv[1]);
  auto report = [&out](const QByteArray& line) {
    QFile f(out);
    if (f.open(QIODevice::Append)) f.write(line + "\n");
  };
  QWidget window;
  window.setWindowTitle(QStringLiteral("Order form"));
  auto* edit = new QLineEdit(&window);
  edit->setObjectName(QStringLiteral("field"));
  (new QVBoxLayout(&window))->addWidget(edit);
  window.resize(480, 80);
  QObject::connect(edit, &QLineEdit::returnPressed, [&] {
    report("enter:" + edit->text().toUtf8());
    edit->clear();
  });
  window.show();
  window.activateWindow();
  edit->setFocus();
  bool ready = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool focused = window.isActiveWindow() && edit->hasFocus();
    if (focused != ready) report(focused ? "ready" : "focus-lost");
    ready = focused;
  });
  poll.start(50);
  return app.exec();
}
