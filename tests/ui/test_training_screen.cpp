// Item Training: enrolment through the real screen offscreen with rendered
// tray scenes; the enrollment's refusals in the operator's words, said at
// capture and at saving; bad input (camera gone, database held by another
// process, archive not writable); keys during the settle wait; the catalog
// sync when the screen is built and the details kept per item; the add-item
// entry; the calibration-check and focus dialogs; the actions in sight at
// small window sizes; screenshots in both themes.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include "core/context/app_context.h"
#include "core/util/paths.h"
#include "scene/scene.h"
#include "ui/dialogs/calibration_check_dialog.h"
#include "ui/camera_screen_fixture.h"
#include "ui/widgets/camera_widget.h"
#include "ui/dialogs/builtin_item_dialog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/focus_dialog.h"
#include "ui/shell/main_window.h"
#include "ui/screens/scanning_screen.h"
#include "ui/widgets/theme.h"
#include "ui/screens/training_screen.h"

using namespace velmo;
namespace fs = std::filesystem;
using test::ForeignWriter;
using test::data_matrix;
using test::labelled;
using test::save_shot;
using test::tray;

namespace {

// Training & Save, waited out: each capture is prepared as a job and the
// outcome is told when the last one is back.
void train(TrainingScreen& s) {
  s.train();
  QTRY_VERIFY_WITH_TIMEOUT(!s.job_running(), 60000);
}

// One context (one embedder) for the binary: loading the model is the slow
// part. Each case starts from an empty catalog and archive.
AppContext* g_ctx = nullptr;

scene::Part box_face(double length, double width, cv::Scalar color = {40, 90, 170}) {
  scene::Part p;
  p.shape = scene::Shape::rect;
  p.length_mm = length;
  p.width_mm = width;
  p.color = color;
  p.textured = true;
  return p;
}
// Three faces of one box: each lies with another footprint.
const scene::Part TOP = box_face(64, 40), SIDE = box_face(64, 22), END = box_face(40, 22);
// A plain face for labels, in two lengths.
const scene::Part VALVE = [] {
  scene::Part p = box_face(70, 50, {70, 80, 95});
  p.textured = false;
  return p;
}();
const scene::Part LONG_VALVE = [] {
  scene::Part p = VALVE;
  p.length_mm = 90;
  return p;
}();
const scene::Part BRACKET = [] {
  scene::Part p = box_face(56, 36, {150, 120, 40});
  p.shape = scene::Shape::l_shape;
  return p;
}();

// Every message box, as "title / text"; answered with `answer`.
struct Boxes {
  QStringList seen;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
  Boxes() {
    dialogs::set_message_hook([this](const dialogs::MessageRequest& m) {
      seen << m.title + QStringLiteral(" / ") + m.text;
      return m.buttons.testFlag(answer) ? answer : QMessageBox::Ok;
    });
    // A box with a picture of its own (the capture-rejected warning).
    dialogs::set_exec_hook([this](QDialog* d) {
      auto* box = qobject_cast<QMessageBox*>(d);
      if (!box) return int(QDialog::Rejected);
      seen << box->windowTitle() + QStringLiteral(" / ") + box->text();
      pictures << box->iconPixmap().size();
      return int(QMessageBox::Ok);
    });
  }
  ~Boxes() {
    dialogs::set_message_hook({});
    dialogs::set_exec_hook({});
  }
  QList<QSize> pictures;
  QString last() const { return seen.isEmpty() ? QString() : seen.last(); }
};

// The screen as the window shows it, camera-less: frames come in through the
// preview.
struct Screen {
  TrainingScreen s{*g_ctx};
  Screen() {
    s.resize(1280, 720);
    s.show();
    (void)QTest::qWaitForWindowActive(&s);  // for the screen's shortcuts
    s.on_shown();
  }
  ~Screen() { s.on_hidden(); }
  void select(ItemId id) {
    const int i = s.item_combo()->findData(QVariant::fromValue<qlonglong>(id));
    QVERIFY(i >= 0);
    s.item_combo()->setCurrentIndex(i);
  }
  void shoot(const cv::Mat& frame) {
    s.preview()->set_frame(frame);
    s.capture();
  }
  QStringList tiles() const {
    QStringList out;
    for (int i = 0; i < s.gallery()->count(); ++i) out << s.gallery()->item(i)->data(Qt::UserRole).toString();
    return out;
  }
};

size_t saved(ItemId id) { return g_ctx->db().get_thumbnails(id).size(); }

QStringList tile_codes(TrainingScreen& s, int row) {
  return s.gallery()->item(row)->data(GALLERY_CODES_ROLE).toStringList();
}

// Whole inside every widget around it up to its window: nothing scrolled or
// clipped away.
bool fully_shown(QWidget* w) {
  QWidget* win = w->window();
  const QRect r(w->mapTo(win, QPoint(0, 0)), w->size());
  for (QWidget* p = w->parentWidget(); p && p != win; p = p->parentWidget())
    if (!QRect(p->mapTo(win, QPoint(0, 0)), p->size()).contains(r)) return false;
  return w->isVisible() && win->rect().contains(r);
}

// A live camera playing one frame over and over from an image sequence.
struct StillCamera {
  QTemporaryDir seq;
  explicit StillCamera(const cv::Mat& frame) {
    for (int i = 0; i < 3; ++i)
      cv::imwrite(seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))).toStdString(), frame);
    qputenv(CAMERA_ENV, seq.filePath(QStringLiteral("frame_%04d.png")).toLocal8Bit());
  }
  ~StillCamera() { qunsetenv(CAMERA_ENV); }
  QString name(int i) const { return seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))); }
};

QStringList archive_names(ItemId id) {
  QStringList out;
  for (const auto& f : g_ctx->archive_files(id)) out << QString::fromStdString(fs::path(f).filename().string());
  return out;
}

}  // namespace

class TestTrainingScreen : public QObject {
  Q_OBJECT

  QTemporaryDir data_;
  std::unique_ptr<AppContext> ctx_;

 private slots:
  void initTestCase() {
    ctx_ = test::camera_test_context(data_);
    QVERIFY(ctx_);
    g_ctx = ctx_.get();
  }

  void init() { test::fresh_camera_test_context(*g_ctx); }

  void cleanupTestCase() {
    QThreadPool::globalInstance()->waitForDone();
    ctx_.reset();
  }

  // ---------------------------------------------------------------- enrolment

  void three_angles_are_saved_shown_viewed_and_one_removed() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block", "SB-64");
    Screen scr;
    TrainingScreen& s = scr.s;
    scr.select(id);
    QCOMPARE(s.trained_chip()->text(), QStringLiteral("untrained"));
    QVERIFY(s.legend()->text().contains(QStringLiteral("No images yet")));

    scr.shoot(tray({TOP}, 11));
    // Locked from the first pending capture on.
    QVERIFY(!s.item_combo()->isEnabled() && s.lock_chip()->isVisibleTo(&s));
    scr.shoot(tray({SIDE}, 12));
    scr.shoot(tray({END}, 13));
    QCOMPARE(s.count_chip()->text(), QStringLiteral("3 captured"));
    QCOMPARE(scr.tiles(), (QStringList{"captured", "captured", "captured"}));
    QVERIFY2(s.gallery()->item(0)->text().endsWith(QStringLiteral(" mm")), qPrintable(s.gallery()->item(0)->text()));

    Boxes boxes;
    QList<int> progress;
    s.on_progress = [&](int done, int total) {
      progress << done;
      QCOMPARE(total, 3);
      QVERIFY(s.progress()->isVisible());
      QCOMPARE(s.progress()->value(), done);
      QCOMPARE(s.train_button()->text(), QStringLiteral("Training…"));
    };
    // The window keeps painting while the captures are prepared: its timers
    // fire all along, never a quarter of a second apart.
    int turns = 0;
    qint64 last = 0, longest = 0;
    QElapsedTimer clock;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      ++turns;
      longest = std::max(longest, clock.elapsed() - last);
      last = clock.elapsed();
    });
    beat.start(20);
    clock.start();
    QTest::keyClick(&s, Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!s.job_running(), 60000);
    longest = std::max(longest, clock.elapsed() - last);
    beat.stop();
    QCOMPARE(progress, (QList<int>{1, 2, 3}));
    QVERIFY2(turns >= 3, qPrintable(QString::number(turns)));
    QVERIFY2(longest < 250, qPrintable(QString::number(longest)));
    QVERIFY2(QRegularExpression(QStringLiteral(
                 "^Trained / Stored \\d+ vectors from 3 captures \\(auto-rotated for all-angle matching\\)\\.$"))
                 .match(boxes.last())
                 .hasMatch(),
             qPrintable(boxes.last()));
    QCOMPARE(saved(id), size_t(3));
    QCOMPARE(archive_names(id), (QStringList{"angle_01.jpg", "angle_02.jpg", "angle_03.jpg"}));
    QCOMPARE(scr.tiles(), (QStringList{"saved", "saved", "saved"}));
    QCOMPARE(s.pending_count(), 0);
    QVERIFY(s.item_combo()->isEnabled() && !s.lock_chip()->isVisibleTo(&s));
    QVERIFY(!s.progress()->isVisible());
    QCOMPARE(s.train_button()->text(), QStringLiteral("Training && Save"));
    QCOMPARE(s.trained_chip()->text(), QStringLiteral("trained"));

    // The full-size view of a calibration item is the crop that was embedded.
    QString title;
    QSize shown;
    dialogs::set_exec_hook([&](QDialog* d) {
      title = d->windowTitle();
      shown = d->findChild<QLabel*>(QStringLiteral("savedImage"))->pixmap().size();
      return int(QDialog::Accepted);
    });
    s.gallery()->setFocus();
    s.gallery()->setCurrentRow(1);
    QTest::keyClick(s.gallery(), Qt::Key_Return);
    QCOMPARE(title, QStringLiteral("Saved image 2"));
    QVERIFY(!shown.isEmpty());

    // Remove the second saved image: its photo goes, the others stay.
    QTest::keyClick(s.gallery(), Qt::Key_Delete);
    QVERIFY2(boxes.last().startsWith(QStringLiteral(
                 "Remove saved image / Remove saved image 2 from the training of “SB-64 — Spacer block”?\n")),
             qPrintable(boxes.last()));
    QCOMPARE(saved(id), size_t(2));
    QCOMPARE(archive_names(id), (QStringList{"angle_01.jpg", "angle_03.jpg"}));
    QCOMPARE(scr.tiles(), (QStringList{"saved", "saved"}));

    // A "No" keeps it.
    boxes.answer = QMessageBox::No;
    s.remove_saved(0);
    QCOMPARE(saved(id), size_t(2));
  }

  void refusals_are_shown_in_the_enrolments_words() {
    const ItemId bracket = g_ctx->db().upsert_item("Angle bracket", "BR-56");
    const ItemId block = g_ctx->db().upsert_item("Spacer block", "SB-64");
    g_ctx->train_item(bracket, {tray({BRACKET}, 3)});
    g_ctx->train_item(block, {tray({TOP}, 3)});
    Screen scr;
    TrainingScreen& s = scr.s;
    Boxes boxes;

    // The same face again, then a new one: the repeat is refused and pruned,
    // the new face stays pending, nothing is stored.
    scr.select(block);
    scr.shoot(tray({TOP}, 21));
    scr.shoot(tray({SIDE}, 22));
    // Said at capture, on the tile and in a note, without a box; the new face is fine.
    QVERIFY(boxes.seen.isEmpty());
    const QString repeat = s.pending_refusal(0);
    QVERIFY2(repeat.startsWith(QStringLiteral("\"SB-64 — Spacer block\" already has this capture (")) &&
                 repeat.endsWith(QStringLiteral("set the part on a different face to add a new pose.")),
             qPrintable(repeat));
    QVERIFY(s.pending_refusal(1).isEmpty());
    QCOMPARE(scr.tiles(), (QStringList{"saved", "captured", "captured"}));
    QCOMPARE(s.gallery()->item(1)->text(), QStringLiteral("⚠ duplicate"));
    QVERIFY(s.gallery()->item(1)->toolTip().startsWith(repeat));
    QVERIFY(s.gallery()->item(2)->text().endsWith(QStringLiteral(" × 22 mm")));
    QVERIFY(s.refusal_note()->isVisibleTo(&s));
    QCOMPARE(s.refusal_note()->text(), QStringLiteral("⚠ Capture 1 won't be stored: ") + repeat +
                                           QStringLiteral(" Right-click its tile to remove it."));
    // Saving refuses it in the same words.
    train(s);
    QCOMPARE(boxes.last(), QStringLiteral("Duplicate image / ") + repeat);
    QCOMPARE(saved(block), size_t(1));
    QCOMPARE(s.pending_count(), 1);
    QVERIFY(s.pending_refusal(0).isEmpty());
    QVERIFY(!s.refusal_note()->isVisibleTo(&s));
    QVERIFY(!s.item_combo()->isEnabled());
    s.cancel();
    QVERIFY(boxes.last().startsWith(QStringLiteral("Discard captures / Discard 1 captured image from this session?")));
    QCOMPARE(s.pending_count(), 0);

    // Another item's look and size.
    scr.select(block);
    scr.shoot(tray({BRACKET}, 23));
    QVERIFY2(s.pending_refusal(0).startsWith(QStringLiteral("A part this size and appearance (")),
             qPrintable(s.pending_refusal(0)));
    train(s);
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Duplicate image / A part this size and appearance (")) &&
                 boxes.last().contains(QStringLiteral("is already trained on another item \"BR-56 — Angle bracket\"")),
             qPrintable(boxes.last()));
    QCOMPARE(saved(block), size_t(1));
    QCOMPARE(s.pending_count(), 0);

    // Nothing to train, and an empty tray that cannot be measured.
    train(s);
    QCOMPARE(boxes.last(), QStringLiteral("Training failed / no captured images"));
    scr.shoot(tray({}, 24));
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Can't enroll this capture / ")), qPrintable(boxes.last()));
    if (!boxes.pictures.isEmpty()) {  // what the camera saw, at most 280 x 210
      QVERIFY(boxes.last().endsWith(QStringLiteral("(orange = change seen, red = detected outline).")));
      QVERIFY(boxes.pictures.last().width() <= 280 && boxes.pictures.last().height() <= 210);
    }
    QCOMPARE(s.pending_count(), 0);
  }

  // The same face twice among the pending captures: the second is marked,
  // and no longer once the first is pruned.
  void a_repeat_among_pending_captures_is_marked_until_the_first_goes() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block", "SB-64");
    Screen scr;
    TrainingScreen& s = scr.s;
    scr.select(id);
    scr.shoot(tray({TOP}, 25));
    QVERIFY(s.pending_refusal(0).isEmpty());
    scr.shoot(tray({TOP}, 26));
    QVERIFY2(s.pending_refusal(1).startsWith(QStringLiteral("\"SB-64 — Spacer block\" already has this capture (")),
             qPrintable(s.pending_refusal(1)));
    QVERIFY(s.refusal_note()->text().startsWith(QStringLiteral("⚠ Capture 2 won't be stored: ")));
    s.remove_capture(0);
    QCOMPARE(s.pending_count(), 1);
    QVERIFY(s.pending_refusal(0).isEmpty());
    QVERIFY(!s.refusal_note()->isVisibleTo(&s));
    QCOMPARE(scr.tiles(), QStringList{"captured"});
  }

  // The codes read on each capture are on its tile, escaped (a code carries
  // any bytes); a capture whose code is recorded for another item is
  // refused in the enrolment's words, at capture and at saving.
  void codes_are_shown_on_the_tiles_and_another_items_code_refuses_a_capture() {
    const ItemId c = g_ctx->db().upsert_item("Valve C", "VX-50000");
    const ItemId d = g_ctx->db().upsert_item("Valve D", "VX-60000");
    Screen scr;
    TrainingScreen& s = scr.s;
    Boxes boxes;
    scr.select(c);
    scr.shoot(labelled(VALVE, {data_matrix("LOT-7731")}, 31));
    // The symbol writes "é" in its own Latin-1: a byte that is not UTF-8.
    scr.shoot(labelled(LONG_VALVE, {data_matrix("LOT\t77\x01\xC3\xA9")}, 32));
    QCOMPARE(tile_codes(s, 0), QStringList{QStringLiteral("LOT-7731")});  // read as it is taken
    train(s);
    QCOMPARE(scr.tiles(), (QStringList{"saved", "saved"}));
    QCOMPARE(tile_codes(s, 0), QStringList{QStringLiteral("LOT-7731")});
    QCOMPARE(tile_codes(s, 1), QStringList{QStringLiteral("LOT\\t77\\x01\\xE9")});
    QVERIFY2(s.gallery()->item(1)->toolTip().endsWith(QStringLiteral("\n▦ DataMatrix LOT\\t77\\x01\\xE9")),
             qPrintable(s.gallery()->item(1)->toolTip()));

    const QString refusal = QStringLiteral(
        "A part with this code (DataMatrix LOT-7731) is already trained on another item \"VX-50000 — Valve C\". "
        "The same part can't be added to a different item.");
    scr.select(d);
    scr.shoot(labelled(VALVE, {data_matrix("LOT-7731")}, 33));
    QCOMPARE(s.pending_refusal(0), refusal);
    QCOMPARE(s.refusal_note()->text(),
             QStringLiteral("⚠ Capture 1 won't be stored: ") + refusal + QStringLiteral(" Right-click its tile to remove it."));
    train(s);
    QCOMPARE(boxes.last(), QStringLiteral("Duplicate code / ") + refusal);  // the code refused it, not its look
    QCOMPARE(saved(d), size_t(0));
  }

  void long_item_name_trains_under_a_shortened_folder() {
    const std::string name(300, 'x');
    const ItemId id = g_ctx->db().upsert_item(name, std::nullopt);
    Screen scr;
    TrainingScreen& s = scr.s;
    scr.select(id);
    scr.shoot(tray({TOP}, 31));
    Boxes boxes;
    train(s);
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Trained / ")), qPrintable(boxes.last()));
    QCOMPARE(saved(id), size_t(1));
    const fs::path dir(g_ctx->item_image_dir(id));
    QVERIFY(dir.filename().string().rfind(std::to_string(id) + "_", 0) == 0);
    QVERIFY(dir.filename().string().size() < 200);
    QCOMPARE(archive_names(id), QStringList{"angle_01.jpg"});
  }

  // ---------------------------------------------------------------- bad input

  void failures_keep_the_pending_captures_and_store_nothing() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block", "SB-64");
    Screen scr;
    TrainingScreen& s = scr.s;
    scr.select(id);
    scr.shoot(tray({TOP}, 41));
    scr.shoot(tray({SIDE}, 42));
    Boxes boxes;

    {
      // Another process holds the catalog's write lock all along.
      ForeignWriter other(g_ctx->db().path());
      train(s);
    }
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Training failed / The catalog is busy in another program")),
             qPrintable(boxes.last()));
    QCOMPARE(s.pending_count(), 2);
    QCOMPARE(saved(id), size_t(0));
    QVERIFY(archive_names(id).isEmpty());
    QVERIFY(s.train_button()->isEnabled());

    // The item's archive folder cannot be made: a file is in its place.
    const std::string blocked = g_ctx->item_image_dir(id);
    fs::remove_all(blocked);
    std::ofstream(fs::path(blocked)) << "in the way";
    train(s);
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Training failed / The training photos can't be saved: the folder “") +
                                     QString::fromStdString(blocked) + QStringLiteral("” is not writable.")),
             qPrintable(boxes.last()));
    QCOMPARE(s.pending_count(), 2);
    QCOMPARE(saved(id), size_t(0));
    fs::remove(blocked);

    // Retried once the trouble is gone: both are stored.
    train(s);
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Trained / ")), qPrintable(boxes.last()));
    QCOMPARE(saved(id), size_t(2));
    QCOMPARE(s.pending_count(), 0);
  }

  void camera_gone_mid_capture_says_so_and_captures_nothing() {
    QTemporaryDir seq;
    const cv::Mat frame = tray({TOP}, 51);
    auto name = [&](int i) { return seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))); };
    for (int i = 0; i < 3; ++i) cv::imwrite(name(i).toStdString(), frame);
    qputenv(CAMERA_ENV, seq.filePath(QStringLiteral("frame_%04d.png")).toLocal8Bit());
    Screen scr;
    qunsetenv(CAMERA_ENV);
    TrainingScreen& s = scr.s;
    QVERIFY(s.preview()->is_live());
    QTRY_VERIFY(s.preview()->current_frame());
    Boxes boxes;
    s.capture();  // the first capture waits for the picture to settle
    QCOMPARE(s.pending_count(), 1);
    for (int i = 0; i < 3; ++i) QFile::remove(name(i));
    QTest::qWait(static_cast<int>(FRAME_STALE_SEC * 1000) + 600);
    s.capture();
    QCOMPARE(boxes.last(), QStringLiteral("No frame / The camera stopped sending pictures. Check that it is plugged in "
                                          "and not in use by another program, then capture again."));
    QCOMPARE(s.pending_count(), 1);
    // Without any camera the screen says so, and Ctrl+Shift+C stays silent.
    s.on_hidden();
    s.preview()->stop();
    boxes.seen.clear();
    s.capture_current();
    QVERIFY(boxes.seen.isEmpty());
    s.capture();
    QCOMPARE(boxes.last(), QStringLiteral("No frame / Camera has no frame yet."));
  }

  // ---------------------------------------------------------------- keys

  // The first capture after the camera starts waits up to 3.5 s for the
  // picture to settle, with the events turning: Ctrl+S, Space and Escape
  // pressed meanwhile find the screen busy.
  void keys_during_the_settle_wait_find_the_screen_busy() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block", "SB-64");
    g_ctx->settings.calibration.enabled = false;  // appearance-only: any frame captures
    StillCamera camera(tray({TOP}, 65));
    Screen scr;
    TrainingScreen& s = scr.s;
    scr.select(id);
    QVERIFY(s.preview()->is_live());
    QTRY_VERIFY(s.preview()->current_frame());
    Boxes boxes;
    bool pressed = false, disabled = false;
    QTimer::singleShot(60, &s, [&] {
      disabled = !s.capture_button()->isEnabled() && !s.train_button()->isEnabled();
      QTest::keyClick(&s, Qt::Key_S, Qt::ControlModifier);
      QTest::keyClick(&s, Qt::Key_Space);
      QTest::keyClick(&s, Qt::Key_Escape);
      pressed = true;
    });
    s.capture();
    QVERIFY(pressed);
    QVERIFY(disabled);
    QVERIFY2(boxes.seen.isEmpty(), qPrintable(boxes.seen.join(QStringLiteral(" | "))));
    QCOMPARE(s.pending_count(), 1);
    QCOMPARE(saved(id), size_t(0));
    QVERIFY(s.capture_button()->isEnabled() && s.train_button()->isEnabled());
  }

  void enter_and_space_capture_wherever_the_focus_is() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block", "SB-64");
    g_ctx->settings.calibration.enabled = false;  // appearance-only: any frame captures
    TrainingScreen s(*g_ctx);
    s.resize(1280, 720);
    s.show();
    QVERIFY(QTest::qWaitForWindowActive(&s));
    s.on_shown();
    const int i = s.item_combo()->findData(QVariant::fromValue<qlonglong>(id));
    s.item_combo()->setCurrentIndex(i);
    s.preview()->set_frame(tray({TOP}, 61));

    QTest::keyClick(s.capture_button(), Qt::Key_Space);  // once, not twice
    QCOMPARE(s.pending_count(), 1);
    QTest::keyClick(s.gallery(), Qt::Key_Return);  // a pending tile is not viewed: Enter captures
    QCOMPARE(s.pending_count(), 2);
    s.cancel_button()->setFocus();
    QTest::keyClick(s.cancel_button(), Qt::Key_Enter);
    QCOMPARE(s.pending_count(), 3);

    // In the unlocked drop-down's editor, Space types and Enter on the
    // selected entry captures.
    Boxes boxes;
    QTest::keyClick(&s, Qt::Key_Escape);
    QCOMPARE(s.pending_count(), 0);
    QVERIFY(boxes.last().startsWith(QStringLiteral("Discard captures / Discard 3 captured images")));
    QTest::keyClick(&s, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(s.item_editor()->hasFocus());
    QTest::keyClick(s.item_editor(), Qt::Key_Space);
    QCOMPARE(s.pending_count(), 0);
    QCOMPARE(s.item_editor()->text(), QStringLiteral(" "));
    // The blank matches every entry: the first Enter picks the first match,
    // the second, on the selected entry's label, captures.
    QVERIFY(s.item_combo()->completer()->popup()->isVisible());
    QTest::keyClick(s.item_editor(), Qt::Key_Return);
    QCOMPARE(s.pending_count(), 0);
    QCOMPARE(s.item_editor()->text(), s.item_combo()->itemText(i));
    QTest::keyClick(s.item_editor(), Qt::Key_Return);
    QCOMPARE(s.pending_count(), 1);
    train(s);  // appearance-only: one vector per photograph
    QCOMPARE(boxes.last(), QStringLiteral("Trained / Stored 1 angle vector."));
    s.on_hidden();
    s.preview()->set_frame(tray({SIDE}, 62));
    QTest::keyClick(s.gallery(), Qt::Key_Space);  // hidden: the keys are the widgets' own again
    QCOMPARE(s.pending_count(), 0);
  }

  // ---------------------------------------------------------------- catalog

  void building_the_screen_syncs_the_catalog_and_a_failure_is_shown() {
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("parts.csv"));
    {
      std::ofstream f(csv.toStdString());
      f << "sku,name,bin\nHX-10,Hex bolt,A1\nWS-08,Washer,B2\n";
    }
    g_ctx->settings.source.kind = "csv";
    g_ctx->settings.source.file_path = csv.toStdString();
    g_ctx->settings.scan_header_fields = {"bin"};
    {
      Screen scr;
      QCOMPARE(g_ctx->db().list_items().size(), size_t(2));
      QCOMPARE(scr.s.item_combo()->count(), 2);  // no add-new entry for a CSV catalog
      QCOMPARE(scr.s.item_combo()->itemText(0), QStringLiteral("HX-10 — Hex bolt •"));
      QCOMPARE(scr.s.details_card()->name_label()->text(), QStringLiteral("Hex bolt"));
      QVERIFY(!scr.s.source_note()->isVisibleTo(&scr.s));
      // Each item's details come from the source once, as on Scan & Find,
      // not at every change of selection: they stand while the file is away.
      auto fields = [&] { return scr.s.details_card()->findChild<ElidedLabel*>(QStringLiteral("idFields"))->text(); };
      QCOMPARE(fields(), QStringLiteral("bin: A1"));
      scr.s.item_combo()->setCurrentIndex(1);
      QCOMPARE(fields(), QStringLiteral("bin: B2"));
      QVERIFY(QFile::rename(csv, csv + QStringLiteral(".away")));
      for (const char* want : {"bin: A1", "bin: B2"}) {
        scr.s.item_combo()->setCurrentIndex(scr.s.item_combo()->currentIndex() == 0 ? 1 : 0);
        QCOMPARE(fields(), QString::fromUtf8(want));
      }
      QVERIFY(QFile::rename(csv + QStringLiteral(".away"), csv));
    }
    // The file is gone: the catalog stays as it was and the screen says why.
    QFile::remove(csv);
    Screen scr;
    QCOMPARE(g_ctx->db().list_items().size(), size_t(2));
    QCOMPARE(scr.s.item_combo()->count(), 2);
    QVERIFY(scr.s.source_note()->isVisibleTo(&scr.s));
    QVERIFY2(scr.s.source_note()->text().startsWith(QStringLiteral("⚠ The item list could not be refreshed")),
             qPrintable(scr.s.source_note()->text()));

    // Columns that name no item nor SKU: Refresh asks for the mapping.
    {
      std::ofstream f(csv.toStdString());
      f << "alpha,beta\n1,2\n";
    }
    Boxes boxes;
    scr.s.refresh_button()->click();
    QVERIFY2(boxes.last().startsWith(QStringLiteral("Field mapping needed / The data source's Item Name / SKU mapping "
                                                    "is missing or points at a renamed column")),
             qPrintable(boxes.last()));
    QCOMPARE(scr.s.item_combo()->count(), 2);
  }

  void new_item_from_the_drop_down() {
    g_ctx->db().upsert_item("Hex bolt", "SKU-009");
    g_ctx->db().upsert_item("Washer", "SKU-010");
    Screen scr;
    TrainingScreen& s = scr.s;
    QCOMPARE(s.item_combo()->itemText(s.item_combo()->count() - 1), QStringLiteral("➕  Add new item…"));
    QVERIFY(!s.addable_name(QStringLiteral(" washer ")));
    QVERIFY(!s.addable_name(QStringLiteral("sku-009")));

    QTest::keyClick(&s, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(s.item_editor(), QStringLiteral("Nut"));
    QCOMPARE(s.item_combo()->itemText(s.item_combo()->count() - 1), QStringLiteral("➕  Add “Nut” as a new item"));

    // First a SKU that clashes, then one that does not.
    QStringList opened;
    Boxes boxes;
    dialogs::set_exec_hook([&](QDialog* d) {
      auto* dlg = qobject_cast<BuiltinItemDialog*>(d);
      opened << dlg->name_edit()->text() + QStringLiteral(" | ") + dlg->sku_edit()->text();
      if (opened.size() == 1) dlg->sku_edit()->setText(QStringLiteral("sku-010"));
      else dlg->sku_edit()->setText(QStringLiteral("NT-1"));
      return int(QDialog::Accepted);
    });
    QVERIFY(s.add_new_item(*s.addable_name(s.item_editor()->text())));
    QCOMPARE(opened, (QStringList{"Nut | SKU-011", "Nut | sku-010"}));
    QCOMPARE(boxes.seen,
             QStringList{QStringLiteral("Could not save item / SKU “sku-010” is already used by another item.")});
    QCOMPARE(s.item_combo()->currentText(), QStringLiteral("NT-1 — Nut •"));
    QCOMPARE(g_ctx->db().list_items().size(), size_t(3));
  }

  void next_sku_and_validation() {
    const struct {
      std::vector<std::optional<std::string>> skus;
      const char* next;
    } cases[] = {
        {{"SKU-009", "SKU-010"}, "SKU-011"}, {{"SKU-999"}, "SKU-1000"}, {{"A9"}, "A10"},
        {{"X-0099", "Y-7"}, "X-0100"},        {{"12"}, "13"},          {{"Bolt", std::nullopt, ""}, "SKU-001"},
    };
    for (const auto& c : cases) QCOMPARE(QString::fromStdString(next_sku(c.skus)), QString::fromLatin1(c.next));

    Database& db = g_ctx->db();
    const ItemId bolt = db.upsert_item("Hex Bolt", "HB-1");
    QCOMPARE(validate_builtin_item(db, std::nullopt, "  ", ""), std::optional<std::string>("Enter at least an Item Name or a SKU."));
    QCOMPARE(validate_builtin_item(db, std::nullopt, "  hex bolt ", "X"),
             std::optional<std::string>("Item name “hex bolt” is already used by another item."));
    QCOMPARE(validate_builtin_item(db, std::nullopt, "hex bolt", "hb-1"),
             std::optional<std::string>("SKU “hb-1” is already used by another item."));
    QVERIFY(!validate_builtin_item(db, bolt, "Hex Bolt", "HB-1"));  // editing keeps its own
  }

  // ---------------------------------------------------------------- dialogs

  void calibration_check_shows_the_scale_or_names_the_missing_markers() {
    CalibrationCheckDialog d(*g_ctx);
    QCOMPARE(d.view()->text(), QStringLiteral("📷 starting…"));
    QCOMPARE(d.status()->text(), QStringLiteral("…"));
    d.feed(tray({TOP}, 71));
    QCOMPARE(d.status()->text(), QStringLiteral("✓ Full mode — 4 markers detected · 2.00 px/mm"));
    QVERIFY(!d.view()->pixmap().isNull());
    d.feed(tray({TOP}, 72, {2}));  // a hand over one corner
    QCOMPARE(d.status()->text(), QStringLiteral("Appearance-only — missing marker IDs [2]"));
    QVERIFY(d.status()->styleSheet().contains(theme::color(QStringLiteral("BAD"))));
    d.reject();
    QVERIFY(!d.timer().isActive());
  }

  void focus_dialog_saves_the_manual_value_or_autofocus() {
    {
      FocusDialog d(*g_ctx);
      QVERIFY(d.autofocus_box()->isChecked());
      QVERIFY(!d.slider()->isEnabled());
      QCOMPARE(d.slider()->value(), 127);
      QCOMPARE(d.value_label()->text(), QStringLiteral("auto"));
      d.autofocus_box()->setChecked(false);
      d.slider()->setValue(200);
      QCOMPARE(d.value_label()->text(), QStringLiteral("200"));
      d.accept();
    }
    QCOMPARE(g_ctx->settings.camera_focus, std::optional<int>(200));
    QCOMPARE(Settings::load(g_ctx->settings.file_path).camera_focus, std::optional<int>(200));
    {
      FocusDialog d(*g_ctx);
      QVERIFY(!d.autofocus_box()->isChecked());
      QCOMPARE(d.slider()->value(), 200);
      d.slider()->setValue(20);
      d.reject();
    }
    QCOMPARE(g_ctx->settings.camera_focus, std::optional<int>(200));
    {
      FocusDialog d(*g_ctx);
      d.autofocus_box()->setChecked(true);
      d.accept();
    }
    QCOMPARE(g_ctx->settings.camera_focus, std::optional<int>());
  }

  // ---------------------------------------------------------------- layout

  // The window opens at most 1120 x 680, less the task bar: on a 1366 x 768
  // screen that is 1120 x 680, on a 1280 x 720 one 1120 x 672. The item,
  // the preview and the buttons that capture and save are all in sight
  // without scrolling.
  void first_window_size_on_small_screens_shows_everything_needed() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block 64 × 40 — anodised aluminium", "SB-64");
    theme::set_theme(QStringLiteral("light"));  // sizes as the program styles them
    qApp->setPalette(theme::qpalette());
    qApp->setStyleSheet(theme::build_qss());
    for (const QSize size : {QSize(1120, 680), QSize(1120, 672)}) {
      MainWindow w(*g_ctx);
      w.go(1);
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      w.setMinimumSize(0, 0);
      w.resize(size);
      QTRY_COMPARE(w.size(), size);
      auto* s = static_cast<TrainingScreen*>(w.training);
      s->item_combo()->setCurrentIndex(s->item_combo()->findData(QVariant::fromValue<qlonglong>(id)));
      QTest::qWait(30);
      save_shot(w.grab().toImage(), QStringLiteral("train_first_size_%1x%2").arg(size.width()).arg(size.height()));
      for (QWidget* needed : std::initializer_list<QWidget*>{s->item_combo(), s->preview(), s->capture_button(),
                                                             s->cancel_button(), s->train_button()})
        QVERIFY2(fully_shown(needed), qPrintable(QStringLiteral("%1 at %2 x %3")
                                                     .arg(needed->objectName())
                                                     .arg(size.width())
                                                     .arg(size.height())));
      w.close();
    }
    qApp->setStyleSheet(QString());
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    const ItemId id = g_ctx->db().upsert_item("Spacer block 64 × 40 — anodised aluminium", "SB-64");
    g_ctx->db().upsert_item("Angle bracket 56 × 36 — zinc plated", "BR-56");
    // The top carries a code: its tiles show it.
    const std::vector<scene::CodeLabel> code = {data_matrix("SB-64-0412")};
    g_ctx->train_item(id, {labelled(TOP, code, 81), tray({SIDE}, 82)});

    for (const QString& theme_name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      theme::set_theme(theme_name);
      qApp->setPalette(theme::qpalette());
      qApp->setStyleSheet(theme::build_qss());
      for (const QSize size : {QSize(1280, 720), QSize(1366, 768), QSize(1920, 1080)}) {
        MainWindow w(*g_ctx);
        w.go(1);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(50);
        w.setMinimumSize(0, 0);
        w.resize(size);
        QTRY_COMPARE(w.size(), size);
        auto* s = static_cast<TrainingScreen*>(w.training);
        const int i = s->item_combo()->findData(QVariant::fromValue<qlonglong>(id));
        s->item_combo()->setCurrentIndex(i);
        s->preview()->set_frame(labelled(END, code, 83));
        s->capture();
        s->preview()->set_frame(labelled(TOP, code, 87));  // a face already saved: marked at once
        s->capture();
        QCOMPARE(s->pending_count(), 2);
        QVERIFY(s->refusal_note()->isVisibleTo(s));
        QTest::qWait(30);
        const QString suffix = QStringLiteral("_%1_%2").arg(theme_name).arg(size.width());
        save_shot(w.grab().toImage(), QStringLiteral("train_gallery") + suffix);
        // The preview sits beside the gallery, and the gallery shows every tile.
        QWidget* box = s->findChild<QWidget*>(QStringLiteral("galleryBox"));
        QVERIFY(box->mapTo(s, QPoint(0, 0)).x() >= s->preview()->mapTo(s, QPoint(0, 0)).x() + PREVIEW_W);
        QCOMPARE(s->gallery()->count(), 4);
        for (QWidget* action : std::initializer_list<QWidget*>{s->capture_button(), s->cancel_button(),
                                                               s->train_button(), s->refusal_note()})
          QVERIFY2(fully_shown(action), qPrintable(action->objectName()));

        if (size.width() == 1280) {
          dialogs::set_exec_hook([&](QDialog* d) {
            d->show();
            QTest::qWait(30);
            save_shot(d->grab().toImage(), QStringLiteral("train_viewer_") + theme_name);
            return int(QDialog::Accepted);
          });
          s->view_saved(0);
          dialogs::set_exec_hook({});
          CalibrationCheckDialog check(*g_ctx, &w);
          check.timer().stop();
          check.show();
          check.feed(tray({TOP}, 84, {3}));
          QTest::qWait(30);
          save_shot(check.grab().toImage(), QStringLiteral("calibration_check_") + theme_name);
          check.feed(tray({TOP}, 85));
          QTest::qWait(30);
          save_shot(check.grab().toImage(), QStringLiteral("calibration_check_full_") + theme_name);
          check.close();
          FocusDialog focus(*g_ctx, &w);
          focus.timer().stop();
          focus.show();
          focus.feed(tray({TOP}, 86));
          QTest::qWait(30);
          save_shot(focus.grab().toImage(), QStringLiteral("focus_") + theme_name);
          focus.close();
        }
        {
          Boxes boxes;
          s->cancel();
        }
        w.close();
      }
    }
    theme::set_theme(QStringLiteral("light"));
    qApp->setStyleSheet(QString());
  }
};

int main(int argc, char** argv) {
  QTemporaryDir data;
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestTrainingScreen t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_training_screen.moc"
