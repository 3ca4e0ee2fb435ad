// Camera capture over file sources and the preview widget: rendering,
// mappings, the throttled zone provider and the settle wait.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/vision/camera.h"
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/theme.h"

using namespace velmo;

namespace {

// Width comes first here although cv::Mat takes rows first. Colours are in BGR order, so {0, 0,
// 255} is red and appears as QColor(255, 0, 0) in a rendered image.
cv::Mat solid(int w, int h, cv::Scalar bgr) { return cv::Mat(h, w, CV_8UC3, bgr); }

// Writes an image sequence frame_0000.png ... and returns its pattern.
std::string write_sequence(const QTemporaryDir& dir, const std::vector<cv::Mat>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    // The four-digit padding must match the %04d in the returned pattern, and numbering starts at
    // 0.
    std::snprintf(name, sizeof name, "/frame_%04zu.png", i);
    cv::imwrite(dir.path().toStdString() + name, frames[i]);
  }
  return dir.path().toStdString() + "/frame_%04d.png";
}

// Points CAMERA_ENV at a source for one scope. Declare it before the camera or widget that uses
// it, so that the setting outlives them.
class CameraEnv {
 public:
  // Both members are filled before the body overwrites the variable. The separate flag is needed
  // because qgetenv returns an empty array both for an unset variable and for an empty one.
  explicit CameraEnv(const std::string& source) : old_(qgetenv(CAMERA_ENV)), had_(qEnvironmentVariableIsSet(CAMERA_ENV)) {
    qputenv(CAMERA_ENV, QByteArray::fromStdString(source));
  }
  ~CameraEnv() {
    if (had_)
      qputenv(CAMERA_ENV, old_);
    else
      qunsetenv(CAMERA_ENV);
  }

 private:
  QByteArray old_;
  bool had_;
};

QColor px(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

// Off-centre zone: in a 480 x 320 fit view its corners map to (93, 67),
// (226, 67), (226, 173), (93, 173), so its centre is (160, 120).
const ZoneResult SQUARE{{{100, 100}, {300, 100}, {300, 260}, {100, 260}}, "ok"};

}  // namespace

// Rendering and zone cases push frames straight in with set_frame, which keeps timing out of their
// pixel checks. Cases about looping, restarting and settling play PNG sequences through CameraEnv
// instead. Qt Test runs the private slots in order of declaration, initTestCase first, and a slot
// ending in _data supplies the rows for its namesake.
class TestCamera : public QObject {
  Q_OBJECT

 private slots:
  // A source set in the shell would otherwise give the no-camera cases a working camera.
  void initTestCase() { qunsetenv(CAMERA_ENV); }

  void no_camera_lists_nothing_and_reads_nothing() {
    QVERIFY(list_cameras(2).empty());
    Camera cam(3);
    // Read twice, so that a failed first attempt is also shown not to leave the camera half open.
    QVERIFY(!cam.read());
    QVERIFY(!cam.read());
    QVERIFY(!cam.is_opened());
  }

  void file_source_loops_and_reopens_after_release() {
    QTemporaryDir dir;
    // Each frame has its own blue value and PNG is lossless, so channel 0 of one pixel tells which
    // frame was read.
    const std::string pattern =
        write_sequence(dir, {solid(64, 48, {10, 0, 0}), solid(64, 48, {20, 0, 0}), solid(64, 48, {30, 0, 0})});
    CameraEnv env(pattern);
    QCOMPARE(list_cameras(), std::vector<int>{0});
    Camera cam(0, 128);  // focus properties are refused by a file source, silently
    std::vector<int> seen;
    // The loop comes round without OpenCV complaining on the console about
    // the frame after the last.
    QTemporaryDir err_dir;
    const QString err_path = err_dir.filePath(QStringLiteral("stderr.txt"));
    // Redirects descriptor 2 itself, which catches output from any library in the process. The
    // flushes before and after the redirection keep buffered text from landing on the wrong side
    // of it, and saved_err holds the real stderr for the way back.
    std::fflush(stderr);
    const int saved_err = ::dup(2);
    FILE* err_file = std::fopen(err_path.toLocal8Bit().constData(), "w");
    ::dup2(::fileno(err_file), 2);
    for (int i = 0; i < 7; ++i) {
      auto f = cam.read();
      // A missing frame ends the loop, so stderr is restored before the comparison of seen reports
      // the short list.
      if (!f) break;
      QCOMPARE(f->size(), cv::Size(64, 48));
      seen.push_back((*f).at<cv::Vec3b>(0, 0)[0]);
    }
    std::fflush(stderr);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    std::fclose(err_file);
    // Seven reads make two full rounds of three and the first frame of a third.
    QCOMPARE(seen, (std::vector<int>{10, 20, 30, 10, 20, 30, 10}));
    // A frame written into the folder while the sequence plays is shown from
    // the next round on.
    cv::imwrite(dir.path().toStdString() + "/frame_0003.png", solid(64, 48, {40, 0, 0}));
    seen.clear();
    for (int i = 0; i < 6; ++i)
      if (auto f = cam.read()) seen.push_back((*f).at<cv::Vec3b>(0, 0)[0]);
    // The last read above returned 10, so this run starts at 20. The round in progress still ends
    // at 30, and 40 first appears at the end of the following one.
    QCOMPARE(seen, (std::vector<int>{20, 30, 10, 20, 30, 40}));
    QFile err(err_path);
    QVERIFY(err.open(QIODevice::ReadOnly));
    const QByteArray printed = err.readAll();
    QVERIFY2(printed.isEmpty(), printed.constData());
    cam.set_focus(std::nullopt);
    QVERIFY(cam.is_opened());
    cam.release();
    QVERIFY(!cam.is_opened());
    // read reopens a released source by itself; no separate open call is needed.
    auto again = cam.read();
    QVERIFY(again);
    QCOMPARE(int(again->at<cv::Vec3b>(0, 0)[0]), 10);
  }

  void fit_rendering_bars_and_mapping() {
    CameraWidget w(480, 20, true, 320);
    // The fit scale is the smaller of 480 / 640 and 320 / 480, so 2/3. The picture becomes 427 x
    // 320 and leaves 53 columns for the bars: 26 on the left and 27 on the right.
    cv::Mat frame = solid(640, 480, {0, 0, 255});
    w.show_center_marker = false;
    w.set_frame(frame);
    const QImage& img = w.rendered();
    QCOMPARE(img.size(), QSize(480, 320));
    const QColor bg = theme::qcolor("VIDEO_BG");
    QCOMPARE(px(img, 25, 160), bg);
    QCOMPARE(px(img, 26, 160), QColor(255, 0, 0));
    QCOMPARE(px(img, 452, 160), QColor(255, 0, 0));  // 427 wide: columns 26..452
    QCOMPARE(px(img, 453, 160), bg);
    QCOMPARE(w._frame_to_preview({0, 0}, frame.size()), std::optional<QPoint>(QPoint(26, 0)));
    QCOMPARE(w._frame_to_preview({640, 480}, frame.size()), std::optional<QPoint>(QPoint(453, 320)));
    // A frame without width has no scale, so the mapping gives no point.
    QCOMPARE(w._frame_to_preview({0, 0}, cv::Size(0, 480)), std::optional<QPoint>());
  }

  void crop_rendering_and_mappings_data() {
    QTest::addColumn<int>("fx");
    QTest::addColumn<int>("fy");
    QTest::addColumn<int>("px");
    QTest::addColumn<int>("py");
    // A 640 x 480 frame is cropped to its central 480 square, which starts at x = 80. Shown at 300
    // pixels, each preview pixel covers 480 / 300 = 1.6 frame pixels, so the centre maps to (320 -
    // 80) / 1.6 = 150.
    QTest::newRow("left edge of the square") << 80 << 0 << 0 << 0;
    QTest::newRow("centre") << 320 << 240 << 150 << 150;
    QTest::newRow("right edge") << 560 << 480 << 300 << 300;
    // (88 - 80) / 1.6 = 5 exactly; (84 - 80) / 1.6 = 2.5 -> 2 (half to even)
    QTest::newRow("half goes to even") << 84 << 4 << 2 << 2;
    // Points are not clamped: (0 - 80) / 1.6 = -50.
    QTest::newRow("outside maps outside") << 0 << 0 << -50 << 0;
  }
  void crop_rendering_and_mappings() {
    QFETCH(int, fx);
    QFETCH(int, fy);
    // Within this test the fetched px hides the pixel helper of the same name.
    QFETCH(int, px);
    QFETCH(int, py);
    CameraWidget w(300);
    // The widget's mapping and the free function must agree, so each row is checked against both.
    QCOMPARE(w._frame_to_preview(cv::Point2d(fx, fy), cv::Size(640, 480)), std::optional<QPoint>(QPoint(px, py)));
    QCOMPARE(_frame_point_to_preview(cv::Point2d(fx, fy), cv::Size(640, 480), 300),
             std::optional<QPoint>(QPoint(px, py)));
  }

  void crop_shows_the_central_square() {
    CameraWidget w(300);
    w.show_center_marker = false;
    // The right band, from x = 560, stays black. A crop shifted either way would therefore show
    // red in column 0 or black in column 299.
    cv::Mat frame = solid(640, 480, {0, 0, 0});
    frame(cv::Rect(0, 0, 80, 480)).setTo(cv::Scalar(0, 0, 255));    // left band, cut away
    frame(cv::Rect(80, 0, 480, 480)).setTo(cv::Scalar(0, 255, 0));  // the square
    w.set_frame(frame);
    const QImage& img = w.rendered();
    QCOMPARE(img.size(), QSize(300, 300));
    QCOMPARE(px(img, 0, 150), QColor(0, 255, 0));
    QCOMPARE(px(img, 299, 150), QColor(0, 255, 0));
  }

  // Regions are x, y, width and height in frame pixels. For {0, 400, 240, 160} the left edge moves
  // from -50 to 0 while the width stays 240 / 1.6 = 150; the height of 100 is cut to 50, because y
  // starts at 250 of 300.
  void region_to_preview_cases() {
    const cv::Size shape(640, 480);
    QCOMPARE(region_to_preview({80, 0, 480, 480}, shape, 300), std::optional<QRect>(QRect(0, 0, 300, 300)));
    // Sticking out on the left and bottom: clamped into the square.
    QCOMPARE(region_to_preview({0, 400, 240, 160}, shape, 300), std::optional<QRect>(QRect(0, 250, 150, 50)));
    QCOMPARE(region_to_preview({600, 0, 40, 40}, shape, 300), std::optional<QRect>());  // right of the square
    // Three numbers do not make a region, and a frame without height has no scale; both give
    // nothing.
    QCOMPARE(region_to_preview({80, 0, 480}, shape, 300), std::optional<QRect>());
    QCOMPARE(region_to_preview({80, 0, 480, 480}, cv::Size(640, 0), 300), std::optional<QRect>());
  }

  void zone_provider_is_throttled_and_cached() {
    CameraWidget w(480, 20, true, 320);
    int calls = 0;
    std::vector<int> called_at;
    // Lives outside the loop because the provider captures it by reference to record which frame
    // caused the call.
    int frame_no = 0;
    w.zone_provider = [&](const cv::Mat&) -> std::optional<ZoneResult> {
      ++calls;
      called_at.push_back(frame_no);
      return SQUARE;
    };
    cv::Mat frame = solid(640, 480, {40, 40, 40});
    for (frame_no = 1; frame_no <= 9; ++frame_no) w.set_frame(frame);
    // The first frame asks, so a zone shows at once; after that the calls fall on frames 4 and 8,
    // and the frames between reuse the held answer.
    QCOMPARE(called_at, (std::vector<int>{1, 4, 8}));
    QCOMPARE(w.zone_status(), std::optional<std::string>("ok"));
    QCOMPARE(w.zone_polygon()->size(), size_t(4));
    // Outline drawn in the status colour along the mapped top edge.
    QCOMPARE(w._frame_to_preview({100, 100}, frame.size()), std::optional<QPoint>(QPoint(93, 67)));
    // Column 133 lies on the top edge, which runs from 93 to 226 in row 67.
    QCOMPARE(px(w.rendered(), 133, 67), _zone_color("ok"));
    w.zone_provider = nullptr;
    // Without a provider the held zone must go on the very next frame, not at the next throttled
    // call.
    w.set_frame(frame);
    QCOMPARE(w.zone_status(), std::optional<std::string>());
  }

  void crosshair_stays_at_last_zone_centre_when_markers_vanish() {
    CameraWidget w(480, 20, true, 320);
    bool visible = true;
    w.zone_provider = [&](const cv::Mat&) -> std::optional<ZoneResult> {
      if (visible) return SQUARE;
      return std::nullopt;
    };
    cv::Mat frame = solid(640, 480, {40, 40, 40});
    w.set_frame(frame);
    const QPoint centre(160, 120);
    QCOMPARE(px(w.rendered(), centre.x(), centre.y()), QColor(0x2e, 0xc2, 0x6a));
    visible = false;
    // These are frames 2 to 5: the first two still reuse the old answer, and frame 4 receives the
    // empty one.
    for (int i = 0; i < 4; ++i) w.set_frame(frame);  // the 4th frame asks the provider again
    // Status and crosshair part here: the status clears with the zone, while the remembered centre
    // keeps the crosshair from jumping.
    QCOMPARE(w.zone_status(), std::optional<std::string>());
    QCOMPARE(px(w.rendered(), centre.x(), centre.y()), QColor(0x2e, 0xc2, 0x6a));
    QVERIFY(px(w.rendered(), 240, 160) != QColor(0x2e, 0xc2, 0x6a));  // not back at the widget centre
  }

  void failing_provider_skips_the_frame_and_is_retried() {
    CameraWidget w(480, 20, true, 320);
    int calls = 0;
    w.zone_provider = [&](const cv::Mat&) -> std::optional<ZoneResult> {
      if (++calls == 1) throw std::runtime_error("calibration exploded");
      return SQUARE;
    };
    w.set_frame(solid(640, 480, {40, 40, 40}));
    // The exception stays inside set_frame, and the frame that raised it is not drawn.
    QVERIFY(w.rendered().isNull());
    QVERIFY(!w.zone_status());
    w.set_frame(solid(640, 480, {40, 40, 40}));
    // Frame 2 would normally fall between throttled calls; a failure leaves no answer to reuse, so
    // it asks again.
    QCOMPARE(calls, 2);
    QCOMPARE(w.zone_status(), std::optional<std::string>("ok"));
  }

  void stop_forgets_the_zone_of_the_last_run() {
    QTemporaryDir dir;
    CameraEnv env(write_sequence(dir, {solid(640, 480, {40, 40, 40})}));
    CameraWidget w(480, 20, true, 320);
    // Captured by reference, so changing it between the runs changes what the provider reports.
    ZoneResult answer = SQUARE;
    int calls = 0;
    w.zone_provider = [&](const cv::Mat&) -> std::optional<ZoneResult> {
      ++calls;
      return answer;
    };
    w.start(0);  // renders its first frame at once
    QCOMPARE(w.zone_status(), std::optional<std::string>("ok"));
    w.stop();
    QCOMPARE(w.zone_status(), std::optional<std::string>());
    QCOMPARE(w.zone_polygon(), std::optional<std::vector<cv::Point>>());

    // The tray now shows a part over the edge: the first frame of the new run
    // asks the provider again instead of showing the old "ok".
    answer.second = "edge";
    w.start(0);
    // One call per run: a zone kept across stop would leave the count at 1.
    QCOMPARE(calls, 2);
    QCOMPARE(w.zone_status(), std::optional<std::string>("edge"));
    QCOMPARE(px(w.rendered(), 133, 67), _zone_color("edge"));
    w.stop();
  }

  void frames_close_table() {
    const cv::Mat base = solid(64, 64, {100, 100, 100});
    QVERIFY(frames_close(base, base.clone()));
    QVERIFY(frames_close(base, solid(64, 64, {102, 102, 102})));
    QVERIFY(!frames_close(base, solid(64, 64, {104, 104, 104})));
    QVERIFY(!frames_close(base, solid(64, 64, {100, 100, 109})));  // white balance: 9/3 = 3.0, not below
    // Averaged over the three channels this is 8 / 3 = 2.67, just under the limit of 3.
    QVERIFY(frames_close(base, solid(64, 64, {100, 100, 108})));
    // Frames of different sizes, or a missing earlier frame, count as not close.
    QVERIFY(!frames_close(base, solid(32, 64, {100, 100, 100})));
    QVERIFY(!frames_close(std::nullopt, base));
  }

  void wait_settled_on_a_still_scene() {
    QTemporaryDir dir;
    // Two identical frames played in a loop make a scene without motion.
    CameraEnv env(write_sequence(dir, {solid(320, 240, {90, 90, 90}), solid(320, 240, {90, 90, 90})}));
    CameraWidget w(480, 20, true, 320);
    w.start(0);
    QVERIFY(w.is_live());
    QVERIFY(!w.is_settled());
    QElapsedTimer t;
    t.start();
    auto f = w.wait_settled();
    const qint64 first = t.elapsed();
    QVERIFY(f);
    // About six 50 ms samples, well before the 3.5 s timeout would end it.
    QVERIFY2(first >= 280 && first < 2500, qPrintable(QString::number(first)));
    QVERIFY(w.is_settled());
    t.restart();
    QVERIFY(w.wait_settled());
    // Less than one 50 ms sample, so the settled state was reused rather than measured again.
    QVERIFY(t.elapsed() < 40);
    // A new camera run waits again.
    w.stop();
    QVERIFY(!w.current_frame());
    w.start(0);
    t.restart();
    QVERIFY(w.wait_settled());
    // The same lower bound as the first wait: stop and start discard the settled state.
    QVERIFY(t.elapsed() >= 280);
    // The ready predicate holds the wait until it agrees (here: never, so the timeout ends it).
    w.start(0);
    t.restart();
    // A frame still comes back when the timeout of 0.5 s ends the wait, so a refusing predicate
    // delays the caller but does not leave it empty-handed. The bound of 480 ms below allows for
    // timer rounding.
    QVERIFY(w.wait_settled([](const cv::Mat&) { return false; }, 0.5));
    QVERIFY(t.elapsed() >= 480);
    w.stop();
  }

  void wait_settled_without_camera_returns_at_once() {
    CameraWidget w(300);
    // A frame pushed in without start does not make the widget live, so there is nothing to wait
    // for and the held frame is returned.
    w.set_frame(solid(100, 100, {1, 2, 3}));
    QElapsedTimer t;
    t.start();
    auto f = w.wait_settled();
    QVERIFY(t.elapsed() < 40);
    QVERIFY(f);
    QCOMPARE(f->size(), cv::Size(100, 100));
    w.start(4);  // no such device
    QVERIFY(!w.is_live());
    QCOMPARE(w.text(), QStringLiteral("📷 no camera"));
    // The failed start also dropped the frame pushed in earlier.
    QVERIFY(!w.wait_settled());
  }

  void grab_settled_frame_from_file_and_from_nothing() {
    {
      // The inner scope ends the CameraEnv, so the second half runs without a source.
      QTemporaryDir dir;
      CameraEnv env(write_sequence(dir, {solid(160, 120, {5, 6, 7})}));
      QElapsedTimer t;
      t.start();
      auto f = grab_settled_frame(0);
      QVERIFY(f);
      QCOMPARE(f->size(), cv::Size(160, 120));
      QVERIFY(t.elapsed() < 2000);
    }
    QElapsedTimer t;
    t.start();
    QVERIFY(!grab_settled_frame(4, std::nullopt, 0.1));
    // Giving up is expected to take at least 300 ms, so one missed read must not end the attempt.
    QVERIFY(t.elapsed() >= 300);
  }
};

// Supplies a main with a QApplication, which must exist before a widget is built.
QTEST_MAIN(TestCamera)
#include "test_camera.moc"
