// Single-instance guard inside one process: two guards on one name behave
// like two launches (the lock file and the local server are real).
#include <QApplication>
#include <QDialog>
#include <QLockFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QWidget>
#include <QtTest>

#include "ui/dialogs/dialogs.h"
#include "ui/shell/single_instance.h"

using namespace velmo;

namespace {
// Checks the guard that lets one program per name run, by building several guards in one process
// on a shared name and looking at what acquire() returns. The first guard takes the lock and
// listens; a later one is refused, sets notified once it has reached the holder, and makes the
// holder emit activated. Tests that take a lock draw a random name, so a running copy of the
// program or an earlier test does not get in their way. The rest covers the key such names are
// built from, the dialog hooks and bringing a window forward.
QString fresh_name() { return QStringLiteral("VelmoIdenta-test-") + QUuid::createUuid().toString(QUuid::Id128).left(12); }
}  // namespace

class TestSingleInstance : public QObject {
  Q_OBJECT

 private slots:
  void instance_key_separates_folders_and_users() {
    const QString k = _instance_key_for(QStringLiteral("C:/Apps/Velmo"), QStringLiteral("ann"));
    QVERIFY(k.startsWith(QStringLiteral("VelmoIdenta-")));
    // The prefix has 12 characters, and the first 16 hex digits of the hash follow it.
    QCOMPARE(k.size(), 12 + 16);
    QVERIFY(QRegularExpression(QStringLiteral("^VelmoIdenta-[0-9a-f]{16}$")).match(k).hasMatch());
    // sha1("c:/apps/velmo|ann")
    QCOMPARE(k, QStringLiteral("VelmoIdenta-") +
                    QString::fromLatin1(QCryptographicHash::hash("c:/apps/velmo|ann", QCryptographicHash::Sha1)
                                            .toHex()
                                            .left(16)));
    QCOMPARE(_instance_key_for(QStringLiteral("c:/apps/VELMO"), QStringLiteral("ann")), k);  // folder case ignored
    QVERIFY(_instance_key_for(QStringLiteral("C:/Apps/Velmo"), QStringLiteral("bob")) != k);
    QVERIFY(_instance_key_for(QStringLiteral("D:/Velmo"), QStringLiteral("ann")) != k);
    QCOMPARE(instance_key(), instance_key());
  }

  void second_launch_is_refused_and_the_first_is_asked_forward() {
    const QString name = fresh_name();
    SingleInstance first(name);
    QVERIFY(first.acquire());
    QVERIFY(first.listening());
    QSignalSpy spy(&first, &SingleInstance::activated);

    SingleInstance second(name);
    QVERIFY(!second.acquire());
    QVERIFY(second.notified);
    QVERIFY(spy.wait(3000));
    QCOMPARE(spy.count(), 1);

    SingleInstance third(name);
    QVERIFY(!third.acquire());
    // The signal reaches the first guard through the event loop, so the count is polled while
    // events run instead of being read at once.
    QTRY_COMPARE(spy.count(), 2);
  }

  void a_holder_that_does_not_answer_leaves_notified_false() {
    const QString name = fresh_name();
    SingleInstance probe(name);
    // Holding the lock file directly imitates a holder with no server behind it: the probe is
    // refused by the lock but finds nobody to tell.
    QLockFile held(probe.lock_path());
    QVERIFY(held.tryLock(0));
    QElapsedTimer t;
    t.start();
    QVERIFY(!probe.acquire());
    QVERIFY(!probe.notified);
    QVERIFY(t.elapsed() < 4000);
  }

  void released_guard_lets_the_next_one_in() {
    const QString name = fresh_name();
    {
      SingleInstance first(name);
      QVERIFY(first.acquire());
    }
    // The inner scope has destroyed the first guard, which must free the name without an explicit
    // release call.
    SingleInstance next(name);
    QVERIFY(next.acquire());
  }

  void unwritable_temp_folder_fails_open() {
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const QByteArray old = qgetenv("TMPDIR");
    // Nothing can be created below a plain file, so no lock can be made. acquire() still returns
    // true, because a broken temp folder must not keep the program from starting.
    qputenv("TMPDIR", (blocker + QStringLiteral("/sub")).toLocal8Bit());
    SingleInstance guard(fresh_name());
    const bool ok = guard.acquire();
    // Put back before the check, since a failing QVERIFY leaves the function at once.
    qputenv("TMPDIR", old);
    QVERIFY(ok);
  }

  // The refused launch's "already running" box, like every modal box, goes
  // through the dialog hook, so a test answers it instead of blocking.
  void modal_boxes_and_dialogs_are_answered_by_the_hook() {
    QList<dialogs::MessageRequest> seen;
    dialogs::set_message_hook([&](const dialogs::MessageRequest& r) {
      seen << r;
      return QMessageBox::Ok;
    });
    QCOMPARE(dialogs::information(nullptr, QStringLiteral("Velmo Identa"),
                                  QStringLiteral("Velmo Identa is already running.")),
             QMessageBox::Ok);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].icon, QMessageBox::Information);
    QCOMPARE(seen[0].text, QStringLiteral("Velmo Identa is already running."));
    // The hook refers to the local list, so it is taken out before that list goes away.
    dialogs::set_message_hook({});
    QDialog dlg;
    dialogs::set_exec_hook([](QDialog* d) {
      d->setWindowTitle(QStringLiteral("answered"));
      return int(QDialog::Accepted);
    });
    QCOMPARE(dialogs::exec(&dlg), int(QDialog::Accepted));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("answered"));
    dialogs::set_exec_hook({});
  }

  void activate_ui_restores_a_minimised_window() {
    QWidget w;
    w.resize(200, 100);
    w.showMinimized();
    QVERIFY(w.windowState() & Qt::WindowMinimized);
    activate_ui(&w);
    QVERIFY(!(w.windowState() & Qt::WindowMinimized));
    QVERIFY(w.isVisible());
  }
};

QTEST_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
