// The application object: a failure thrown from a slot or a timer is logged
// once as "UNCAUGHT: " and the event loop, and the window, go on.
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include <stdexcept>

#include "core/util/log.h"
#include "ui/shell/application.h"

using namespace velmo;

namespace {

int count_of(const QByteArray& text, const char* what) { return static_cast<int>(text.count(what)); }

QByteArray read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace

class TestApplication : public QObject {
  Q_OBJECT

 private slots:
  void failing_slots_are_logged_once_and_the_window_stays() {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("velmo.log"));
    debuglog::init_with_paths({log.toStdString()});

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Scan"), &window);
    layout->addWidget(button);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] {
      ++clicks;
      throw std::runtime_error("scan failed in a slot");
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicks, 1);
    QTimer::singleShot(0, &window, [] { throw std::logic_error("timer failed"); });
    bool later = false;
    QTimer::singleShot(20, &window, [&] { later = true; });
    QTRY_VERIFY(later);  // the loop still runs after both failures

    QVERIFY(window.isVisible());
    QTest::mouseClick(button, Qt::LeftButton);  // and the window still answers
    QCOMPARE(clicks, 2);

    debuglog::shutdown();
    const QByteArray text = read_all(log);
    QCOMPARE(count_of(text, " - CRITICAL - UNCAUGHT: "), 3);
    QCOMPARE(count_of(text, "scan failed in a slot"), 2);
    QCOMPARE(count_of(text, "std::logic_error: timer failed"), 1);
  }
};

int main(int argc, char** argv) {
  Application app(argc, argv);
  TestApplication t;
  return QTest::qExec(&t, argc, argv);
}
#include "test_application.moc"
