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
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/context/app_context.h"
#include "core/store/db.h"
#include "core/util/paths.h"
#include "ui/dialogs.h"
#include "ui/settings_screen.h"
#include "ui/setup_wizard.h"
#include "ui/theme.h"

using namespace velmo;

namespace {

// A context over a settings file in its own temp folder; the database lives in
// the data folder (VELMOIDENTA_DATA_DIR), which is what a backup copies.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<AppContext> ctx;
  explicit Fixture(const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    s.file_path = file();
    if (tweak) tweak(s);
    ctx = std::make_unique<AppContext>(
        s, std::make_unique<Database>(dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString()));
  }
  std::string file() const { return dir.filePath(QStringLiteral("config.json")).toStdString(); }
  Settings saved() const { return Settings::load(file()); }
};

template <typename T>
T* child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QLatin1String(name));
  if (!c) qFatal("no child %s", name);
  return c;
}

struct Boxes {
  QStringList seen;
  Boxes() {
    dialogs::set_message_hook([this](const dialogs::MessageRequest& m) {
      seen << m.title + QStringLiteral(" / ") + m.text;
      return QMessageBox::Ok;
    });
  }
  ~Boxes() {
    dialogs::set_message_hook({});
    dialogs::set_exec_hook({});
  }
};

QStringList labels(const SettingsScreen::Picker& p) {
  QStringList out;
  for (QCheckBox* b : p.boxes) out << (b->isChecked() ? "[x] " : "[ ] ") + b->text();
  return out;
}

void apply(const QString& name) {
  theme::set_theme(name);
  qApp->setPalette(theme::qpalette());
  qApp->setStyleSheet(theme::build_qss());
}

}  // namespace

class TestSettingsScreen : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { apply(QStringLiteral("light")); }

  void building_writes_the_normalised_values_back() {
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
        s.tray_mode = true;
        s.clipboard_format = "nonsense";
      });
      SettingsScreen screen(*f.ctx);
      QCOMPARE(child<QDoubleSpinBox>(&screen, "threshold")->value(), c.shown_threshold);
      QCOMPARE(child<QSpinBox>(&screen, "matchesShown")->value(), c.shown_matches);
      QCOMPARE(child<QComboBox>(&screen, "clipboardFormat")->currentText(), QStringLiteral("SKU only"));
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
    child<QDoubleSpinBox>(&screen, "threshold")->setValue(0.7);
    QCOMPARE(f.saved().match_threshold, 0.7);
    child<QComboBox>(&screen, "clipboardFormat")->setCurrentIndex(3);
    QCOMPARE(f.saved().clipboard_format, std::string("details"));
    child<QSpinBox>(&screen, "matchesShown")->setValue(5);
    QCOMPARE(f.saved().scan_matches_shown, 5);
    const std::pair<const char*, std::function<bool(const Settings&)>> boxes[] = {
        {"colorVariant", [](const Settings& s) { return s.color_variant; }},
        {"autoTrigger", [](const Settings& s) { return s.auto_trigger.enabled; }},
        {"autoCopy", [](const Settings& s) { return s.clipboard_auto_copy; }},
        {"autoType", [](const Settings& s) { return s.auto_type; }},
    };
    for (const auto& [name, read] : boxes) {
      auto* box = child<QCheckBox>(&screen, name);
      const bool before = read(f.saved());
      box->click();
      QVERIFY2(read(f.saved()) != before, name);
    }
    auto* path = child<QLineEdit>(&screen, "backupPath");
    path->setText(QStringLiteral("  /tmp/velmo backups  "));
    emit path->editingFinished();
    QCOMPARE(f.saved().backup_path, std::string("/tmp/velmo backups"));
    QVERIFY(!screen.autotype_line()->text().isEmpty());

    // The measurement switch saves itself and governs its three buttons.
    auto* calib = child<QCheckBox>(&screen, "calibration");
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
    QVERIFY(screen.detect_cameras().empty());
    auto* cams = child<QComboBox>(&screen, "camera");
    QCOMPARE(cams->count(), 1);
    QCOMPARE(cams->currentText(), QStringLiteral("Camera 2 (default)"));
    QCOMPARE(f.saved().camera_index, 2);
  }

  void theme_choice_is_stored_and_named_until_the_next_start() {
    apply(QStringLiteral("light"));
    Fixture f([](Settings& s) { s.theme = "light"; });
    SettingsScreen screen(*f.ctx);
    auto* combo = child<QComboBox>(&screen, "theme");
    auto* hint = screen.theme_hint();
    QCOMPARE(hint->text(), QStringLiteral("Currently light."));
    combo->setCurrentIndex(combo->findData(QStringLiteral("dark")));
    QCOMPARE(f.saved().theme, std::string("dark"));
    QCOMPARE(theme::current(), QStringLiteral("light"));  // the running palette stays whole
    QCOMPARE(hint->text(), QStringLiteral("↻ Restart Velmo to apply the dark theme."));
    QVERIFY(hint->styleSheet().contains(theme::color("ON_TINT_WARN")));
    combo->setCurrentIndex(combo->findData(QStringLiteral("light")));
    QCOMPARE(f.saved().theme, std::string("light"));
    QCOMPARE(hint->text(), QStringLiteral("Currently light."));
    combo->setCurrentIndex(combo->findData(QStringLiteral("auto")));
    QCOMPARE(f.saved().theme, std::string("auto"));
    QVERIFY(hint->text().endsWith(QStringLiteral(" Auto follows the Windows dark-mode setting.")));
  }

  void field_pickers_list_selected_then_known_keys() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    const auto& header = screen.header_picker();
    QVERIFY(header.boxes.isEmpty());
    QCOMPARE(header.box->findChild<QLabel*>()->text(),
             QStringLiteral("No item fields yet — import a data source or add one below."));
    header.add->setText(QStringLiteral("  Colour "));
    QTest::keyClick(header.add, Qt::Key_Return);
    QCOMPARE(labels(screen.header_picker()), QStringList{"[x] Colour"});
    QCOMPARE(f.saved().scan_header_fields, std::vector<std::string>{"Colour"});
    QVERIFY(header.add->text().isEmpty());

    // Known keys come from the catalog's details; a typed key replaces the
    // other spelling of the same key.
    Fixture g([](Settings& s) { s.scan_name_fields = {" Thread ", ""}; });
    g.ctx->db().upsert_item("Bolt", "B-1", Json::parse(R"({"Finish": "zinc", "Thread": "M8", "Length": "40"})"));
    SettingsScreen second(*g.ctx);
    const auto& name = second.name_picker();
    QCOMPARE(labels(name), (QStringList{"[x] Thread", "[ ] Finish", "[ ] Length"}));
    name.add->setText(QStringLiteral("finish"));
    child<QPushButton>(&second, "nameAddBtn")->click();
    QCOMPARE(labels(second.name_picker()), (QStringList{"[x] Thread", "[x] finish", "[ ] Length"}));
    QCOMPARE(g.saved().scan_name_fields, (std::vector<std::string>{"Thread", "finish"}));
    // Three columns filled top to bottom: three keys make one row.
    QCOMPARE(second.name_picker().grid->rowCount(), 1);
    second.name_picker().boxes[0]->click();  // untick Thread
    QCOMPARE(g.saved().scan_name_fields, std::vector<std::string>{"finish"});
  }

  void marker_sheet_is_saved_where_chosen() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    Boxes boxes;
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("sheet.png"));
    QString title;
    dialogs::set_exec_hook([&](QDialog* d) {
      auto* fd = qobject_cast<QFileDialog*>(d);
      title = fd->windowTitle();
      fd->selectFile(target);
      return int(QDialog::Accepted);
    });
    child<QPushButton>(&screen, "markerSheet")->click();
    QCOMPARE(title, QStringLiteral("Save marker sheet"));
    QVERIFY(QFile::exists(target));
    QCOMPARE(boxes.seen, QStringList{QStringLiteral("Marker sheet / Saved to:\n%1\n\nPrint at 100% scale so marker "
                                                    "centers are 300 × 200 mm apart, then affix one at each tray "
                                                    "corner (IDs 0=TL, 1=TR, 2=BR, 3=BL).")
                                         .arg(target)});
    // Cancel does nothing; an unwritable place is a warning.
    dialogs::set_exec_hook([](QDialog*) { return int(QDialog::Rejected); });
    child<QPushButton>(&screen, "markerSheet")->click();
    QCOMPARE(boxes.seen.size(), 1);
    dialogs::set_exec_hook([&](QDialog* d) {
      qobject_cast<QFileDialog*>(d)->selectFile(out.filePath(QStringLiteral("missing/dir/sheet.png")));
      return int(QDialog::Accepted);
    });
    child<QPushButton>(&screen, "markerSheet")->click();
    QVERIFY(boxes.seen.last().startsWith(QStringLiteral("Marker sheet / ")));
    QVERIFY(!boxes.seen.last().contains(QStringLiteral("Saved to")));
  }

  void back_up_now_refuses_the_data_folder_and_its_parent() {
    Fixture f;
    SettingsScreen screen(*f.ctx);
    Boxes boxes;
    auto* path = child<QLineEdit>(&screen, "backupPath");
    auto* status = screen.backup_status();
    screen.back_up_now();
    QCOMPARE(boxes.seen.last(), QStringLiteral("App data backup / Choose a backup folder first."));

    const QString data = QString::fromStdString(paths::app_dir());
    for (const QString& inside : {data, QFileInfo(data).dir().path()}) {
      path->setText(inside);  // typed, not confirmed: still counts
      screen.back_up_now();
      QVERIFY2(boxes.seen.last().startsWith(QStringLiteral("App data backup / Backup copy failed: ")),
               qPrintable(boxes.seen.last()));
      QVERIFY(child<QPushButton>(&screen, "backupNow")->isEnabled());
    }
    QTemporaryDir elsewhere;
    path->setText(elsewhere.path());
    screen.back_up_now();
    const QString dest = QDir(elsewhere.path()).filePath(QStringLiteral("VelmoIdenta_data"));
    QCOMPARE(status->text(), QStringLiteral("Backed up to %1.").arg(dest));
    QCOMPARE(boxes.seen.last(), QStringLiteral("App data backup / ") + status->text());
    QVERIFY(QDir(dest).exists());
  }

  // ---------------------------------------------------------------- wizard

  void wizard_paths_store_the_measurement_choice() {
    enum Step { Next, Back, Skip, PickAppearance };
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
      Fixture f([](Settings& s) { s.calibration.enabled = true; });
      int ready = 0;
      SetupWizard wz(*f.ctx, nullptr, [&] { ++ready; });
      wz.show();
      QCOMPARE(wz.back_button()->isVisible(), false);
      bool saw = false;
      for (Step st : c.steps) {
        if (st == Next) wz.next_button()->click();
        if (st == Back) {
          wz.back_button()->click();
          QVERIFY(wz.measure_choice()->isChecked());
          QCOMPARE(wz.skip_button()->text(), QStringLiteral("Skip setup"));
        }
        if (st == Skip) wz.skip_button()->click();
        if (st == PickAppearance) wz.appearance_choice()->setChecked(true);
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
      QVERIFY(!wz.next_button()->isEnabled());
    }
    // Closed with its close button: nothing stored, no window built.
    Fixture f([](Settings& s) { s.calibration.enabled = false; });
    int ready = 0;
    SetupWizard wz(*f.ctx, nullptr, [&] { ++ready; });
    wz.show();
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
    QCOMPARE(wz.page(), 1);
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    for (const QString& name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      apply(name);
      Fixture f([](Settings& s) { s.scan_header_fields = {"Colour", "Finish", "Thread", "Length"}; });
      for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        SettingsScreen screen(*f.ctx);
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QTest::qWait(30);
        QVERIFY(screen.grab().save(
            QStringLiteral(VELMO_SHOT_DIR "/settings_%1_%2.png").arg(name).arg(size.width())));
        // The whole page, as if scrolled through.
        QWidget* body = screen.findChild<QWidget*>(QStringLiteral("scrollBody"));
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
    }
  }
};

int main(int argc, char** argv) {
  QTemporaryDir data;
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestSettingsScreen t;
  return QTest::qExec(&t, argc, argv);
}

#include "test_settings_screen.moc"
