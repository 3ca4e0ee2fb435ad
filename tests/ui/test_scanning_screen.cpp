// Scan & Find: the rules a counter clerk sees, driven through the real
// screen offscreen with rendered tray scenes; bad input; hands-free; the
// recent scans and add-to-training; screenshots in both themes.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThreadPool>
#include <QtTest>

#include <filesystem>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include "core/context/app_context.h"
#include "scene/scene.h"
#include "ui/dialogs/add_to_training_dialog.h"
#include "ui/camera_screen_fixture.h"
#include "ui/widgets/camera_widget.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/main_window.h"
#include "ui/screens/scanning_screen.h"
#include "ui/widgets/theme.h"

using namespace velmo;
namespace fs = std::filesystem;
using test::ForeignWriter;
using test::data_matrix;
using test::labelled;
using test::save_shot;
using test::tray;

namespace {

// One context (and so one embedder) for the whole binary: loading the model
// is the slow part. Each case starts from an empty catalog and history.
AppContext* g_ctx = nullptr;

scene::Part part(scene::Shape shape, double length, double width, cv::Scalar color) {
  scene::Part p;
  p.shape = shape;
  p.length_mm = length;
  p.width_mm = width;
  p.color = color;
  p.textured = true;
  return p;
}
const scene::Part BRACKET = part(scene::Shape::l_shape, 56, 36, {40, 90, 170});
const scene::Part WASHER = part(scene::Shape::disc_with_hole, 34, 34, {150, 120, 40});
const scene::Part PLATE = part(scene::Shape::rect, 70, 30, {60, 60, 60});
// A plain face for labels, and a smaller part of the same look.
const scene::Part VALVE = [] {
  scene::Part p = part(scene::Shape::rect, 70, 50, {70, 80, 95});
  p.textured = false;
  return p;
}();
const scene::Part SMALL_VALVE = [] {
  scene::Part p = VALVE;
  p.length_mm = 40;
  p.width_mm = 30;
  return p;
}();

ItemId trained_item(const std::string& sku, const std::string& name, const cv::Mat& photo) {
  const ItemId id = g_ctx->db().upsert_item(name, sku);
  g_ctx->train_item(id, {photo});
  return id;
}

// An item whose one stored view is the part of `frame`: items made from one
// frame look and lie exactly alike.
ItemId stored_look(const std::string& sku, const std::string& name, const cv::Mat& frame) {
  const Shot shot = g_ctx->prepare_scan_shot(frame);
  if (!shot.footprint) throw std::runtime_error("the part did not measure");
  const ItemId id = g_ctx->db().upsert_item(name, sku);
  g_ctx->db().add_vectors(id, {shot.vector}, "color", false, std::nullopt,
                          std::vector<std::optional<Dimensions>>{shot.footprint});
  return id;
}

// Two size variants of the plate, PL-20 and PL-50: they look alike and lie
// alike (one stored view each, the same), only their height differs.
std::pair<ItemId, ItemId> plate_variants(const std::string& thin_name, const std::string& thick_name) {
  const cv::Mat flat = tray({PLATE});
  const ItemId thin = stored_look("PL-20", thin_name, flat);
  const ItemId thick = stored_look("PL-50", thick_name, flat);
  Database& db = g_ctx->db();
  db.set_item_dimensions(thin, 70, 30, 20, "complete");
  db.set_item_dimensions(thick, 70, 30, 50, "complete");
  return {thin, thick};
}

// "{L}×{W} mm" or "{L} × {W} mm" with whole millimetres.
bool ends_with_size(const QString& text, const char* sep) {
  return QRegularExpression(QStringLiteral("\\d+%1\\d+ mm$").arg(QString::fromUtf8(sep))).match(text).hasMatch();
}

QString chip(ScanningScreen& s) { return s.status_chip()->isVisible() ? s.status_chip()->text() : QString(); }
QString line(ScanningScreen& s) { return s.status_line()->text(); }
QString card_sku(QFrame* card) { return card->findChild<QLabel*>(QStringLiteral("cardSku"))->text(); }
QString card_name(QFrame* card) { return card->findChild<ElidedLabel*>(QStringLiteral("cardName"))->text(); }
bool best(QFrame* card) { return card->property("best").toBool(); }

// The code lines of the result, as shown.
QStringList codes_shown(ScanningScreen& s) {
  QStringList out;
  if (!s.codes_block()->isVisible()) return out;
  for (auto* l : s.codes_block()->findChildren<ElidedLabel*>(QStringLiteral("codeLabel"))) out << l->text();
  return out;
}

// What a tool tip shows: Qt takes a text that looks like markup for HTML.
QString tip_shows(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
}

// Records what the keyboard wedge would type; the program in front is another.
void type_into_list(ScanningScreen& s, QStringList& typed) {
  s.typing = {[] { return true; }, [] { return false; },
              [&typed](const std::string& text, bool) {
                typed << QString::fromStdString(text);
                return true;
              }};
}

// Hands-free samples: the frame shown long enough for the zone overlay to
// refresh (every few frames), then `n` ticks of it.
void tick_with(ScanningScreen& s, const cv::Mat& frame, int n = 1) {
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < ZONE_THROTTLE; ++i) s.preview()->set_frame(frame);
    s._tick();
  }
}

// Debug lines the screen wrote that begin with `prefix`.
int trail_count(const ScanningScreen& s, const char* prefix) {
  int n = 0;
  for (const auto& l : s.debug_trail()) n += l.rfind(prefix, 0) == 0;
  return n;
}
const char* const FIRED = "auto: fire status=ok blocked=no";
const char* const FALLBACK = "auto: already-placed fallback fires";

// The screen as the window shows it, camera-less: frames come in through
// the preview or as injected frames.
struct Screen {
  ScanningScreen s{*g_ctx};
  Screen() {
    s.resize(1280, 720);
    s.show();
    s.on_shown();
    s.tick_timer().stop();  // hands-free cases drive the ticks themselves
  }
  ~Screen() { s.on_hidden(); }
};

}  // namespace

class TestScanningScreen : public QObject {
  Q_OBJECT

  QTemporaryDir data_;
  std::unique_ptr<AppContext> ctx_;

 private slots:
  void initTestCase() {
    ctx_ = test::camera_test_context(data_);
    QVERIFY(ctx_);
    g_ctx = ctx_.get();
  }

  void init() {
    test::fresh_camera_test_context(*g_ctx);
    g_ctx->settings.auto_trigger.enabled = false;
  }

  void cleanupTestCase() {
    QThreadPool::globalInstance()->waitForDone();
    ctx_.reset();
  }

  // ---------------------------------------------------------------- scanning

  void scan_shows_the_match_and_the_pose_buffer_follows_the_part() {
    const cv::Mat bracket = tray({BRACKET}), washer = tray({WASHER});
    const ItemId b = trained_item("BR-56", "Angle bracket", bracket);
    const ItemId w = trained_item("WA-34", "Washer", washer);
    Screen scr;
    ScanningScreen& s = scr.s;

    auto r = s.do_scan(tray({BRACKET}, 11));
    QVERIFY(r && r->is_confident());
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QVERIFY(line(s).startsWith(QStringLiteral("best match")));
    QVERIFY(!s.cards().isEmpty() && best(s.cards()[0]));
    QVERIFY(card_sku(s.cards()[0]).startsWith(QStringLiteral("BR-56 · score ")));
    QVERIFY2(ends_with_size(card_sku(s.cards()[0]), " × "), qPrintable(card_sku(s.cards()[0])));
    QCOMPARE(card_name(s.cards()[0]), QStringLiteral("Angle bracket"));
    QCOMPARE(s.pose_tiles().size(), 1);
    QCOMPARE(s.scan_button()->text(), QStringLiteral("＋ Scan"));
    QVERIFY(s.new_button()->isVisible());
    QCOMPARE(s.recent_ids(), std::vector<ItemId>{b});
    QVERIFY(s.recent_block()->isVisible());
    QVERIFY(!s.recent_list()->isVisible());  // closed until asked
    QTRY_COMPARE(g_ctx->db().recent_scans(5).size(), size_t(1));
    QCOMPARE(s.copy_target()->row.item_id, b);

    // The same view again: identified again, but no pose added.
    r = s.do_scan(tray({BRACKET}, 11));
    QVERIFY(r && r->is_confident());
    QVERIFY(line(s).endsWith(QStringLiteral("   ·   ⊙ same pose — move the item for a new angle")));
    QCOMPARE(s.pose_tiles().size(), 1);

    // After a confident match, another part starts a new scan by itself.
    r = s.do_scan(tray({WASHER}, 12));
    QVERIFY(r && r->is_confident());
    QCOMPARE(r->confident->item_id, w);
    QCOMPARE(s.pose_tiles().size(), 1);
    QCOMPARE(s.recent_ids(), (std::vector<ItemId>{w, b}));

    // New clears everything on screen.
    QTest::keyClick(&s, Qt::Key_N);
    QVERIFY(s.pose_tiles().isEmpty());
    QVERIFY(s.cards().isEmpty());
    QVERIFY(!s.copy_target());
    QCOMPARE(line(s), QStringLiteral("Cleared — ready to scan."));
    QVERIFY(!s.new_button()->isVisible());
  }

  // Two printed parts that differ only in the last digit of their number,
  // and a third never enrolled: a best match above the threshold is still not
  // called confident, and the line says why.
  void a_match_held_back_by_the_check_says_why() {
    g_ctx->settings.allow_same_size_across_items = true;  // the pair is meant to look alike
    auto printed = [](int detail) {
      scene::Part p = part(scene::Shape::rect, 80, 40, {60, 60, 60});
      p.textured = false;
      p.print = scene::printed_face(11, detail);
      return p;
    };
    trained_item("A-0", "Label plate 0", tray({printed(0)}, 21));
    trained_item("A-1", "Label plate 1", tray({printed(1)}, 22));
    Screen scr;
    ScanningScreen& s = scr.s;
    const struct {
      int detail;
      const char* why;
    } cases[] = {{0, "⚠ another item is nearly as close — verify"},
                 {2, "⚠ the part's details don't match the best guess — verify"}};
    for (const auto& c : cases) {
      QTest::keyClick(&s, Qt::Key_N);
      scene::Part p = printed(c.detail);
      p.angle_deg = 37;
      const auto r = s.do_scan(tray({p}, 23 + c.detail));
      QVERIFY(r && !r->is_confident());
      QCOMPARE(chip(s), QStringLiteral("✗ No confident match"));
      QVERIFY2(line(s).contains(QString::fromUtf8(c.why)), qPrintable(line(s)));
      QVERIFY(!s.copy_target());
    }
  }

  void unconfident_poses_pile_up_to_the_limit() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.max_scan_poses = 2;
    Screen scr;
    ScanningScreen& s = scr.s;
    scene::Part unknown = part(scene::Shape::rect, 56, 36, {90, 40, 120});
    for (int k = 0; k < 3; ++k) {
      unknown.angle_deg = 35.0 * k;  // a new angle each time
      auto r = s.do_scan(tray({unknown}, 80 + k));
      QVERIFY(r && !r->is_confident());
    }
    QCOMPARE(s.pose_tiles().size(), 2);
    QVERIFY2(line(s).endsWith(QStringLiteral("   ·   ⊙ pose limit (2) reached — press New to start over")),
             qPrintable(line(s)));
    QCOMPARE(s.poses_caption()->text(), QStringLiteral("Scanned poses (2)"));
  }

  void size_variant_tie_asks_for_a_new_pose_and_the_next_capture_decides() {
    const cv::Mat flat = tray({PLATE});
    const auto [thin, thick] = plate_variants("Plate 20", "Plate 50");

    Screen scr;
    ScanningScreen& s = scr.s;
    auto r = s.do_scan(flat);
    QVERIFY(r && r->disambiguate);
    QCOMPARE(chip(s), QStringLiteral("⚖ Two size variants match"));
    QVERIFY2(line(s).startsWith(
                 QStringLiteral("PL-20 — Plate 20 / PL-50 — Plate 50 — stand the part a different way and scan again.")),
             qPrintable(line(s)));
    QCOMPARE(s.cards().size(), 2);
    QVERIFY(!best(s.cards()[0]) && !best(s.cards()[1]));
    QVERIFY(!s.copy_target());
    QCOMPARE(s.pending_tie(), (std::vector<ItemId>{thin, thick}));

    // Stood on its side it shows 70 x 20: only the thin plate has that face.
    scene::Part side = PLATE;
    side.width_mm = 20;
    QVERIFY(!s.do_scan(tray({side}, 21)));
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(line(s), QStringLiteral("Resolved to PL-20 — Plate 20"));
    QCOMPARE(s.cards().size(), 1);
    QVERIFY(card_sku(s.cards()[0]).endsWith(QStringLiteral("score 1.00")));
    QVERIFY(s.pose_tiles().isEmpty());
    QVERIFY(s.pending_tie().empty());
    QCOMPARE(s.copy_target()->row.item_id, thin);
    QCOMPARE(s.recent_ids(), std::vector<ItemId>{thin});
  }

  // What the clerk reads when a scan cannot use the frame.
  void unusable_frames_say_why_and_keep_the_result_on_screen() {
    Screen scr;
    ScanningScreen& s = scr.s;
    // Nothing trained yet.
    QVERIFY(!s.do_scan(tray({BRACKET})));
    QCOMPARE(chip(s), QStringLiteral("✗ No match"));
    QCOMPARE(line(s), QStringLiteral("No trained items yet — add this to training."));
    QVERIFY(s.add_button()->isVisible() && !s.add_hint()->isVisible());

    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    QVERIFY(s.do_scan(tray({BRACKET}, 5)));
    QCOMPARE(s.cards().size(), 1);

    struct Case {
      const char* what;
      cv::Mat frame;
      QString line_start;
      QString line_end;
    } cases[] = {
        {"empty tray", tray({}, 9), QStringLiteral("Pose not added — "), QStringLiteral(" Place the item to continue.")},
        {"a marker covered", tray({BRACKET}, 9, {2}), QStringLiteral("Pose not added — "), QString()},
    };
    for (const Case& c : cases) {
      QVERIFY2(!s.do_scan(c.frame), c.what);
      QCOMPARE(chip(s), QStringLiteral("⚠ Pose not added"));
      QVERIFY2(line(s).startsWith(c.line_start) && line(s).endsWith(c.line_end), qPrintable(line(s)));
      QVERIFY2(line(s).size() > c.line_start.size() + c.line_end.size(), c.what);  // the reason is named
      // The confident result stays: card, copy target, one pose.
      QCOMPARE(s.cards().size(), 1);
      QVERIFY(s.copy_target());
      QCOMPARE(s.pose_tiles().size(), 1);
    }

    // Calibration on but no empty-tray reference: matched on appearance, and said so.
    const std::string ref = g_ctx->reference_path();
    fs::rename(ref, ref + ".aside");
    auto r = s.do_scan(tray({BRACKET}, 6));
    fs::rename(ref + ".aside", ref);
    QVERIFY(r);
    QVERIFY2(line(s).endsWith(QStringLiteral("⚠ no empty-tray reference yet — matched on appearance only")),
             qPrintable(line(s)));
  }

  void camera_trouble_gives_a_clear_status() {
    // No camera at all.
    qputenv(CAMERA_ENV, QByteArrayLiteral("/nonexistent/frame_%04d.png"));
    {
      Screen scr;
      scr.s.do_scan();
      QVERIFY2(line(scr.s).startsWith(QStringLiteral("📷 No camera")), qPrintable(line(scr.s)));
    }
    // A camera that stops delivering: its last picture must not be scanned.
    QTemporaryDir seq;
    const cv::Mat frame = tray({BRACKET});
    for (int i = 0; i < 3; ++i)
      cv::imwrite(seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))).toStdString(), frame);
    qputenv(CAMERA_ENV, seq.filePath(QStringLiteral("frame_%04d.png")).toLocal8Bit());
    trained_item("BR-56", "Angle bracket", frame);
    Screen scr;
    ScanningScreen& s = scr.s;
    qunsetenv(CAMERA_ENV);
    QVERIFY(s.preview()->is_live());
    QTRY_VERIFY(s.scan_button()->isEnabled());
    s.do_scan();  // the first scan waits for the camera to settle
    QTRY_COMPARE(chip(s), QStringLiteral("✓ Matched item"));
    for (int i = 0; i < 3; ++i) QFile::remove(seq.filePath(QStringLiteral("frame_%1.png").arg(i, 4, 10, QLatin1Char('0'))));
    QTest::qWait(static_cast<int>(FRAME_STALE_SEC * 1000) + 600);
    s.do_scan();
    QVERIFY2(line(s).contains(QStringLiteral("camera stopped sending pictures")), qPrintable(line(s)));
    QVERIFY(s.cards().isEmpty());
  }

  // End to end: the retry timer writes what is owed once the lock goes (the
  // waits and the list meanwhile are the scan session's tests).
  void scan_history_written_later_when_another_process_holds_the_database() {
    const ItemId b = trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    Screen scr;
    ScanningScreen& s = scr.s;
    ForeignWriter other(g_ctx->db().path());
    QVERIFY(s.do_scan(tray({BRACKET}, 3)));
    QCOMPARE(s.recent_ids(), std::vector<ItemId>{b});  // shown at once
    QTRY_VERIFY(line(s).contains(QStringLiteral("scan history busy")));
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(s.cards().size(), 1);
    QCOMPARE(s.history_backlog(), size_t(1));
    // The next scan meanwhile is not held up by the locked database.
    QElapsedTimer t;
    t.start();
    QVERIFY(s.do_scan(tray({BRACKET}, 4)));
    QCoreApplication::processEvents();
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(s.history_backlog(), size_t(2));
    other.release();
    QTRY_COMPARE_WITH_TIMEOUT(s.history_backlog(), size_t(0), 15000);
    const auto rows = g_ctx->db().recent_scans(5);
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows[0].item_id, b);
  }

  // ---------------------------------------------------------------- output

  void confident_match_is_copied_then_typed_but_never_into_ourselves() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.clipboard_auto_copy = true;
    g_ctx->settings.auto_type = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    bool available = true, in_front = true;
    QStringList typed;
    s.typing = {[&] { return available; }, [&] { return in_front; },
                [&](const std::string& text, bool enter) {
                  // The clipboard is set before typing starts.
                  typed << QString::fromStdString(text) + (enter ? QStringLiteral("⏎") : QString()) +
                               QStringLiteral(" | ") + QGuiApplication::clipboard()->text();
                  return true;
                }};
    QGuiApplication::clipboard()->clear();
    s.preview()->set_frame(tray({BRACKET}, 4));
    s.do_scan();
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("BR-56 · Angle bracket"));
    QVERIFY(typed.isEmpty());
    QCOMPARE(s.debug_trail().back(), std::string("autotype: skipped - Velmo is the foreground window"));

    in_front = false;
    s.do_scan();
    QCOMPARE(typed, QStringList{QStringLiteral("BR-56 · Angle bracket⏎ | BR-56 · Angle bracket")});
    QCOMPARE(s.debug_trail().back(), std::string("autotype: sent \"BR-56 · Angle bracket\" enter=True ok=True"));

    // Minimized, the clerk is not feeding a form: keys would land anywhere.
    s.showMinimized();
    QTRY_VERIFY(s.isMinimized());
    s.do_scan();
    QCOMPARE(typed.size(), 1);
    QCOMPARE(s.debug_trail().back(), std::string("autotype: skipped - Velmo is minimized"));
    s.showNormal();

    available = false;  // e.g. Wayland without X
    s.do_scan();
    QCOMPARE(typed.size(), 1);
    QVERIFY2(line(s).contains(QStringLiteral("   ·   ⚠ typing is unavailable on this desktop")), qPrintable(line(s)));
    QCOMPARE(quoted_escaped("a\"b\\c\nd\x01"), std::string("\"a\\\"b\\\\c\\nd\\x01\""));
  }

  // ---------------------------------------------------------------- codes on parts

  // End to end, hands-free: two valves that look and lie alike are told
  // apart by the code on their label and the one it names is typed; a code
  // naming an item of another size makes it a candidate only, and nothing
  // is typed.
  void a_code_decides_between_look_alikes_unless_the_size_contradicts_it() {
    const cv::Mat look = labelled(VALVE, {data_matrix("VX-40917")}, 101);
    stored_look("VX-40917", "Valve A", look);
    stored_look("VX-40918", "Valve B", look);
    stored_look("SV-100", "Small valve", tray({SMALL_VALVE}, 101));
    g_ctx->settings.auto_trigger.enabled = true;
    g_ctx->settings.auto_type = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    QStringList typed;
    type_into_list(s, typed);

    tick_with(s, tray({}, 102), 6);
    tick_with(s, labelled(VALVE, {data_matrix("VX-40918")}, 102), 10);
    QCOMPARE(trail_count(s, FIRED), 1);
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(codes_shown(s), QStringList{QStringLiteral("▦ Matched by code VX-40918")});
    QVERIFY(!s.cards().isEmpty() && best(s.cards()[0]));
    QVERIFY(card_sku(s.cards()[0]).startsWith(QStringLiteral("VX-40918 · ")));
    QCOMPARE(typed, QStringList{QStringLiteral("VX-40918 · Valve B")});

    // A valve of this size with the small valve's number on it.
    tick_with(s, tray({}, 103), 6);
    tick_with(s, labelled(VALVE, {data_matrix("SV-100")}, 103), 10);
    QCOMPARE(trail_count(s, FIRED), 2);
    QCOMPARE(chip(s), QStringLiteral("✗ No confident match"));
    QVERIFY2(line(s).contains(QStringLiteral("⚠ code and size disagree — verify")), qPrintable(line(s)));
    QCOMPARE(codes_shown(s), QStringList{QStringLiteral("▦ DataMatrix SV-100")});
    QVERIFY(card_sku(s.cards()[0]).startsWith(QStringLiteral("SV-100 · ")) && !best(s.cards()[0]));
    QVERIFY(!s.copy_target());
    QCOMPARE(typed.size(), 1);

    // A pose that cannot be measured leaves the result on screen, codes and all.
    QVERIFY(!s.do_scan(tray({}, 104)));
    QCOMPARE(chip(s), QStringLiteral("⚠ Pose not added"));
    QCOMPARE(codes_shown(s), QStringList{QStringLiteral("▦ DataMatrix SV-100")});
    // New takes the codes with the cards.
    s.new_scan();
    QVERIFY(codes_shown(s).isEmpty());
  }

  // A code carries whatever bytes were printed: control characters, bytes
  // that are not UTF-8, markup, kilobytes. The result shows them escaped on
  // one line, whole in the tool tip; only the item is ever typed.
  void code_texts_of_any_bytes_are_shown_escaped_and_never_typed() {
    // End to end: the code recorded at training names the part. The symbol
    // writes "é" in its own Latin-1, one byte that is not UTF-8.
    const std::string lot = "LOT\t77\x01\xC3\xA9";
    const ItemId plate = g_ctx->db().upsert_item("Lot-marked plate", "LT-7");
    g_ctx->train_item(plate, {labelled(VALVE, {data_matrix(lot)}, 111)});
    g_ctx->settings.auto_type = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    QStringList typed;
    type_into_list(s, typed);
    const auto r = s.do_scan(labelled(VALVE, {data_matrix(lot)}, 112));
    QVERIFY(r && r->is_confident());
    QCOMPARE(r->matched_by, std::optional<std::string>("code"));
    QCOMPARE(codes_shown(s), QStringList{QStringLiteral("▦ Matched by code LOT\\t77\\x01\\xE9")});
    QCOMPARE(typed, QStringList{QStringLiteral("LT-7 · Lot-marked plate")});

    // Whatever the reader gives, as the screen shows it, in a narrow window.
    s.resize(960, 720);
    std::string long_text;
    while (long_text.size() < 4096) long_text += "0123456789";
    const struct {
      const char* what;
      std::string bytes;
      QString shown;
    } cases[] = {
        {"control characters", std::string("A\0\x1b[31mB\r\n", 10),
         QStringLiteral("▦ QRCode A\\x00\\x1B[31mB\\r\\n — not in the catalog")},
        {"not UTF-8", "\xff\xfe" "ok\xc3", QStringLiteral("▦ QRCode \\xFF\\xFEok\\xC3 — not in the catalog")},
        {"markup", "<b>bold</b><img src=x>", QStringLiteral("▦ QRCode <b>bold</b><img src=x> — not in the catalog")},
        {"4 KB", long_text,
         QStringLiteral("▦ QRCode ") + QString::fromStdString(long_text.substr(0, 64)) +
             QStringLiteral("… — not in the catalog")},
    };
    for (const auto& c : cases) {
      ScanResult res;
      res.codes = decide_by_codes(CodeIndex{}, {CodeRead{"QRCode", c.bytes, {}}}).codes;
      s._render(res);
      QCoreApplication::processEvents();
      QCOMPARE(codes_shown(s), QStringList{c.shown});
      auto* l = s.codes_block()->findChild<ElidedLabel*>(QStringLiteral("codeLabel"));
      QCOMPARE(tip_shows(l->toolTip()), c.shown);
      // Inside the window; the long one cut to the room there is.
      QVERIFY2(l->mapTo(&s, QPoint(l->width(), 0)).x() <= s.width(), c.what);
      if (c.bytes.size() > 1000) QVERIFY(l->width() < l->sizeHint().width());
    }
    QCOMPARE(typed.size(), 1);
  }

  // ---------------------------------------------------------------- hands-free

  void hands_free_scans_a_part_once_when_it_is_laid_down() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.auto_trigger.enabled = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    QVERIFY(s.auto_chip()->isVisible());
    QCOMPARE(s.auto_chip()->text(), QStringLiteral("Auto: Waiting"));
    const cv::Mat empty = tray({}, 31), placed = tray({BRACKET}, 31);
    tick_with(s, empty, 6);
    QVERIFY(s.cards().isEmpty());
    tick_with(s, placed, 10);
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(s.auto_chip()->text(), QStringLiteral("Auto: Part present"));
    QCOMPARE(s.recent_ids().size(), size_t(1));
    QTRY_COMPARE(g_ctx->db().recent_scans(5).size(), size_t(1));
    // Fired exactly once, with the transitions logged.
    QCOMPARE(trail_count(s, FIRED), 1);
    QVERIFY(trail_count(s, "auto: EMPTY->SETTLING") > 0);
  }

  void hands_free_fallback_fires_for_a_part_already_on_the_tray() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.auto_trigger.enabled = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    const cv::Mat placed = tray({BRACKET}, 41), empty = tray({}, 41);
    tick_with(s, placed, 8);
    QCOMPARE(trail_count(s, FALLBACK), 1);
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    tick_with(s, placed, 8);
    QCOMPARE(trail_count(s, FALLBACK), 1);  // once per placement
    // Taken away long enough, then put back: it is scanned again.
    QCOMPARE(trail_count(s, FIRED), 1);
    tick_with(s, empty, 6);
    tick_with(s, placed, 10);
    QCOMPARE(trail_count(s, FIRED), 2);
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
  }

  // One placement, one scan, with the overlay's status as the screen reads
  // it: a part taken away and laid down again, the status a refresh behind,
  // is a new scan and not a second look at the old one. (The decision over
  // every status sequence is the hands-free tests' in core.)
  void hands_free_scans_each_placement_once() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.auto_trigger.enabled = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    std::optional<std::string> forced;  // the status the overlay reports instead of its own
    s.preview()->zone_provider = [&forced, own = s.preview()->zone_provider](const cv::Mat& f) {
      auto r = own(f);
      if (r && forced) r->second = *forced;
      return r;
    };
    const cv::Mat empty = tray({}, 33), placed = tray({BRACKET}, 33);
    tick_with(s, empty, 6);
    tick_with(s, placed, 10);
    QCOMPARE(trail_count(s, FIRED), 1);
    QCOMPARE(line(s), QStringLiteral("best match"));

    tick_with(s, empty, 6);  // taken away
    forced = "empty";        // laid down again as before, the overlay a refresh behind
    tick_with(s, placed);
    forced.reset();
    tick_with(s, placed, 9);
    QCOMPARE(trail_count(s, FIRED), 2);
    QCOMPARE(trail_count(s, FALLBACK), 0);  // the watcher's own fire: it never took the part for the empty tray
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(line(s), QStringLiteral("best match"));
    QCOMPARE(s.pose_tiles().size(), 1);
  }

  // Without calibration there is no zone status: the watcher alone tells
  // that the tray was cleared, and the next placement is a new scan all the same.
  void hands_free_without_calibration_scans_each_placement_afresh() {
    g_ctx->settings.auto_trigger.enabled = true;
    g_ctx->settings.calibration.enabled = false;
    // The whole frame is watched: only a large part stands out in it.
    const scene::Part big = part(scene::Shape::rect, 160, 110, {40, 90, 170});
    trained_item("BP-160", "Base plate", tray({big}));
    Screen scr;
    ScanningScreen& s = scr.s;
    const cv::Mat empty = tray({}, 34), placed = tray({big}, 34);
    for (int placement = 1; placement <= 2; ++placement) {
      tick_with(s, empty, 6);
      tick_with(s, placed, 10);
      QCOMPARE(trail_count(s, "auto: fire status=none blocked=no"), placement);
      QCOMPARE(line(s), QStringLiteral("best match"));
    }
  }

  void hands_free_holds_a_fire_back_while_a_hand_crosses_the_zone_edge() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    g_ctx->settings.auto_trigger.enabled = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    scene::Part at_edge = BRACKET;
    at_edge.x_mm = 20;  // straddling the zone's left edge
    tick_with(s, tray({}, 71), 6);
    tick_with(s, tray({at_edge}, 71), 10);
    QCOMPARE(s.preview()->zone_status(), std::optional<std::string>("edge"));
    QCOMPARE(s.auto_chip()->text(), QStringLiteral("Auto: zone edge crossed — waiting for a clear view"));
    QVERIFY(s.cards().isEmpty());  // nothing scanned
    QVERIFY(s.recent_ids().empty());
    QCOMPARE(s.debug_trail().back(), std::string("auto: fire status=edge blocked=zone edge crossed — waiting for a clear view"));
  }

  // ---------------------------------------------------------------- recent scans

  void recent_list_keeps_five_items_and_brings_one_back() {
    Database& db = g_ctx->db();
    std::vector<ItemId> ids;
    for (int i = 0; i < 6; ++i) {
      ids.push_back(db.upsert_item("Item " + std::to_string(i), "SKU-" + std::to_string(i)));
      db.add_scan(ids.back(), 0.9);
    }
    db.add_scan(ids[2], 0.95);  // scanned again: one row, at the top, newer score
    Screen scr;
    ScanningScreen& s = scr.s;
    QCOMPARE(s.recent_ids(), (std::vector<ItemId>{ids[2], ids[5], ids[4], ids[3], ids[1]}));
    QVERIFY(!s.recent_list()->isVisible());
    QTest::keyClick(&s, Qt::Key_R);
    QVERIFY(s.recent_list()->isVisible());
    QCOMPARE(s.recent_link()->text(), QStringLiteral("Recent scans  ▴"));
    auto* row = s.recent_list()->itemWidget(s.recent_list()->item(0));
    QCOMPARE(row->findChild<ElidedLabel*>()->text(), QStringLiteral("•  SKU-2 · Item 2 · score 0.95"));

    s.show_recent_item(ids[2]);
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(line(s), QStringLiteral("SKU-2 — Item 2"));
    QCOMPARE(s.cards().size(), 1);
    QVERIFY(card_sku(s.cards()[0]).endsWith(QStringLiteral("score 1.00")));
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(&s, Qt::Key_C);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("SKU-2 · Item 2"));
    QCOMPARE(db.recent_scans(5)[0].score, 0.95);  // nothing recorded by looking

    // Deleted elsewhere: clicking it does nothing, and it is gone at the next showing.
    db.delete_item(ids[5]);
    s.show_recent_item(ids[5]);
    QCOMPARE(line(s), QStringLiteral("SKU-2 — Item 2"));
    s.on_hidden();
    s.on_shown();
    QCOMPARE(s.recent_ids(), (std::vector<ItemId>{ids[2], ids[4], ids[3], ids[1], ids[0]}));
    QVERIFY(s.recent_list()->isVisible());  // the open state lasts
  }

  // ---------------------------------------------------------------- add to training

  void no_match_offers_add_to_training_and_the_frame_is_trained() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    const ItemId washer = g_ctx->db().upsert_item("Washer", "WA-34");
    Screen scr;
    ScanningScreen& s = scr.s;
    auto r = s.do_scan(tray({WASHER}, 51));
    QVERIFY(r && !r->is_confident());
    QCOMPARE(chip(s), QStringLiteral("✗ No confident match"));
    QVERIFY(s.add_button()->isVisible() && s.add_hint()->isVisible());

    QStringList boxes;
    dialogs::set_message_hook([&](const dialogs::MessageRequest& m) {
      boxes << m.title + QStringLiteral(" / ") + m.text;
      return QMessageBox::Ok;
    });
    QStringList entries;
    int answered = 0;
    dialogs::set_exec_hook([&](QDialog* d) {
      auto* dlg = qobject_cast<AddToTrainingDialog*>(d);
      for (int i = 0; i < dlg->combo()->count(); ++i) entries << dlg->combo()->itemText(i);
      dlg->combo()->setEditText(QStringLiteral("wash"));  // a search, not an entry
      const bool refused = !dlg->_on_ok();
      dlg->combo()->setCurrentIndex(dlg->combo()->findText(QStringLiteral("WA-34 — Washer •")));
      ++answered;
      return refused && dlg->_on_ok() ? QDialog::Accepted : QDialog::Rejected;
    });
    s.add_button()->click();
    QCOMPARE(answered, 1);
    QCOMPARE(entries, (QStringList{QStringLiteral("BR-56 — Angle bracket ✓"), QStringLiteral("WA-34 — Washer •")}));
    QCOMPARE(boxes, QStringList{QStringLiteral("No item / No item selected.")});
    // The capture is prepared as a job, the window answering meanwhile and
    // waiting for it before it navigates, locks or closes.
    QVERIFY(s.job_running() && s.busy());
    QVERIFY(line(s).startsWith(QStringLiteral("⏳  Adding “WA-34 — Washer” to training")));
    QTRY_VERIFY_WITH_TIMEOUT(!s.job_running(), 20000);
    QCOMPARE(chip(s), QStringLiteral("✓ Done"));
    QVERIFY2(line(s).startsWith(QStringLiteral("✓  Added to training: WA-34 — Washer  ·  ")) &&
                 line(s).contains(QStringLiteral(" angle vectors  ·  measured ")) && ends_with_size(line(s), "×"),
             qPrintable(line(s)));
    QVERIFY(!s.add_button()->isVisible());
    QVERIFY(g_ctx->db().is_trained(washer));

    // The trained frame is now recognised.
    s.do_scan(tray({WASHER}, 51));
    QCOMPARE(chip(s), QStringLiteral("✓ Matched item"));
    QCOMPARE(s.copy_target()->row.item_id, washer);
  }

  // Enter or OK straight away must not train the scan onto whichever item
  // happens to come first: nothing is chosen until the clerk chooses.
  void add_to_training_dialog_opens_with_no_item_chosen() {
    g_ctx->db().upsert_item("Angle bracket", "BR-56");
    const ItemId washer = g_ctx->db().upsert_item("Washer", "WA-34");
    AddToTrainingDialog dlg(*g_ctx);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QComboBox* combo = dlg.combo();
    QPushButton* ok = dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->currentText(), QString());
    QVERIFY(!ok->isEnabled());
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    QVERIFY(dlg.isVisible());
    QVERIFY(!dlg.result_item_id);

    // Only text that is exactly an entry counts as a choice.
    const struct {
      const char* typed;
      bool ok;
    } typed[] = {{"wash", false}, {"WA-34 — Washer •", true}, {"WA-34 — Washer", false}, {"", false}};
    for (const auto& t : typed) {
      combo->setEditText(QString::fromUtf8(t.typed));
      QVERIFY2(ok->isEnabled() == t.ok, t.typed);
    }
    combo->setCurrentIndex(1);
    QVERIFY(ok->isEnabled());
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.result_item_id, std::optional<ItemId>(washer));
  }

  // While the clerk picks the item, hands-free must not scan a part laid down
  // meanwhile, and nothing else may swap the frame: what is trained is the
  // frame on screen when the clerk pressed the button.
  void add_to_training_trains_the_frame_of_the_scan_on_screen() {
    trained_item("BR-56", "Angle bracket", tray({BRACKET}));
    const ItemId washer = g_ctx->db().upsert_item("Washer", "WA-34");
    g_ctx->settings.auto_trigger.enabled = true;
    Screen scr;
    ScanningScreen& s = scr.s;
    tick_with(s, tray({}, 91), 6);
    tick_with(s, tray({WASHER}, 91), 10);
    QCOMPARE(trail_count(s, FIRED), 1);
    QCOMPARE(chip(s), QStringLiteral("✗ No confident match"));

    const cv::Mat other = tray({PLATE}, 92);
    dialogs::set_exec_hook([&](QDialog* d) {
      // Open as exec() opens it: modal over the window.
      d->setWindowModality(Qt::ApplicationModal);
      d->show();
      tick_with(s, tray({}, 92), 6);  // the clerk swaps parts meanwhile
      tick_with(s, other, 10);
      s.do_scan(other);
      auto* dlg = qobject_cast<AddToTrainingDialog*>(d);
      dlg->combo()->setCurrentIndex(dlg->combo()->findText(QStringLiteral("WA-34 — Washer •")));
      return dlg->_on_ok() ? QDialog::Accepted : QDialog::Rejected;
    });
    s.add_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!s.job_running(), 20000);
    QCOMPARE(trail_count(s, FIRED), 1);  // hands-free waited for the dialog and the training
    QVERIFY2(line(s).startsWith(QStringLiteral("✓  Added to training: WA-34 — Washer")), qPrintable(line(s)));
    s.new_scan();  // judged on this view alone
    auto r = s.do_scan(tray({WASHER}, 93));
    QVERIFY(r && r->is_confident());
    QCOMPARE(r->confident->item_id, washer);
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    const cv::Mat bracket = tray({BRACKET});
    trained_item("BR-56", "Angle bracket 56 × 36 — zinc plated", bracket);
    trained_item("WA-34", "Washer M16 — stainless", tray({WASHER}));
    plate_variants("Base plate 20 mm", "Base plate 50 mm");
    // Lies like the bracket, looks like nothing trained: candidates only.
    const scene::Part odd = part(scene::Shape::rect, 56, 36, {90, 40, 120});
    const cv::Mat valve = labelled(VALVE, {data_matrix("VX-40917")}, 60);
    stored_look("VX-40917", "Ball valve ½ in — brass, lever handle", valve);
    stored_look("VX-40918", "Ball valve ¾ in — brass, lever handle", valve);
    stored_look("SV-100", "Check valve ¼ in", tray({SMALL_VALVE}, 60));
    // Beside the valve's own code, a lot label the catalog doesn't know.
    scene::CodeLabel lot;
    lot.format = "QRCode";
    lot.text = "LOT 2026-11-0472 / LINE 3 / QA PASSED / BATCH 88120-A";
    lot.width_mm = 24;
    lot.x_mm = -17;

    for (const QString& theme_name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      theme::set_theme(theme_name);
      qApp->setPalette(theme::qpalette());
      qApp->setStyleSheet(theme::build_qss());
      for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        MainWindow w(*g_ctx);
        w.go(0);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(50);  // after the window has fitted itself onto the (small) offscreen desktop
        w.setMinimumSize(0, 0);
        w.resize(size);
        QTRY_COMPARE(w.size(), size);
        auto* s = static_cast<ScanningScreen*>(w.scanning);
        s->tick_timer().stop();
        const QString suffix = QStringLiteral("_%1_%2").arg(theme_name).arg(size.width());
        auto shoot = [&](const cv::Mat& frame, const QString& name) {
          s->preview()->set_frame(frame);
          QTest::qWait(30);
          save_shot(w.grab().toImage(), QStringLiteral("scan_") + name + suffix);
        };
        const cv::Mat seen = tray({BRACKET}, 61);
        s->do_scan(seen);
        s->do_scan(tray({BRACKET}, 62));
        shoot(seen, QStringLiteral("confident"));
        s->new_scan();
        const cv::Mat odd_frame = tray({odd}, 63);
        s->do_scan(odd_frame);
        shoot(odd_frame, QStringLiteral("candidates"));

        // With the dialog open over the candidates.
        AddToTrainingDialog dlg(*g_ctx, &w);
        dlg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QImage img = w.grab().toImage();
        const QImage d = dlg.grab().toImage();
        {
          QPainter p(&img);
          p.fillRect(img.rect(), QColor(0, 0, 0, 60));
          p.drawImage((img.width() - d.width()) / 2, (img.height() - d.height()) / 2, d);
        }
        save_shot(img, QStringLiteral("scan_add_to_training") + suffix);
        dlg.close();

        s->new_scan();
        const cv::Mat plate = tray({PLATE}, 64);
        s->do_scan(plate);
        QCOMPARE(s->pending_tie().size(), size_t(2));
        shoot(plate, QStringLiteral("tie"));
        // The results sit beside the preview, not under it, and nothing spills.
        QVERIFY(s->cards().size() >= 2);
        QVERIFY(s->cards()[0]->mapTo(s, QPoint(0, 0)).x() > s->preview()->mapTo(s, QPoint(0, 0)).x() + PREVIEW_W);

        s->new_scan();
        const cv::Mat coded = labelled(VALVE, {lot, data_matrix("VX-40918", 22)}, 65);
        s->do_scan(coded);
        shoot(coded, QStringLiteral("code"));
        s->new_scan();
        const cv::Mat contradicted = labelled(VALVE, {data_matrix("SV-100")}, 66);
        s->do_scan(contradicted);
        shoot(contradicted, QStringLiteral("code_size"));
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
  TestScanningScreen t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_scanning_screen.moc"
