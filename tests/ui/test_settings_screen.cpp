// Settings screen (every change in config.json at once, live theme, field
// pickers, measurement actions, backup) and the first-run wizard's paths.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/store/db.h"
#include "core/util/paths.h"
#include "ui/widgets/desktop_scheme.h"
#include "ui/dialogs/dialogs.h"
#include "ui/dialogs/focus_dialog.h"
#include "ui/screens/settings_screen.h"
#include "ui/shell/setup_wizard.h"
#include "ui/widgets/theme.h"

using namespace velmo;

namespace {

// A context over a settings file in its own temp folder; the database lives in
// the data folder (VELMOIDENTA_DATA_DIR), which is what a backup copies.
struct Fixture {
  // Members are destroyed in reverse order, so the context and its database close before the
  // folder that holds their files is removed.
  QTemporaryDir dir;
  std::unique_ptr<AppContext> ctx;
  // The tweak runs after file_path is set, so a test can replace the path too. The focus dialog
  // test does this to make saving fail.
  explicit Fixture(const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    s.file_path = file();
    if (tweak) tweak(s);
    // The database file sits beside config.json in this fixture's own folder, so two fixtures in
    // one test share no items.
    ctx = std::make_unique<AppContext>(
        s, std::make_unique<Database>(dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString()));
  }
  std::string file() const { return dir.filePath(QStringLiteral("config.json")).toStdString(); }
  // Reads the file again on each call. A comparison against it proves that a value reached the
  // disk, which a look at ctx->settings would not.
  Settings saved() const { return Settings::load(file()); }
};

// Searches all descendants for an object of type T with that object name. A wrong type counts as
// missing, and a miss aborts the run, so callers can use the result without a null check.
template <typename T>
T* child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QLatin1String(name));
  if (!c) qFatal("no child %s", name);
  return c;
}

// While one of these is in scope, message boxes are recorded and answered with Ok instead of
// waiting for a click. Tests that need another answer install their own hook.
struct Boxes {
  QStringList seen;
  Boxes() {
    dialogs::set_message_hook([this](const dialogs::MessageRequest& m) {
      // Title and text are joined as "title / text", so a single string comparison checks both.
      seen << m.title + QStringLiteral(" / ") + m.text;
      return QMessageBox::Ok;
    });
  }
  // The message hook captures this, so it must be gone before the object is. The exec hook is
  // cleared too, because tests install ones that capture their own local variables by reference.
  ~Boxes() {
    dialogs::set_message_hook({});
    dialogs::set_exec_hook({});
  }
};

// Writes `text` to `path` (a catalog file, a stand-in reference photo).
void write(const QString& path, const QByteArray& text) {
  // A failed QVERIFY here marks the test as failed but returns from this helper alone, so the
  // calling test runs on.
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

QByteArray read(const QString& path) {
  QFile f(path);
  // A file that cannot be opened gives the same empty result as an empty file.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The empty-tray reference as the status checks it: a file in the data folder.
struct Reference {
  // This is a path in the data folder, which the whole run shares, so the file is visible to every
  // fixture while this object lives.
  const QString path = QString::fromStdString(paths::reference_path());
  Reference() {
    // Opening a file for writing does not create missing folders, so the parent folder has to be
    // made first.
    QDir().mkpath(QFileInfo(path).path());
    write(path, "not really a photo");
  }
  // Removing the file brings back the state without a reference that later tests start from.
  ~Reference() { QFile::remove(path); }
};

// Gives one string per box in the picker's order, such as "[x] Thread", so one list comparison
// covers order, ticks and captions together.
QStringList labels(const SettingsScreen::Picker& p) {
  QStringList out;
  for (QCheckBox* b : p.boxes) out << (b->isChecked() ? "[x] " : "[ ] ") + b->text();
  return out;
}

// A loopback port nobody listens on: a shared catalog server that is down.
int closed_port() {
  // listen() without a port number lets the system choose a free one. The probe stops listening
  // when it goes out of scope at the return, so a later connection finds no listener there.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost)) qFatal("no loopback port");
  return probe.serverPort();
}

// The signature matches Fixture's tweak, so tests pass this function straight to the constructor.
void point_at_closed_port(Settings& s) {
  s.shared.host = "127.0.0.1";
  s.shared.port = closed_port();
  s.shared.database = "velmo_shop";
  s.shared.user = "velmo";
}

// The palette and style sheet calls take no theme name, so set_theme has to come first. All three
// change process-wide state that outlives the widgets of a test.
void apply(const QString& name) {
  theme::set_theme(name);
  qApp->setPalette(theme::qpalette());
  qApp->setStyleSheet(theme::build_qss());
}

}  // namespace

// Qt Test runs each private slot as a test in the order of declaration, except cleanup, which it
// calls after every one. The tests share one process, and with it the theme, the dialog hooks, the
// data folder and the last shared sync. Each test therefore builds its own Fixture and undoes what
// it changes globally.
class TestSettingsScreen : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this even when a test has failed and returned early, so a dark theme cannot leak
  // into the next test.
  void cleanup() { apply(QStringLiteral("light")); }

  void building_writes_the_normalised_values_back() {
    // Zero is replaced by the default: threshold 0.0 becomes 0.85 and a match count of 0 becomes
    // 4. Other counts are pulled to the nearest limit, so 9 becomes 5 and 1 becomes 3. Valid
    // thresholds such as 0.6 and 0.9 stay as they are.
    struct Case {
      double threshold;
      int matches;
      double shown_threshold;
      int shown_matches;
    } cases[] = {{0.0, 9, 0.85, 5}, {0.6, 1, 0.6, 3}, {0.9, 0, 0.9, 4}};
    for (const Case& c : cases) {
      Fixture f([&](Settings& s) {
        s.match_threshold = c.threshold;
        s.scan_matches_shown = c.matches;
        // A stored tray_mode of true is expected to come back as false, and an unknown clipboard
        // format to fall back to "sku".
        s.tray_mode = true;
        s.clipboard_format = "nonsense";
      });
      SettingsScreen screen(*f.ctx);
      QCOMPARE(child<QDoubleSpinBox>(&screen, "threshold")->value(), c.shown_threshold);
      QCOMPARE(child<QSpinBox>(&screen, "matchesShown")->value(), c.shown_matches);
      QCOMPARE(child<QComboBox>(&screen, "clipboardFormat")->currentText(), QStringLiteral("SKU only"));
      // No control has been touched at this point, so corrected values on disk can have come from
      // building the screen alone.
      const Settings s = f.saved();
      QCOMPARE(s.match_threshold, c.shown_threshold);
      QCOMPARE(s.scan_matches_shown, c.shown_matches);
      QVERIFY(!s.tray_mode);
      QCOMPARE(s.clipboard_format, std::string("sku"));
    }
  }

  void every_control_is_saved_at_once() {
    Fixture f([](Settings& s) { s.camera_index = 2; });
    SettingsScreen screen(*f.ctx);
    QCOMPARE(child<QComboBox>(&screen, "camera")->currentText(), QStringLiteral("Camera 2 (default)"));
    // setValue from code counts as a finished change and is saved without a key press. Typed
    // digits behave differently and have a test of their own below.
    child<QDoubleSpinBox>(&screen, "threshold")->setValue(0.7);
    QCOMPARE(f.saved().match_threshold, 0.7);
    child<QComboBox>(&screen, "clipboardFormat")->setCurrentIndex(3);
    QCOMPARE(f.saved().clipboard_format, std::string("details"));
    child<QSpinBox>(&screen, "matchesShown")->setValue(5);
    QCOMPARE(f.saved().scan_matches_shown, 5);
    // Pairs each check box's object name with a reader for the setting it should drive, so a box
    // wired to the wrong setting fails under its own name.
    const std::pair<const char*, std::function<bool(const Settings&)>> boxes[] = {
        {"colorVariant", [](const Settings& s) { return s.color_variant; }},
        {"autoTrigger", [](const Settings& s) { return s.auto_trigger.enabled; }},
        {"autoCopy", [](const Settings& s) { return s.clipboard_auto_copy; }},
        {"autoType", [](const Settings& s) { return s.auto_type; }},
    };
    for (const auto& [name, read] : boxes) {
      auto* box = child<QCheckBox>(&screen, name);
      // Comparing with the value before the click keeps the loop independent of which switches are
      // on by default.
      const bool before = read(f.saved());
      box->click();
      QVERIFY2(read(f.saved()) != before, name);
    }
    auto* path = child<QLineEdit>(&screen, "backupPath");
    // setText does not emit editingFinished, so the signal is sent by hand. Blanks are trimmed at
    // both ends, while the one inside "velmo backups" must survive.
    path->setText(QStringLiteral("  /tmp/velmo backups  "));
    emit path->editingFinished();
    QCOMPARE(f.saved().backup_path, std::string("/tmp/velmo backups"));
    QVERIFY(!screen.autotype_line()->text().isEmpty());

    // The measurement switch saves itself and governs its three buttons.
    auto* calib = child<QCheckBox>(&screen, "calibration");
    // Measurement is on in default settings, so the click below switches it off.
    QVERIFY(calib->isChecked());
    QVERIFY(screen.meas_status()->text().endsWith("no empty-tray reference yet — capture one to "
                                                                   "enable measurement"));
    calib->click();
    QVERIFY(!f.saved().calibration.enabled);
    QCOMPARE(screen.meas_status()->text(),
             QStringLiteral("Marker calibration off — matching on appearance only."));
    for (const char* b : {"captureEmpty", "markerSheet", "checkCalibration"})
      QVERIFY(!child<QPushButton>(&screen, b)->isEnabled());

    // Detect without any camera keeps the stored number as the only entry.
    screen.detect_cameras();
    // The search runs as a background job that has already started when detect_cameras returns.
    // The wait below keeps the event loop turning for up to 30 seconds so that the result can
    // arrive.
    QVERIFY(screen.job_running());
    QTRY_VERIFY_WITH_TIMEOUT(!screen.job_running(), 30000);
    auto* cams = child<QComboBox>(&screen, "camera");
    QCOMPARE(cams->count(), 1);
    QCOMPARE(cams->currentText(), QStringLiteral("Camera 2 (default)"));
    // Finding no camera must not reset the stored number to 0 or to unset.
    QCOMPARE(f.saved().camera_index, 2);
  }

  void theme_choice_is_stored_and_named_until_the_next_start() {
    // The hint compares the stored choice with the theme that is running, so the running one is
    // fixed before the screen is built.
    apply(QStringLiteral("light"));
    Fixture f([](Settings& s) { s.theme = "light"; });
    SettingsScreen screen(*f.ctx);
    auto* combo = child<QComboBox>(&screen, "theme");
    auto* hint = screen.theme_hint();
    QCOMPARE(hint->text(), QStringLiteral("Currently light."));
    // Entries are looked up by their stored key, since the caption of "auto" differs between
    // platforms.
    combo->setCurrentIndex(combo->findData(QStringLiteral("dark")));
    QCOMPARE(f.saved().theme, std::string("dark"));
    QCOMPARE(theme::current(), QStringLiteral("light"));  // the running palette stays whole
    QCOMPARE(hint->text(), QStringLiteral("↻ Restart Velmo to apply the dark theme."));
    // The warning colour comes from the running light palette, not from the dark one just chosen.
    QVERIFY(hint->styleSheet().contains(theme::color("ON_TINT_WARN")));
    combo->setCurrentIndex(combo->findData(QStringLiteral("light")));
    QCOMPARE(f.saved().theme, std::string("light"));
    // Choosing the running theme again withdraws the restart notice, because nothing is pending
    // any more.
    QCOMPARE(hint->text(), QStringLiteral("Currently light."));
    combo->setCurrentIndex(combo->findData(QStringLiteral("auto")));
    QCOMPARE(f.saved().theme, std::string("auto"));
    // Named after what auto follows on this system.
#ifdef _WIN32
    QCOMPARE(combo->currentText(), QStringLiteral("Auto (follow Windows)"));
    // The start of the hint depends on whether this machine is light or dark just now, so the test
    // checks the ending.
    QVERIFY(hint->text().endsWith(QStringLiteral(" Auto follows the Windows dark-mode setting.")));
#else
    QCOMPARE(combo->currentText(), QStringLiteral("Auto (follow desktop)"));
    QVERIFY(hint->text().endsWith(QStringLiteral(" Auto follows the desktop's light or dark setting.")));
    // The caption is a separate label next to the check box, so it is found through their common
    // parent.
    QCOMPARE(child<QCheckBox>(&screen, "autoType")->parentWidget()->findChild<QLabel*>(QStringLiteral("chkTitle"))->text(),
             QStringLiteral("Auto-type into focused field (X11)"));
    // A dark desktop makes auto a pending switch to dark.
    theme::DesktopReaders dark;
    // Replaces the desktop query with a fixed answer that the screen takes as dark, so the result
    // does not depend on the machine running the test.
    dark.portal = [] { return std::optional<unsigned>(1); };
    theme::use_desktop_readers_for_testing(dark);
    // The combo box already stands on "auto", and selecting the current entry again emits no
    // change. Going to "light" and back makes the hint be worked out anew with the dark reader.
    combo->setCurrentIndex(combo->findData(QStringLiteral("light")));
    combo->setCurrentIndex(combo->findData(QStringLiteral("auto")));
    // The readers are removed before the check, because a failing QCOMPARE returns at once and
    // would leave them installed for later tests.
    theme::use_desktop_readers_for_testing(std::nullopt);
    QCOMPARE(hint->text(), QStringLiteral("↻ Restart Velmo to apply the dark theme."));
#endif
  }

  void numbers_are_written_when_committed_not_per_keystroke() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    screen.show();
    auto* threshold = child<QDoubleSpinBox>(&screen, "threshold");
    auto* matches = child<QSpinBox>(&screen, "matchesShown");
    // With the old value selected, the typed digits replace it instead of being inserted into it.
    threshold->selectAll();
    QTest::keyClicks(threshold, QStringLiteral("0.7"));
    QCOMPARE(f.saved().match_threshold, 0.85);  // "0" and "0." were never stored
    QTest::keyClick(threshold, Qt::Key_Return);
    QCOMPARE(f.saved().match_threshold, 0.7);
    matches->selectAll();
    QTest::keyClicks(matches, QStringLiteral("5"));
    // The box already shows 5 here, but the default of 4 stays on disk until Enter is pressed.
    QCOMPARE(f.saved().scan_matches_shown, 4);
    QTest::keyClick(matches, Qt::Key_Enter);
    QCOMPARE(f.saved().scan_matches_shown, 5);
    QTest::keyClick(threshold, Qt::Key_Up);  // a step is a commit of its own
    // One step adds 0.05 to the 0.7 committed above.
    QCOMPARE(f.saved().match_threshold, 0.75);
  }

  void field_pickers_list_selected_then_known_keys() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    // This reference stays valid while boxes are added, since the picker belongs to the screen.
    // The same input line is used again after the list has changed.
    const auto& header = screen.header_picker();
    QVERIFY(header.boxes.isEmpty());
    QCOMPARE(header.box->findChild<QLabel*>()->text(),
             QStringLiteral("No item fields yet — import a data source or add one below."));
    header.add->setText(QStringLiteral("  Colour "));
    // Return in the input line adds the key as a ticked box and saves it. Outer blanks are cut and
    // the capital letter is kept.
    QTest::keyClick(header.add, Qt::Key_Return);
    QCOMPARE(labels(screen.header_picker()), QStringList{"[x] Colour"});
    QVERIFY(f.saved().scan_header_fields == std::vector<std::string>{"Colour"});
    QVERIFY(header.add->text().isEmpty());

    // Known keys come from the catalog's details; a typed key replaces the
    // other spelling of the same key.
    Fixture g([](Settings& s) { s.scan_name_fields = {" Thread ", ""}; });
    // The item's details are the source of the known keys Finish, Thread and Length.
    g.ctx->db().upsert_item("Bolt", "B-1", Json::parse(R"({"Finish": "zinc", "Thread": "M8", "Length": "40"})"));
    SettingsScreen second(*g.ctx);
    const auto& name = second.name_picker();
    // Thread comes first because it is selected, although the details list it second. The stored
    // blanks around it are trimmed and the empty entry gives no box.
    QCOMPARE(labels(name), (QStringList{"[x] Thread", "[ ] Finish", "[ ] Length"}));
    name.add->setText(QStringLiteral("finish"));
    child<QPushButton>(&second, "nameAddBtn")->click();
    // The typed "finish" takes the place of the known "Finish", so there are still three boxes and
    // not four. It joins the selected keys after Thread.
    QCOMPARE(labels(second.name_picker()), (QStringList{"[x] Thread", "[x] finish", "[ ] Length"}));
    QCOMPARE(g.saved().scan_name_fields, (std::vector<std::string>{"Thread", "finish"}));
    // Three columns filled top to bottom: three keys make one row.
    QCOMPARE(second.name_picker().grid->rowCount(), 1);
    second.name_picker().boxes[0]->click();  // untick Thread
    QCOMPARE(g.saved().scan_name_fields, std::vector<std::string>{"finish"});
  }

  // A live CSV catalog loaded while Settings was already built: showing the
  // screen offers its columns, and until the owner picks, the card shows
  // every one of them (the bin where the part lies among them).
  void live_catalog_fields_reach_the_pickers_and_the_card() {
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("catalog.csv"));
    // Name and SKU identify the item and are not offered as fields. Price and Bin are what the
    // pickers should list.
    write(csv, "Name,SKU,Price,Bin\nBolt,B-1,1.20,A3\nNut,N-2,0.10,C1\n");
    Fixture f([&](Settings& s) {
      s.source.kind = "csv";
      s.source.file_path = csv.toStdString();
    });
    SettingsScreen screen(*f.ctx);
    // Building the context and the screen does not load the catalog. The columns become known
    // through refresh_items, and on_shown then brings them into the pickers.
    QVERIFY(screen.header_picker().boxes.isEmpty());
    QCOMPARE(f.ctx->refresh_items().items.size(), size_t(2));
    screen.on_shown();
    // With no choice stored, the header picker ticks every column to match what the card shows,
    // while the name picker ticks none.
    QCOMPARE(labels(screen.header_picker()), (QStringList{"[x] Price", "[x] Bin"}));
    QCOMPARE(labels(screen.name_picker()), (QStringList{"[ ] Price", "[ ] Bin"}));
    // The setting is optional, and unset means "show all columns". Storing the full list here
    // would freeze it and hide columns the source gains later.
    QVERIFY(!f.saved().scan_header_fields);  // nothing picked, nothing stored
    const ItemId bolt = f.ctx->db().list_items().front().item_id;
    // Each field becomes "key: value", joined in column order by a dot with two spaces on either
    // side.
    QCOMPARE(f.ctx->item_panels({bolt}).at(0).header_line, std::string("Price: 1.20  ·  Bin: A3"));

    // The pick is kept, also against columns the source gains later.
    screen.header_picker().boxes[0]->click();  // untick Price
    // The first click turns the implied full choice into a stored one: Price and Bin without Price
    // leaves just Bin.
    QVERIFY(f.saved().scan_header_fields == std::vector<std::string>{"Bin"});
    write(csv, "Name,SKU,Price,Bin,Supplier\nBolt,B-1,1.20,A3,Acme\n");
    f.ctx->refresh_items();
    // Supplier is now a known column, but the stored choice decides what the card shows.
    QCOMPARE(f.ctx->item_panels({bolt}).at(0).header_line, std::string("Bin: A3"));
    // The columns come from the load, not from a lookup per item.
    QFile::remove(csv);
    SettingsScreen again(*f.ctx);
    again.on_shown();
    // The chosen Bin moves to the front, then the others follow in file order. The new Supplier
    // starts unticked because a choice exists.
    QCOMPARE(labels(again.header_picker()), (QStringList{"[x] Bin", "[ ] Price", "[ ] Supplier"}));
    QVERIFY(f.saved().scan_header_fields == std::vector<std::string>{"Bin"});
  }

  // The sheet a shop owner prints: true-scale PDF on their paper (two pages
  // where one is too small) or a PNG that records its resolution, with the
  // same writer as the command-line tool.
  void marker_sheet_is_saved_where_chosen() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    Boxes boxes;
    QTemporaryDir out;
    const QString a4 = QStringLiteral("PDF for A4 paper, true scale (*.pdf)");
    const QString letter = QStringLiteral("PDF for Letter paper, true scale (*.pdf)");
    const QString a3 = QStringLiteral("PDF for A3 paper, true scale (*.pdf)");
    const QString png = QStringLiteral("PNG image (*.png)");
    // 300 dpi as pixels per metre, both axes, unit metre.
    const QByteArray phys("pHYs\0\0\x2e\x23\0\0\x2e\x23\x01", 13);
    // The PNG resolution bytes hold 0x2e23, or 11811 pixels per metre, and 11811 × 0.0254 gives
    // 300 dpi. The sheet's 4134 × 2953 px are thus about 350 × 250 mm, which fits on A3 (420 × 297
    // mm) but needs two pages on A4 or Letter. A missing suffix is added from the chosen filter,
    // while a typed one wins, so "typed.png" stays a PNG under the A4 filter.
    struct Case {
      QString filter, typed, written;
      QByteArray starts, holds;
      QString says;
    } cases[] = {
        {a4, "sheet_a4", "sheet_a4.pdf", "%PDF", "/Count 2", "2 pages of A4 paper, true scale: lay page 2 over"},
        {letter, "sheet_letter.pdf", "sheet_letter.pdf", "%PDF", "/Count 2", "2 pages of Letter paper"},
        {a3, "sheet_a3", "sheet_a3.pdf", "%PDF", "/Count 1", "One page of A3 paper, true scale."},
        {png, "sheet", "sheet.png", "\x89PNG", phys, "4134 × 2953 px at 300 dpi"},
        {a4, "typed.png", "typed.png", "\x89PNG", phys, "px at 300 dpi"},
    };
    for (const Case& c : cases) {
      QStringList filters;
      QString title, preset;
      // The hook takes the place of the dialog's exec and plays the user's part. It must return an
      // int, so QCOMPARE, which returns nothing on failure, cannot be used inside; the values are
      // copied out and checked after the click.
      dialogs::set_exec_hook([&](QDialog* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        title = fd->windowTitle();
        filters = fd->nameFilters();
        preset = fd->selectedNameFilter();
        fd->selectNameFilter(c.filter);
        fd->selectFile(out.filePath(c.typed));
        return int(QDialog::Accepted);
      });
      child<QPushButton>(&screen, "markerSheet")->click();
      QCOMPARE(title, QStringLiteral("Save marker sheet"));
      QCOMPARE(filters, (QStringList{a4, letter, a3, png}));
      QVERIFY(preset == a4 || preset == letter);  // by the system's paper
      // The expected name is the written one, which differs from the typed one wherever a suffix
      // had to be added.
      const QString path = out.filePath(c.written);
      const QByteArray bytes = read(path);
      QVERIFY2(bytes.startsWith(c.starts) && bytes.contains(c.holds), qPrintable(path));
      QVERIFY2(boxes.seen.last().startsWith(QStringLiteral("Marker sheet / Saved to:\n%1\n\n").arg(path)),
               qPrintable(boxes.seen.last()));
      QVERIFY2(boxes.seen.last().contains(c.says), qPrintable(boxes.seen.last()));
      QVERIFY(boxes.seen.last().endsWith(
          QStringLiteral("\n\nPrint at 100% scale (actual size, no fit-to-page) so marker centers are 300 × 200 mm "
                         "apart, then affix one at each tray corner (IDs 0=TL, 1=TR, 2=BR, 3=BL). Check with a ruler "
                         "that the bar on the sheet measures 100 mm.")));
    }
    // Cancel does nothing; an unwritable place is a warning.
    const auto shown = boxes.seen.size();
    dialogs::set_exec_hook([](QDialog*) { return int(QDialog::Rejected); });
    child<QPushButton>(&screen, "markerSheet")->click();
    QCOMPARE(boxes.seen.size(), shown);
    dialogs::set_exec_hook([&](QDialog* d) {
      // The parent folders do not exist, so the write fails whatever rights the user running the
      // test has.
      qobject_cast<QFileDialog*>(d)->selectFile(out.filePath(QStringLiteral("missing/dir/sheet.pdf")));
      return int(QDialog::Accepted);
    });
    child<QPushButton>(&screen, "markerSheet")->click();
    QVERIFY(boxes.seen.last().startsWith(QStringLiteral("Marker sheet / Failed to write marker sheet to ")));
  }

  void measurement_warning_stands_only_while_something_is_left_to_do() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    // isVisible() is false for any child of a window that is not shown. Without this call the
    // checks for a hidden banner would pass for the wrong reason.
    screen.show();
    QVERIFY(screen.meas_banner()->isVisible());
    {
      Reference ref;
      // The reference appeared after the screen was built, and on_shown is what makes the screen
      // look for it again.
      screen.on_shown();
      QVERIFY(screen.meas_status()->text().endsWith(QStringLiteral("· empty-tray reference captured")));
      QVERIFY(!screen.meas_banner()->isVisible());
      child<QCheckBox>(&screen, "calibration")->click();  // off: nothing to warn about either
      QVERIFY(!screen.meas_banner()->isVisible());
      child<QCheckBox>(&screen, "calibration")->click();
      QVERIFY(!screen.meas_banner()->isVisible());

      // The wizard's set-up card turns from amber to done.
      SetupWizard wz(*f.ctx);
      wz.show();
      // This goes to the calibration page, where the card's accent reflects whether the reference
      // file exists.
      wz.next_button()->click();
      QCOMPARE(wz.calibration_card()->property("accent").toString(), QStringLiteral("ok"));
    }
    // The reference file was deleted at the end of the block above, so a new wizard must show
    // amber again.
    SetupWizard wz(*f.ctx);
    wz.show();
    wz.next_button()->click();
    QCOMPARE(wz.calibration_card()->property("accent").toString(), QStringLiteral("amber"));
    screen.on_shown();
    QVERIFY(screen.meas_banner()->isVisible());
  }

  void focus_dialog_says_when_the_focus_was_not_saved() {
    QTemporaryDir dir;
    // An ordinary file stands where the settings path needs a folder, so config.json cannot be
    // created beneath it and every save fails.
    write(dir.filePath(QStringLiteral("not-a-folder")), "");
    Fixture f([&](Settings& s) {
      s.file_path = dir.filePath(QStringLiteral("not-a-folder/config.json")).toStdString();
    });
    Boxes boxes;
    FocusDialog d(*f.ctx);
    d.show();
    // Autofocus is turned off so that the slider's value is what accept tries to store.
    d.autofocus_box()->setChecked(false);
    d.slider()->setValue(90);
    d.accept();
    QCOMPARE(boxes.seen.size(), 1);
    QVERIFY2(boxes.seen[0].startsWith(QStringLiteral("Adjust focus / The focus setting could not be saved, so it was "
                                                     "not changed.\n\n")),
             qPrintable(boxes.seen[0]));
    QVERIFY(d.isVisible());  // still open: Save again or Cancel
    // The value in memory must stay unset as well. Otherwise the running program would use a focus
    // that is gone after a restart.
    QCOMPARE(f.ctx->settings.camera_focus, std::optional<int>());
    d.reject();
  }

  void back_up_now_refuses_the_data_folder() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    Boxes boxes;
    auto* path = child<QLineEdit>(&screen, "backupPath");
    auto* status = screen.backup_status();
    // With no folder set, the request is turned down before any job starts, so the message is
    // there as soon as the call returns.
    screen.back_up_now();
    QCOMPARE(boxes.seen.last(), QStringLiteral("App data backup / Choose a backup folder first."));

    // (A folder that merely holds the data folder further down, such as the
    // temp folder, is a valid place.)
    path->setText(QString::fromStdString(paths::app_dir()));  // typed, not confirmed: still counts
    screen.back_up_now();
    // Copying runs in the background. QTRY_VERIFY keeps handling events while it waits, which lets
    // the finished job report back.
    QTRY_VERIFY(!screen.job_running());
    QVERIFY2(boxes.seen.last().startsWith(QStringLiteral("App data backup / Backup copy failed: ")),
             qPrintable(boxes.seen.last()));
    // The button has to come back after a failure too, or the owner could not try another folder.
    QVERIFY(child<QPushButton>(&screen, "backupNow")->isEnabled());
    QTemporaryDir elsewhere;
    path->setText(elsewhere.path());
    screen.back_up_now();
    // The button and the status text are checked before the event loop runs again, so they show
    // the state while the job is under way.
    QVERIFY(!child<QPushButton>(&screen, "backupNow")->isEnabled());
    QCOMPARE(status->text(), QStringLiteral("Backing up…"));
    QTRY_VERIFY(!screen.job_running());
    // The copy goes into a subfolder of its own, which keeps it apart from whatever the chosen
    // folder already holds.
    const QString dest = QDir(elsewhere.path()).filePath(QStringLiteral("VelmoIdenta_data"));
    QCOMPARE(status->text(), QStringLiteral("Backed up to %1.").arg(dest));
    QCOMPARE(boxes.seen.last(), QStringLiteral("App data backup / ") + status->text());
    QVERIFY(QDir(dest).exists());
  }

  // ---------------------------------------------------------------- wizard

  void wizard_paths_store_the_measurement_choice() {
    enum Step { Next, Back, Skip, PickAppearance };
    // The steps are clicks in order, measure is the choice expected on disk, and the last flag
    // says whether the second page should have been seen on the way.
    struct Case {
      const char* name;
      std::vector<Step> steps;
      bool measure;
      bool saw_calibration_page;
    } cases[] = {
        {"continue, finish", {Next, Next}, true, true},
        {"appearance only", {PickAppearance, Next}, false, false},
        {"skip setup", {Skip}, false, false},
        {"later", {Next, Skip}, true, true},
        {"back keeps the choice", {Next, Back, Next, Next}, true, true},
    };
    for (const Case& c : cases) {
      // Measurement starts switched on, so the appearance and skip cases pass only if the wizard
      // really writes false.
      Fixture f([](Settings& s) { s.calibration.enabled = true; });
      int ready = 0;
      // The callback stands for opening the main window. Counting its calls shows that each path
      // triggers it exactly once.
      SetupWizard wz(*f.ctx, nullptr, [&] { ++ready; });
      wz.show();
      QCOMPARE(wz.back_button()->isVisible(), false);
      bool saw = false;
      for (Step st : c.steps) {
        if (st == Next) wz.next_button()->click();
        if (st == Back) {
          wz.back_button()->click();
          // Going back keeps the measurement choice ticked and gives the skip button its
          // first-page caption again.
          QVERIFY(wz.measure_choice()->isChecked());
          QCOMPARE(wz.skip_button()->text(), QStringLiteral("Skip setup"));
        }
        if (st == Skip) wz.skip_button()->click();
        if (st == PickAppearance) wz.appearance_choice()->setChecked(true);
        // The page number alone is not enough: after the finish the wizard may still be on page 1,
        // but it is closed and its button reads "Opening…" by then.
        if (wz.page() == 1 && wz.isVisible()) {
          saw = true;
          QCOMPARE(wz.next_button()->text(), QStringLiteral("Finish"));
          QCOMPARE(wz.skip_button()->text(), QStringLiteral("I'll do this later"));
          QVERIFY(wz.back_button()->isVisible());
        }
      }
      QVERIFY2(wz.result() == QDialog::Accepted, c.name);
      QCOMPARE(ready, 1);
      QCOMPARE(f.saved().calibration.enabled, c.measure);
      QCOMPARE(saw, c.saw_calibration_page);
      QCOMPARE(wz.next_button()->text(), QStringLiteral("Opening…"));
      // With the button disabled, a second click cannot start the opening again.
      QVERIFY(!wz.next_button()->isEnabled());
    }
    // Closed with its close button: nothing stored, no window built.
    Fixture f([](Settings& s) { s.calibration.enabled = false; });
    int ready = 0;
    SetupWizard wz(*f.ctx, nullptr, [&] { ++ready; });
    wz.show();
    // This moves to the second page without storing anything. Closing there must leave measurement
    // off, although the path taken was the measuring one.
    wz.next_button()->click();
    wz.close();
    QCOMPARE(wz.result(), int(QDialog::Rejected));
    QCOMPARE(ready, 0);
    QVERIFY(!f.ctx->settings.calibration.enabled);
  }

  void wizard_status_follows_the_empty_tray_reference() {
    Fixture f;
    SetupWizard wz(*f.ctx);
    wz.show();
    wz.next_button()->click();
    QVERIFY(wz.status_line()->text().startsWith(QStringLiteral("No empty-tray reference yet.")));
    Boxes boxes;
    // No camera on this machine: the capture says so and stores nothing.
    child<QPushButton>(&wz, "captureEmpty")->click();
    QCOMPARE(boxes.seen, QStringList{QStringLiteral("No camera / Couldn't read a frame from the camera.")});
    QVERIFY(!f.ctx->has_empty_reference());
    // After the failed capture the wizard stays on its page, so the owner can try again or go on.
    QCOMPARE(wz.page(), 1);
  }

  void wizard_says_when_the_window_fails_to_open() {
    // The first attempt to open the window fails in both cases. Retry leads to a second attempt,
    // which succeeds, while Close ends the wizard as rejected and asks the program to quit.
    struct Case {
      const char* name;
      QMessageBox::StandardButton answer;
      bool opened;
    } cases[] = {{"try again", QMessageBox::Retry, true}, {"close", QMessageBox::Close, false}};
    for (const Case& c : cases) {
      Fixture f;
      int tries = 0;
      SetupWizard wz(*f.ctx, nullptr, [&] {
        if (++tries == 1) throw std::runtime_error("database is locked");
      });
      QStringList seen;
      // Boxes always answers Ok, so this test needs a hook of its own that gives the answer of the
      // case.
      dialogs::set_message_hook([&](const dialogs::MessageRequest& m) {
        seen << m.text;
        return c.answer;
      });
      wz.show();
      // Skipping is the shortest way to the callback. The question and the second attempt both
      // happen inside this click, so the hook can be removed right after it.
      wz.skip_button()->click();
      dialogs::set_message_hook({});
      QCOMPARE(seen.size(), 1);
      QVERIFY2(seen[0].contains(QStringLiteral("Cause: database is locked")), qPrintable(seen[0]));
      QCOMPARE(tries, c.opened ? 2 : 1);
      QCOMPARE(wz.result(), int(c.opened ? QDialog::Accepted : QDialog::Rejected));
      QCOMPARE(wz.quit_requested(), !c.opened);
    }
  }

  // ---------------------------------------------------------------- shared catalog

  void shared_catalog_fields_save_and_the_password_is_stored_encrypted() {
    Fixture f;
    {
      SettingsScreen screen(*f.ctx);
      // Does what a user does when leaving a field: the text alone is not saved until
      // editingFinished is sent.
      const auto type = [&](const char* name, const QString& text) {
        auto* e = child<QLineEdit>(&screen, name);
        e->setText(text);
        emit e->editingFinished();
      };
      type("sharedHost", QStringLiteral("  192.168.1.20 "));
      type("sharedDatabase", QStringLiteral("velmo_shop"));
      type("sharedUser", QStringLiteral("velmo"));
      child<QSpinBox>(&screen, "sharedPort")->setValue(3307);
      child<QSpinBox>(&screen, "sharedInterval")->setValue(120);
      child<QCheckBox>(&screen, "sharedEnabled")->setChecked(true);
      type("sharedPassword", QStringLiteral("s3cret-pw"));
      auto* password = child<QLineEdit>(&screen, "sharedPassword");
      // The field is emptied once the password is stored, and the placeholder is the sole sign
      // that one exists.
      QVERIFY(password->text().isEmpty());
      QVERIFY(password->placeholderText().contains(QStringLiteral("password saved")));
    }
    // The screen is already destroyed here and the values come from disk, so nothing may depend on
    // a save made later.
    const SharedConfig saved = f.saved().shared;
    QVERIFY(saved.enabled);
    QCOMPARE(saved.host, std::string("192.168.1.20"));
    QCOMPARE(saved.port, 3307);
    QCOMPARE(saved.database, std::string("velmo_shop"));
    QCOMPARE(saved.user, std::string("velmo"));
    QCOMPARE(saved.interval_s, 120);
    // The password must come back exactly through get_password, while the raw bytes of config.json
    // must not contain it in plain form.
    QCOMPARE(saved.get_password(), std::string("s3cret-pw"));
    QVERIFY(!read(QString::fromStdString(f.file())).contains("s3cret-pw"));

    // Shown again: the fields, never the password; an empty field keeps it.
    SettingsScreen again(*f.ctx);
    QCOMPARE(child<QLineEdit>(&again, "sharedHost")->text(), QStringLiteral("192.168.1.20"));
    auto* password = child<QLineEdit>(&again, "sharedPassword");
    QVERIFY(password->text().isEmpty());
    QVERIFY(password->placeholderText().contains(QStringLiteral("password saved")));
    // Leaving a line edit emits this signal even when nothing was typed, so an empty field must
    // not overwrite the stored password.
    emit password->editingFinished();
    QCOMPARE(f.saved().shared.get_password(), std::string("s3cret-pw"));
  }

  void shared_catalog_buttons_report_an_unreachable_server_without_freezing() {
    // Both buttons use the network and must follow the same course: start a job, lock the sync
    // button, report the failure and unlock it.
    for (const char* button : {"sharedTest", "sharedSyncNow"}) {
      Fixture f(point_at_closed_port);
      SettingsScreen screen(*f.ctx);
      screen.show();
      auto* status = child<QLabel>(&screen, "sharedSyncStatus");
      child<QPushButton>(&screen, button)->click();
      // The click has returned while the job is still running, which shows that the connection
      // attempt does not hold up the user interface.
      QVERIFY(screen.job_running());
      QVERIFY(!child<QPushButton>(&screen, "sharedSyncNow")->isEnabled());
      QTRY_VERIFY_WITH_TIMEOUT(!screen.job_running(), 10000);
      QVERIFY2(status->text().startsWith(QStringLiteral("⚠ ")), qPrintable(status->text()));
      QVERIFY2(status->text().contains(QStringLiteral("127.0.0.1")), qPrintable(status->text()));
      QVERIFY(child<QPushButton>(&screen, "sharedSyncNow")->isEnabled());
    }
    // The failed sync is what the screen shows next time too.
    QVERIFY(last_shared_sync().failed);
  }

  void shared_status_says_when_and_how_many_counters() {
    using Clock = SharedSyncStatus::Clock;
    // The time is taken once and passed in, so the ages below are exact however slowly the test
    // runs.
    const Clock::time_point now = Clock::now();
    // Builds a status whose last success lies the given time back. An error is added on top of
    // that success rather than replacing it.
    const auto synced = [&](Clock::duration ago, int counters, const char* error = nullptr) {
      SharedSyncStatus s;
      s.last_ok = now - ago;
      s.counters = counters;
      if (error) {
        s.failed = true;
        s.error = error;
      }
      return s;
    };
    QCOMPARE(shared_status_text(SharedSyncStatus{}, now), std::string("Not synced yet"));
    // Ages are rounded down, so 150 seconds read as 2 min. One counter takes the singular, and
    // zero counters drop that part of the text. A failure hides the age of the last success
    // altogether, as the last case shows.
    QCOMPARE(shared_status_text(synced(std::chrono::seconds(20), 3), now), std::string("✓ Synced just now · 3 counters"));
    QCOMPARE(shared_status_text(synced(std::chrono::seconds(150), 1), now), std::string("✓ Synced 2 min ago · 1 counter"));
    QCOMPARE(shared_status_text(synced(std::chrono::hours(5), 0), now), std::string("✓ Synced 5 h ago"));
    QCOMPARE(shared_status_text(synced(std::chrono::hours(5), 2, "cannot reach the server"), now),
             std::string("⚠ cannot reach the server"));
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    for (const QString& name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      apply(name);
      // Four keys do not fit in one row of the three-column picker, so the pictures show how it
      // wraps.
      Fixture f([](Settings& s) { s.scan_header_fields = {"Colour", "Finish", "Thread", "Length"}; });
      for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        SettingsScreen screen(*f.ctx);
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Exposure means that the window is on screen, not that it has settled. The short wait
        // lets pending layout and paint events run before the grab.
        QTest::qWait(30);
        QVERIFY(screen.grab().save(
            QStringLiteral(VELMO_SHOT_DIR "/settings_%1_%2.png").arg(name).arg(size.width())));
        // The whole page, as if scrolled through.
        QWidget* body = screen.findChild<QWidget*>(QStringLiteral("scrollBody"));
        // Grabbing the content widget instead of the screen also renders the parts that lie
        // outside the scroll area's view.
        QVERIFY(body->grab().save(
            QStringLiteral(VELMO_SHOT_DIR "/settings_full_%1_%2.png").arg(name).arg(size.width())));
      }
      SetupWizard wz(*f.ctx);
      wz.show();
      QVERIFY(QTest::qWaitForWindowExposed(&wz));
      QTest::qWait(30);
      QVERIFY(wz.grab().save(QStringLiteral(VELMO_SHOT_DIR "/wizard_mode_%1.png").arg(name)));
      wz.next_button()->click();
      QTest::qWait(30);
      QVERIFY(wz.grab().save(QStringLiteral(VELMO_SHOT_DIR "/wizard_calibration_%1.png").arg(name)));
      // Measurement ready: no warning left on either.
      Reference ref;
      // Leaving the page and entering it again makes the wizard check for the reference file that
      // has just appeared.
      wz.back_button()->click();
      wz.next_button()->click();
      QTest::qWait(30);
      QVERIFY(wz.grab().save(QStringLiteral(VELMO_SHOT_DIR "/wizard_calibration_ready_%1.png").arg(name)));
      {
        // The shared catalog's card after a failed sync.
        Fixture sf(point_at_closed_port);
        // A fixture of its own keeps the dead server's settings out of the one used for the other
        // pictures.
        SettingsScreen screen(*sf.ctx);
        screen.resize(1280, 720);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        screen.sync_shared_now();
        QTRY_VERIFY_WITH_TIMEOUT(!screen.job_running(), 10000);
        // The status label's parent is the card around it, so the picture shows that card and not
        // the whole screen.
        QWidget* card = child<QLabel>(&screen, "sharedSyncStatus")->parentWidget();
        QVERIFY(card->grab().save(QStringLiteral(VELMO_SHOT_DIR "/settings_shared_%1.png").arg(name)));
      }
      // The reference file still exists here, so a newly built screen shows measurement as ready.
      SettingsScreen ready(*f.ctx);
      ready.resize(1280, 720);
      ready.show();
      QVERIFY(QTest::qWaitForWindowExposed(&ready));
      QVERIFY(ready.grab().save(QStringLiteral(VELMO_SHOT_DIR "/settings_ready_%1_1280.png").arg(name)));
    }
  }
};

int main(int argc, char** argv) {
  // Declared first and so destroyed last, after the application and the tests that use the folder.
  QTemporaryDir data;
  // The variable has to be set before anything asks for the data folder. It keeps the tests'
  // reference photo and backups away from the data of an installed program.
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestSettingsScreen t;
  // qExec returns the number of failed tests, so a zero exit code means that all of them passed.
  return QTest::qExec(&t, argc, argv);
}

#include "test_settings_screen.moc"
