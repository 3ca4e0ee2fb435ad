// Main window: routing, navigation with its notifications, shortcuts,
// placement, close; the real program started twice; screenshots.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLocalServer>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>

#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/store/db.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/elided_label.h"
#include "ui/data_source_fixture.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/main_window.h"
#include "ui/screens/scanning_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/shell/single_instance.h"
#include "ui/screens/source_screen.h"
#include "ui/screens/training_screen.h"
#include "ui/widgets/theme.h"

#ifdef VELMO_HAVE_SCENE
#include <opencv2/imgcodecs.hpp>

#include "scene/scene.h"
#endif

using namespace velmo;

namespace {

// A context over a settings file and a database in their own temp folder.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<AppContext> ctx;
  explicit Fixture(const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    s.file_path = dir.filePath(QStringLiteral("config.json")).toStdString();
    if (tweak) tweak(s);
    ctx = std::make_unique<AppContext>(
        s, std::make_unique<Database>(dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString()));
  }
  // Scan & Find warms the model up on the pool; it must finish before the
  // context goes away, as the program's start-up makes sure too.
  ~Fixture() { QThreadPool::globalInstance()->waitForDone(); }
};

ItemId add_trained_item(Database& db, const std::string& name) {
  const ItemId id = db.upsert_item(name, name + "-SKU");
  db.add_vectors(id, {Vector(576, 0.04f)}, "color", false);
  return id;
}

int current(MainWindow& w) { return w.stack()->currentIndex(); }
int checked(MainWindow& w) { return w.nav_group()->checkedId(); }

// Keys of the screens that were last told they are shown.
QStringList shown(MainWindow& w) {
  QStringList out;
  if (static_cast<ScanningScreen*>(w.scanning)->is_shown()) out << "scanning";
  if (static_cast<TrainingScreen*>(w.training)->is_shown()) out << "training";
  if (static_cast<DataSourceScreen*>(w.data_source)->is_shown()) out << "data_source";
  if (static_cast<SettingsScreen*>(w.settings_screen)->is_shown()) out << "settings";
  return out;
}

void show_active(MainWindow& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  QVERIFY(QTest::qWaitForWindowActive(&w));
}

// Reads the process's console until a line containing `text` shows up.
bool wait_for_output(QProcess& p, QByteArray& seen, const char* text, int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    seen += p.readAllStandardOutput();
    seen += p.readAllStandardError();
    if (seen.contains(text)) return true;
    if (p.state() == QProcess::NotRunning) return seen.contains(text);
    p.waitForReadyRead(100);
  }
  return false;
}

const char* SHOWN_LINE = "Main window shown";

// Runs `action` and, at each turn of the event loop a job of it gives,
// presses Ctrl+L, Ctrl+1–4, a navigation button, the PIN menu and close:
// the window refuses them all and stays unlocked on its screen. Counts the
// turns.
int press_everything_while_busy(MainWindow& w, AppContext& ctx, const std::function<void()>& action) {
  const int screen = current(w);
  int tries = 0;
  QTimer poke;
  poke.setInterval(0);
  QObject::connect(&poke, &QTimer::timeout, &w, [&] {
    if (!w.job_running()) return;
    ++tries;
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    for (int i = 0; i < 4; ++i) QTest::keyClick(&w, Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
    w.nav_group()->button(screen == 0 ? 1 : 0)->click();
    w.user_menu_button()->click();
    QVERIFY(!w.pin_menu()->isVisible());
    QVERIFY(!w.close());
    QVERIFY(ctx.unlocked);
    QCOMPARE(current(w), screen);
    QCOMPARE(checked(w), screen);
    QVERIFY(w.busy_note()->isVisibleTo(&w));
  });
  poke.start();
  action();
  QElapsedTimer waited;
  waited.start();
  while (w.job_running() && waited.elapsed() < 60000) QTest::qWait(5);
  poke.stop();
  return tries;
}

}  // namespace

class TestMainWindow : public QObject {
  Q_OBJECT

 private slots:
  void initial_screen_follows_the_routing_rule() {
    Fixture f;
    Database& db = f.ctx->db();
    Settings& s = f.ctx->settings;
    s.source.kind = "builtin";
    QCOMPARE(initial_screen_index(*f.ctx), 2);         // no items yet: where items come from
    QCOMPARE(initial_screen_index(*f.ctx, false), 0);  // locked: never a protected screen
    db.upsert_item("nut", "nut-SKU");
    QCOMPARE(initial_screen_index(*f.ctx), 1);  // nothing trained
    s.source.kind = "";
    QCOMPARE(initial_screen_index(*f.ctx), 2);  // no data source chosen
    s.source.kind = "builtin";
    const ItemId id = add_trained_item(db, "bolt");
    QCOMPARE(initial_screen_index(*f.ctx), 0);
    db.delete_item(id);  // only active items count
    QCOMPARE(initial_screen_index(*f.ctx), 1);
    s.tray_mode = true;  // the retired calibration check never routes to Settings
    QVERIFY(!needs_calibration(s));
    QCOMPARE(initial_screen_index(*f.ctx), 1);
  }

  // Item Training with nothing to train says where items come from, and its
  // button goes there.
  void empty_catalog_on_item_training_leads_to_data_source() {
    Fixture f;
    MainWindow w(*f.ctx);
    w.go(1);
    auto* train = static_cast<TrainingScreen*>(w.training);
    QVERIFY(train->empty_note()->isVisibleTo(train));
    QVERIFY(!train->details_card()->isVisibleTo(train));
    QVERIFY(train->empty_note()->findChild<QLabel*>(QStringLiteral("emptyCatalogText"))->text().contains(
        QStringLiteral("Data Source")));
    train->open_source_button()->click();
    QCOMPARE(current(w), 2);
    QCOMPARE(checked(w), 2);
    QCOMPARE(shown(w), QStringList{"data_source"});
    // Once there is an item, its details take the note's place.
    f.ctx->db().upsert_item("Hex bolt", "HB-1");
    w.go(1);
    QVERIFY(!train->empty_note()->isVisibleTo(train));
    QVERIFY(train->details_card()->isVisibleTo(train));
  }

  void window_is_built_as_described() {
    Fixture f;
    MainWindow w(*f.ctx);
    QCOMPARE(w.windowTitle(), QStringLiteral("Velmo Identa — Smart Item Detection"));
    QCOMPARE(w.screens().size(), 4);
    QCOMPARE(w.screen_by_key("scanning"), w.scanning);
    QCOMPARE(w.screen_by_key("settings"), w.settings_screen);
    const QStringList labels = {QStringLiteral("🔍  Scan && Find"), QStringLiteral("🎯  Item Training"),
                                QStringLiteral("📂  Data Source"), QStringLiteral("⚙️  Settings")};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(w.nav_group()->button(i)->text(), labels[i]);
      QCOMPARE(w.nav_group()->button(i)->toolTip(), QStringLiteral("Ctrl+%1").arg(i + 1));
      QCOMPARE(w.stack()->widget(i), w.screens()[i]);
    }
    QCOMPARE(labels[3].at(0).unicode(), char16_t(0x2699));
    QCOMPARE(labels[3].at(1).unicode(), char16_t(0xFE0F));
    auto* logo = w.topbar()->findChild<QPushButton*>(QStringLiteral("logo"));
    QVERIFY(logo && !logo->isEnabled());
    QCOMPARE(logo->text(), QStringLiteral("  Velmo Identa"));
    // Building the window notified nobody.
    QVERIFY(shown(w).isEmpty());
    QCOMPARE(w.previous_index(), -1);
  }

  void go_notifies_each_change_exactly_once() {
    Fixture f;
    MainWindow w(*f.ctx);
    w.go(0);  // the stack already shows 0: go notifies itself
    QCOMPARE(shown(w), QStringList{"scanning"});
    QCOMPARE(checked(w), 0);
    w.go(0);
    QCOMPARE(shown(w), QStringList{"scanning"});
    w.go(2);
    QCOMPARE(shown(w), QStringList{"data_source"});
    QCOMPARE(checked(w), 2);
    w.nav_group()->button(3)->click();
    QCOMPARE(current(w), 3);
    QCOMPARE(shown(w), QStringList{"settings"});
    w.go(7);  // out of range: nothing
    QCOMPARE(shown(w), QStringList{"settings"});
  }

  void shortcuts_navigate_scan_and_capture() {
    Fixture f;
    MainWindow w(*f.ctx);
    w.go(0);
    show_active(w);
    auto* scan = static_cast<ScanningScreen*>(w.scanning);
    auto* train = static_cast<TrainingScreen*>(w.training);
    for (int i = 0; i < 4; ++i) {
      QTest::keyClick(&w, Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
      QCOMPARE(current(w), i);
      QCOMPARE(checked(w), i);
    }
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);  // from Settings: to Scan & Find and scan
    QCOMPARE(current(w), 0);
    // No camera in this run: the scan can only say so.
    QVERIFY(!scan->status_line()->text().isEmpty());
    scan->status_line()->clear();
    QTest::keyClick(&w, Qt::Key_Enter, Qt::ControlModifier);
    QVERIFY(!scan->status_line()->text().isEmpty());
    QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(current(w), 1);
    QVERIFY(train->is_shown());
    QCOMPARE(train->pending_count(), 0);  // no camera, no frame: nothing, and no message
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);  // gate off: lock does nothing
    QCOMPARE(current(w), 1);
  }

  void locked_gate_refuses_protected_screens() {
    Fixture f;
    QVERIFY(f.ctx->set_pin("4826", "First pet?", "rex", "Birth town?", "oslo").first);
    QVERIFY(f.ctx->pin_enabled());
    f.ctx->lock();
    MainWindow w(*f.ctx);
    // Every PIN prompt is cancelled.
    int prompts = 0;
    dialogs::set_exec_hook([&](QDialog*) {
      ++prompts;
      return int(QDialog::Rejected);
    });
    w.go(0);
    show_active(w);
    auto* train = static_cast<TrainingScreen*>(w.training);
    QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(prompts, 1);
    QCOMPARE(current(w), 0);
    QCOMPARE(checked(w), 0);
    QVERIFY(!train->is_shown());
    QCOMPARE(train->pending_count(), 0);
    w.nav_group()->button(2)->click();  // a refused click puts the check back
    QCOMPARE(prompts, 2);
    QCOMPARE(checked(w), 0);
    QCOMPARE(shown(w), QStringList{"scanning"});
    // Scan & Find is never gated.
    QTest::keyClick(&w, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(prompts, 2);
    // Unlocked through the prompt: the screen opens, and Ctrl+L locks it again.
    f.ctx->unlocked = true;
    QTest::keyClick(&w, Qt::Key_4, Qt::ControlModifier);
    QCOMPARE(current(w), 3);
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!f.ctx->unlocked);
    QCOMPARE(current(w), 0);
    dialogs::set_exec_hook({});
  }

  // While an import runs the window is busy as a whole: the lock, the PIN
  // menu, Ctrl+1–4 and closing are refused with a note, the Overwrite/Skip
  // question is never asked over a locked window, and the lock is offered
  // again once the import ends.
  void window_waits_for_a_data_source_import() {
    Fixture f;
    QVERIFY(f.ctx->set_pin("4826", "First pet?", "rex", "Birth town?", "oslo").first);
    f.ctx->unlocked = true;
    f.ctx->db().upsert_item(std::string("Bolt"), std::string("B-1"));
    std::string csv = "SKU,Name\nB-1,Bolt M8\n";
    for (int i = 0; i < 400; ++i) csv += "P-" + std::to_string(i) + ",Part " + std::to_string(i) + "\n";
    const QString file = f.dir.filePath(QStringLiteral("parts.csv"));
    test::write_text(file, csv);

    MainWindow w(*f.ctx);
    w.go(2);
    show_active(w);
    auto* ds = static_cast<DataSourceScreen*>(w.data_source);
    test::Answers answers;
    answers.file(file);
    bool asked_while_locked = true;
    answers.queue.push_back([&](QDialog* d) {
      asked_while_locked = !f.ctx->unlocked;
      for (QAbstractButton* b : static_cast<QMessageBox*>(d)->buttons())
        if (b->text() == QStringLiteral("Skip existing")) b->click();
      return int(QDialog::Accepted);
    });
    const int tries = press_everything_while_busy(w, *f.ctx, [&] { ds->import_button()->click(); });
    QVERIFY(tries >= 2);  // the file's reading and the import
    QVERIFY(!asked_while_locked);
    QVERIFY(answers.unexpected.empty());
    QCOMPARE(ds->status_line()->text(), QStringLiteral("✓ Imported 400 item(s) — 400 new; 1 existing kept."));
    QCOMPARE(f.ctx->db().list_items().size(), size_t(401));
    QVERIFY(w.isVisible());
    QVERIFY(!w.job_running());
    // Once the job has ended the lock works again.
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!f.ctx->unlocked);
    QCOMPARE(current(w), 0);
  }

  void window_waits_for_a_training_save() {
    Fixture f([](Settings& st) { st.calibration.enabled = false; });  // appearance-only: any frame captures
    QVERIFY(f.ctx->set_pin("4826", "First pet?", "rex", "Birth town?", "oslo").first);
    f.ctx->unlocked = true;
    const ItemId id = f.ctx->db().upsert_item(std::string("Spacer block"), std::string("SB-64"));
    MainWindow w(*f.ctx);
    w.go(1);
    show_active(w);
    auto* tr = static_cast<TrainingScreen*>(w.training);
    tr->item_combo()->setCurrentIndex(tr->item_combo()->findData(QVariant::fromValue<qlonglong>(id)));
    cv::Mat frame(480, 640, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
    tr->capture_frame(frame);
    QCOMPARE(tr->pending_count(), 1);
    test::Answers answers;
    QVERIFY(press_everything_while_busy(w, *f.ctx, [&] { tr->train(); }) >= 1);
    QCOMPARE(tr->pending_count(), 0);
    QCOMPARE(f.ctx->db().get_thumbnails(id).size(), size_t(1));
    QCOMPARE(answers.messages.size(), size_t(1));
    QCOMPARE(answers.messages[0].title, QStringLiteral("Trained"));
    QVERIFY(answers.unexpected.empty());
    QVERIFY(w.isVisible());
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!f.ctx->unlocked);
    QCOMPARE(current(w), 0);
  }

  void saved_placement_is_fitted_onto_a_smaller_desktop() {
    QScreen* s = QGuiApplication::primaryScreen();
    QVERIFY(s);
    const QRect a = s->availableGeometry();
    {
      // Far off every screen and larger than the desktop: pulled onto the
      // primary screen and clipped to it.
      Fixture f([](Settings& st) { st.window_rect = std::vector<int>{5000, 4000, 2560, 1600}; });
      MainWindow w(*f.ctx);
      QCOMPARE(w.geometry(), a);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      QTRY_VERIFY(a.contains(w.frameGeometry()));
    }
    {
      // Smaller than the minimum and hanging over the bottom-right corner.
      Fixture f([&](Settings& st) {
        st.window_rect = std::vector<int>{a.right() - 100, a.bottom() - 100, 300, 200};
      });
      MainWindow w(*f.ctx);
      const QRect work = w._work_area();
      QCOMPARE(w.minimumSize(), QSize(std::min(900, work.width()), std::min(620, work.height())));
      const QRect g = w.geometry();
      QCOMPARE(g.size(), w.minimumSize());
      QCOMPARE(g.right(), a.right());
      QCOMPARE(g.bottom(), a.bottom());
    }
  }

  void close_saves_placement_backs_up_and_hides_every_screen() {
    QTemporaryDir backup;
    Fixture f([&](Settings& st) { st.backup_path = backup.path().toStdString(); });
    const std::string file = f.ctx->settings.file_path;
    {
      MainWindow w(*f.ctx);
      w.go(0);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      w.setGeometry(10, 20, 790, 640);
      QTRY_COMPARE(w.geometry(), QRect(10, 20, 790, 640));
      QVERIFY(w.close());
      QVERIFY(shown(w).isEmpty());
    }
    Settings again = Settings::load(file);
    QCOMPARE(again.window_rect, std::optional<std::vector<int>>(std::vector<int>{10, 20, 790, 640}));
    QVERIFY(!again.window_maximized);
    QVERIFY(QDir(backup.filePath(QStringLiteral("VelmoIdenta_data"))).exists());

    // Maximized: the pre-maximize rectangle is kept with the flag, and the
    // next window opens maximized over that rectangle.
    {
      MainWindow w(*f.ctx);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      w.setGeometry(5, 40, 790, 650);
      QTRY_COMPARE(w.geometry(), QRect(5, 40, 790, 650));
      w.showMaximized();
      QTRY_VERIFY(w.isMaximized());
      w.close();
    }
    again = Settings::load(file);
    QVERIFY(again.window_maximized);
    QCOMPARE(again.window_rect, std::optional<std::vector<int>>(std::vector<int>{5, 40, 790, 650}));
    MainWindow w(*f.ctx);
    QVERIFY(w.windowState() & Qt::WindowMaximized);
    QCOMPARE(w.normalGeometry(), QRect(5, 40, 790, 650));
  }

#ifdef VELMO_HAVE_SCENE
  // Camera playback -> preview -> the context's zone overlay, end to end:
  // the outline follows the markers and its colour the segmentation status.
  void live_preview_shows_the_zone_status_of_the_context() {
    Fixture f;
    scene::SceneSpec spec;
    spec.frame_size = cv::Size(960, 540);
    spec.tilt_deg = 8;
    const cv::Mat empty = scene::render_scene(spec).frame;
    QVERIFY(f.ctx->capture_empty_reference(empty).first);
    spec.parts.push_back(scene::Part{});  // 40 x 20 mm in the middle of the zone
    const cv::Mat placed = scene::render_scene(spec).frame;
    spec.parts[0].x_mm = 20;  // straddling the zone's left edge
    const cv::Mat at_edge = scene::render_scene(spec).frame;

    QTemporaryDir seq;
    for (int i = 0; i < 6; ++i)
      cv::imwrite(seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))).toStdString(),
                  i < 2 ? empty : placed);
    qputenv(CAMERA_ENV, seq.filePath(QStringLiteral("frame_%04d.png")).toLocal8Bit());
    CameraWidget w(PREVIEW_W, 20, true, PREVIEW_H);
    w.zone_provider = [&](const cv::Mat& frame) { return f.ctx->zone_overlay(frame); };
    w.start(0);
    qunsetenv(CAMERA_ENV);
    QVERIFY(w.is_live());
    QTRY_COMPARE_WITH_TIMEOUT(w.zone_status(), std::optional<std::string>("ok"), 8000);
    QCOMPARE(w.zone_polygon()->size(), size_t(4));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    QVERIFY(w.rendered().save(QStringLiteral(VELMO_SHOT_DIR "/preview_zone_ok.png")));
    w.stop();
    for (int i = 0; i < ZONE_THROTTLE && w.zone_status() != std::optional<std::string>("edge"); ++i)
      w.set_frame(at_edge);
    QCOMPARE(w.zone_status(), std::optional<std::string>("edge"));
    QVERIFY(w.rendered().save(QStringLiteral(VELMO_SHOT_DIR "/preview_zone_edge.png")));
  }
#endif

  void a_failed_background_sync_shows_in_the_top_bar_and_holds_nothing() {
    // A loopback port nobody listens on: the server is "down".
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    Fixture f([&](Settings& s) {
      s.shared.enabled = true;
      s.shared.host = "127.0.0.1";
      s.shared.port = port;
      s.shared.database = "velmo_shop";
      s.shared.user = "velmo";
      s.shared.interval_s = 1;
    });
    MainWindow w(*f.ctx);
    show_active(w);
    auto* status = w.findChild<ElidedLabel*>(QStringLiteral("sharedStatus"));
    QVERIFY(status);
    // The window's timer starts the sync by itself and the failure stays up.
    QTRY_VERIFY_WITH_TIMEOUT(status->isVisible(), 10000);
    QCOMPARE(status->text(), QStringLiteral("⚠ Shared catalog unreachable — working locally"));
    QVERIFY(status->toolTip().contains(QStringLiteral("127.0.0.1")));  // the reason, for whoever looks
    QVERIFY(last_shared_sync().failed);
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    for (const int width : {1040, 1280}) {  // elided on the narrower one
      w.resize(width, 640);
      QTest::qWait(30);
      QVERIFY(w.topbar()->grab().save(QStringLiteral(VELMO_SHOT_DIR "/topbar_shared_unreachable_%1.png").arg(width)));
    }

    // A running background sync never makes the window busy.
    QTRY_VERIFY(!w.shared_sync_running());
    QVERIFY(w.sync_shared_in_background(true));
    QVERIFY(w.shared_sync_running());
    QVERIFY(!w.job_running());
    w.go(3);
    QCOMPARE(current(w), 3);
    // Closing waits for it: a backup on close would copy half a sync.
    if (w.shared_sync_running()) {
      QVERIFY(!w.close());
      QVERIFY(w.busy_note()->isVisibleTo(&w));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!w.shared_sync_running(), 10000);

    // Not while a screen's job runs, nor when switched off.
    auto* settings = static_cast<SettingsScreen*>(w.settings_screen);
    settings->sync_shared_now();
    QVERIFY(w.job_running());
    QVERIFY(!w.sync_shared_in_background(true));
    QTRY_VERIFY_WITH_TIMEOUT(!w.job_running(), 10000);
    f.ctx->settings.shared.enabled = false;
    QVERIFY(!w.sync_shared_in_background(true));

    // A sync that succeeds elsewhere takes the warning down.
    QVERIFY(!status->isHidden());
    SharedSyncStatus ok;
    ok.last_ok = SharedSyncStatus::Clock::now();
    record_shared_sync(ok);
    QTRY_VERIFY(status->isHidden());
  }

  void screenshots_in_light_and_dark() {
    for (const QString& name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      theme::set_theme(name);
      qApp->setPalette(theme::qpalette());
      qApp->setStyleSheet(theme::build_qss());
      Fixture f;
      MainWindow w(*f.ctx);
      w.go(1);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      QTest::qWait(20);
      w.resize(1040, 640);
      QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
      const QImage img = w.grab().toImage();
      QVERIFY(img.save(QStringLiteral(VELMO_SHOT_DIR "/main_window_%1.png").arg(name)));
      // The page behind the placeholder is the palette's page colour.
      QCOMPARE(img.pixelColor(img.width() - 5, img.height() - 5).name(), theme::color("PAGE"));
    }
    theme::set_theme(QStringLiteral("light"));
    qApp->setStyleSheet(QString());
  }

  // The real program, twice, then once more after the first was killed.
  void second_launch_exits_and_raises_the_first() {
    QTemporaryDir data;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VELMOIDENTA_DATA_DIR"), data.path());
    env.insert(QStringLiteral("VELMOIDENTA_DEBUG_LOG"), QStringLiteral("1"));
    const QString exe = QStringLiteral(VELMO_BIN_DIR "/velmoidenta");
    // An installation past its one-time PIN and set-up dialogs.
    QFile cfg(data.filePath(QStringLiteral("config.json")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"pin_setup_done": true, "setup_wizard_done": true})");
    cfg.close();

    QProcess first;
    first.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    first.start(exe, {});
    QByteArray out1;
    QVERIFY2(wait_for_output(first, out1, SHOWN_LINE, 15000), out1.constData());
    qInfo("start-up to a shown main window: %lld ms", static_cast<long long>(t.elapsed()));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(exe, {});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QByteArray out2 = second.readAll();
    QVERIFY(!out2.contains(SHOWN_LINE));
    QVERIFY2(wait_for_output(first, out1, "asked this window to come to the front", 5000), out1.constData());

    // --allow-multiple runs beside it without a guard.
    QProcess third;
    third.setProcessEnvironment(env);
    third.start(exe, {QStringLiteral("--allow-multiple")});
    QByteArray out3;
    QVERIFY2(wait_for_output(third, out3, SHOWN_LINE, 15000), out3.constData());
    third.kill();
    third.waitForFinished(5000);

    // A crashed first copy leaves its lock behind; the next start takes it over.
    first.kill();
    QVERIFY(first.waitForFinished(5000));
    QProcess again;
    again.setProcessEnvironment(env);
    again.start(exe, {});
    QByteArray out4;
    QVERIFY2(wait_for_output(again, out4, SHOWN_LINE, 15000), out4.constData());
    again.kill();
    again.waitForFinished(5000);
    // Killed copies leave their lock and socket behind in the temp folder.
    const QString key = _instance_key_for(data.path(), _current_user());
    QVERIFY(QFile::exists(QDir(QDir::tempPath()).filePath(key + QStringLiteral(".lock"))));
    QFile::remove(QDir(QDir::tempPath()).filePath(key + QStringLiteral(".lock")));
    QLocalServer::removeServer(key);
  }
};

int main(int argc, char** argv) {
  // Settings, database and backups of every case stay in a temp folder.
  QTemporaryDir data;
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestMainWindow t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_main_window.moc"
