// PIN dialogs, the screen gate with its lock cluster, and the start-up order
// (PIN set-up, first-run wizard, main window), driven through the dialog hook.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/context/app_context.h"
#include "core/store/db.h"
#include "core/util/log.h"
#include "ui/dialogs/add_to_training_dialog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/gui_main.h"
#include "ui/shell/main_window.h"
#include "ui/dialogs/pin_dialog.h"
#include "ui/shell/pin_gate.h"
#include "ui/screens/scanning_screen.h"
#include "ui/shell/setup_wizard.h"
#include "ui/widgets/theme.h"

using namespace velmo;

namespace {

// with_pin() and create_pin() both store this PIN. The tests type 1111 and 0000 as wrong PINs and
// 9731, 55555 and 8080 as new ones, so it has to differ from all of these and stay within 4–6
// digits.
const std::string PIN = "4826";
// Q1 and Q2 sit at indexes 0 and 1 of the question list. The tests rely on that order when they
// set the "q2" box by index: 0 clashes with the preset first question, 1 does not.
const char* Q1 = SECURITY_QUESTIONS[0];
const char* Q2 = SECURITY_QUESTIONS[1];

// A context over a settings file and a database in their own temp folder.
struct Fixture {
  // Declared before ctx so that it is destroyed after it: the context and its database are gone
  // before the folder holding their files is removed.
  QTemporaryDir dir;
  std::unique_ptr<AppContext> ctx;
  // Both first-run steps count as done unless tweak says otherwise. tweak runs before the context
  // is built, so the context starts with the changed settings.
  explicit Fixture(const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    s.file_path = file().toStdString();
    s.pin_setup_done = true;
    s.setup_wizard_done = true;
    if (tweak) tweak(s);
    ctx = std::make_unique<AppContext>(s, std::make_unique<Database>(db_path()));
  }
  QString file() const { return dir.filePath(QStringLiteral("config.json")); }
  std::string db_path() const { return dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString(); }
  // Setting a PIN also unlocks the run, so lock() follows to make the gate ask. The first answer
  // is stored with two spaces on purpose: the reset test later answers "blue sky" and must still
  // match.
  void with_pin() const {
    QVERIFY(ctx->set_pin(PIN, Q1, "Blue  Sky", Q2, "Rex").first);
    ctx->lock();
  }
  // The body runs before the members are destroyed, so pool tasks finish while the context and the
  // folder still exist.
  ~Fixture() { QThreadPool::globalInstance()->waitForDone(); }
};

// Answers the modal dialogs in the order they open and records which opened.
struct Script {
  // Taken from the front, one for each dialog. With none left a dialog is rejected without being
  // shown, as if the user had cancelled it, so a test leaves out the step when it wants a cancel.
  std::deque<std::function<int(QDialog*)>> steps;
  QStringList opened;
  QStringList boxes;  // "title / text" of every message box
  Script() {
    // The hook stands in for the modal loop, and the opener gets the step's return value as the
    // dialog's result. The class name is noted before the step is looked up, so an unanswered
    // dialog is counted in opened too.
    dialogs::set_exec_hook([this](QDialog* d) {
      opened << QString::fromLatin1(d->metaObject()->className()).remove(QStringLiteral("velmo::"));
      if (steps.empty()) return int(QDialog::Rejected);
      auto step = steps.front();
      // Removed before it runs, so a dialog opened from inside this step takes the next one and
      // not the same one again.
      steps.pop_front();
      // Child widgets only count as visible once the dialog is shown, and error_of() depends on
      // that.
      d->show();
      return step(d);
    });
    dialogs::set_message_hook([this](const dialogs::MessageRequest& m) {
      boxes << m.title + QStringLiteral(" / ") + m.text;
      return QMessageBox::Ok;
    });
  }
  // Steps can be chained, and also added midway through a test once the earlier ones are used up.
  Script& then(std::function<int(QDialog*)> f) {
    steps.push_back(std::move(f));
    return *this;
  }
  ~Script() {
    // Both hooks hold a pointer to this object, so they have to be cleared before it goes. It also
    // means that two Scripts must not overlap: the end of the first would remove the hooks of the
    // second.
    dialogs::set_exec_hook({});
    dialogs::set_message_hook({});
  }
};

// Finds a child by type and object name at any depth. A missing child aborts the whole run through
// qFatal, so callers use the result without a null check.
template <typename T = QLineEdit>
T* field(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QLatin1String(name));
  if (!c) qFatal("no child %s", name);
  return c;
}

// Clears first, so a field can be filled again within one test. Real key presses are sent because
// setText() would bypass the field's validator.
void type(QWidget* w, const char* name, const std::string& text) {
  QLineEdit* e = field(w, name);
  e->clear();
  QTest::keyClicks(e, QString::fromStdString(text));
}

// The text counts only while the label is visible, so the dialog must be shown first; a hidden
// label gives an empty string. The cast is unchecked: d has to be a PinDialogBase.
QString error_of(QDialog* d) {
  auto* e = static_cast<PinDialogBase*>(d)->error_label();
  return e->isVisible() ? e->text() : QString();
}

// The click is handled before click() returns, so the result can be read at once. A dialog that
// refuses the input stays open with its initial result 0, which equals QDialog::Rejected.
int submit(QDialog* d) {
  static_cast<PinDialogBase*>(d)->submit_button()->click();
  return d->result();
}

// The set-up dialog answered with a valid PIN and answers.
int create_pin(QDialog* d) {
  type(d, "pin", PIN);
  type(d, "confirm", PIN);
  type(d, "a1", "Blue Sky");
  type(d, "a2", "Rex");
  return submit(d);
}

int enter_pin(QDialog* d, const std::string& pin) {
  type(d, "pin", pin);
  return submit(d);
}

int click(QDialog* d, const char* name) {
  field<QPushButton>(d, name)->click();
  return d->result();
}

// Looks through Qt's own list of top-level widgets, so it finds a window that exists before
// open_windows() has returned it to the test. Hidden windows are found too, hence the separate
// isVisible() checks.
MainWindow* main_window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* m = qobject_cast<MainWindow*>(w)) return m;
  return nullptr;
}

// Index 0 is Scan & Find, which opens without a PIN; 2 is Data Source and 3 is Settings, both
// behind the gate.
int current(MainWindow& w) { return w.stack()->currentIndex(); }

}  // namespace

// QtTest runs the private slots in the order they are declared. Apart from the plain field test
// and the catalog test, which makes its own folders, each builds a Fixture and so shares no PIN or
// settings with the others.
class TestPinGate : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this after each test function. A window left over from one test would be found by
  // main_window() in the next and spoil its checks on when the window appears.
  void cleanup() { QVERIFY(!main_window()); }

  void pin_fields_take_six_digits_at_most() {
    QLineEdit* e = pin_field();
    // The letter, dash, space and plus are dropped, which leaves the digits 123456789, and the
    // limit then keeps the first six.
    QTest::keyClicks(e, QStringLiteral("1a2-3 4+56789"));
    QCOMPARE(e->text(), QStringLiteral("123456"));
    QCOMPARE(e->echoMode(), QLineEdit::Password);
    QCOMPARE(e->placeholderText(), QStringLiteral("••••"));
    // The field was created without a parent, so the test has to delete it.
    delete e;
  }

  void setup_dialog_checks_before_it_creates() {
    Fixture f;
    PinSetupDialog d(*f.ctx);
    d.show();
    QCOMPARE(d.windowTitle(), QStringLiteral("Velmo Identa — Create your PIN"));
    QVERIFY(!d.findChild<QPushButton*>(QStringLiteral("skip")));  // skipping only at start-up
    // Each case breaks a single rule and keeps the rest valid, so the expected message can only
    // come from that rule. "482" is repeated in confirm, for example, so that only its length is
    // wrong.
    struct Case {
      std::string pin, confirm, a2;
      int q2;
      const char* error;
    } cases[] = {
        {"482", "482", "Rex", 1, "PIN must be 4–6 digits."},
        {"4826", "4827", "Rex", 1, "The two PINs don't match."},
        {"4826", "4826", "Rex", 0, "Pick two different security questions."},
        {"4826", "4826", "   ", 1, "Both security answers are required."},
    };
    for (const Case& c : cases) {
      type(&d, "pin", c.pin);
      type(&d, "confirm", c.confirm);
      type(&d, "a1", "Blue Sky");
      type(&d, "a2", c.a2);
      // The first question is left at its preset, index 0, so choosing 0 here makes both questions
      // the same.
      field<QComboBox>(&d, "q2")->setCurrentIndex(c.q2);
      QCOMPARE(submit(&d), int(QDialog::Rejected));
      QCOMPARE(error_of(&d), QString::fromUtf8(c.error));
      QVERIFY(!f.ctx->has_pin());
    }
    // Return in the last answer submits.
    type(&d, "a2", "Rex");
    // The last case failed only on its blank second answer. The PIN 4826, its confirmation, the
    // first answer and question index 1 are still in the dialog, so filling in "Rex" is enough to
    // make it valid.
    QTest::keyClick(field(&d, "a2"), Qt::Key_Return);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QVERIFY(f.ctx->has_pin() && f.ctx->unlocked);
    QCOMPARE(f.ctx->security_questions()->first, std::string(Q1));
  }

  void prompt_refuses_a_wrong_pin_and_resets_through_the_answers() {
    Fixture f;
    f.with_pin();
    {
      PinPromptDialog d(*f.ctx, QStringLiteral("Item Training"));
      d.show();
      QCOMPARE(field<QLabel>(&d, "pageSub")->text(), QStringLiteral("Item Training is PIN-protected."));
      QCOMPARE(enter_pin(&d, "1111"), int(QDialog::Rejected));
      QCOMPARE(error_of(&d), QStringLiteral("Incorrect PIN."));
      // All four digits of the refused PIN are selected, so the user can type straight over them.
      QCOMPARE(field(&d, "pin")->selectedText().size(), 4);
      QVERIFY(!f.ctx->unlocked);
      QCOMPARE(enter_pin(&d, PIN), int(QDialog::Accepted));
      QVERIFY(f.ctx->unlocked);
    }
    f.ctx->lock();
    // Forgot PIN: the stored questions as captions, a wrong answer refused,
    // the right ones (any case and spacing) set a new PIN and unlock.
    Script s;
    QStringList captions;
    s.then([&](QDialog* d) {
      // Collects the captions of all the fields, not just the two questions; the check below takes
      // the first two.
      for (QLabel* l : d->findChildren<QLabel*>(QStringLiteral("fieldCap"))) captions << l->text();
      type(d, "a1", "blue sky");
      type(d, "a2", "Max");
      type(d, "pin", "9731");
      type(d, "confirm", "9731");
      // Failures inside a step are returned as -1 or -2, which are neither Accepted nor Rejected.
      // QCOMPARE cannot be used here because it leaves the function with a bare return, and this
      // lambda returns an int.
      if (submit(d) == QDialog::Accepted || error_of(d) != QStringLiteral("Those answers don't match.")) return -1;
      if (d->focusWidget() != field(d, "a1")) return -2;
      // Only the wrong answer is typed again; the first answer and the new PIN must have survived
      // the refusal. "  REX " matches the stored "Rex" once case and outer spaces are ignored.
      type(d, "a2", "  REX ");
      return submit(d);
    });
    PinPromptDialog d(*f.ctx);
    d.show();
    QCOMPARE(field<QLabel>(&d, "pageSub")->text(), QStringLiteral("This screen is PIN-protected."));
    // The reset dialog opens and is answered by the hook during this click. Its success must also
    // accept the prompt underneath, so the user is not asked for the PIN just chosen.
    field<QPushButton>(&d, "forgot")->click();
    QCOMPARE(s.opened, QStringList{QStringLiteral("ForgotPinDialog")});
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(captions.mid(0, 2), (QStringList{QString::fromUtf8(Q1), QString::fromUtf8(Q2)}));
    QVERIFY(f.ctx->unlocked);
    f.ctx->lock();
    QVERIFY(!f.ctx->unlock(PIN));
    QVERIFY(f.ctx->unlock("9731"));
  }

  void toggle_and_change_go_through_the_current_pin() {
    Fixture f;
    f.with_pin();
    {
      PinToggleDialog d(*f.ctx, false);
      d.show();
      QCOMPARE(d.windowTitle(), QStringLiteral("Velmo Identa — Turn PIN off"));
      type(&d, "current", "0000");
      QCOMPARE(submit(&d), int(QDialog::Rejected));
      QCOMPARE(error_of(&d), QStringLiteral("Current PIN is incorrect."));
      QVERIFY(f.ctx->pin_enabled());
      type(&d, "current", PIN);
      QCOMPARE(submit(&d), int(QDialog::Accepted));
      QCOMPARE(d.done_message, QStringLiteral("PIN protection is off."));
      QVERIFY(!f.ctx->pin_enabled());
    }
    // Protection is off by now, but the PIN is still stored, and this dialog goes on asking for
    // it.
    ChangePinDialog d(*f.ctx);
    d.show();
    auto* group = field<QWidget>(&d, "questionsGroup");
    QVERIFY(!group->isVisible());
    type(&d, "current", PIN);
    QCOMPARE(submit(&d), int(QDialog::Rejected));
    QCOMPARE(error_of(&d), QStringLiteral("Enter a new PIN, or tick “Also change my security questions” — "
                                          "otherwise there's nothing to change."));
    field<QCheckBox>(&d, "alsoQuestions")->setChecked(true);
    QVERIFY(group->isVisible());
    field<QComboBox>(&d, "q2")->setCurrentIndex(0);
    QCOMPARE(submit(&d), int(QDialog::Rejected));
    QCOMPARE(error_of(&d), QStringLiteral("Pick two different security questions."));
    // A blank answer leaves the PIN unchanged too.
    field<QComboBox>(&d, "q2")->setCurrentIndex(2);
    type(&d, "pin", "55555");
    type(&d, "confirm", "55555");
    type(&d, "a1", "green");
    QCOMPARE(submit(&d), int(QDialog::Rejected));
    QCOMPARE(error_of(&d), QStringLiteral("Both security answers are required."));
    // 55555 was a valid new PIN, yet the old one still unlocks: everything is checked before
    // anything is stored.
    QVERIFY(f.ctx->unlock(PIN));
    type(&d, "a2", "Oslo");
    // The new PIN and its confirmation are still in their fields from the refused attempt, so the
    // missing answer completes both changes at once.
    QCOMPARE(submit(&d), int(QDialog::Accepted));
    QCOMPARE(d.done_message, QStringLiteral("PIN and security questions changed."));
    QVERIFY(f.ctx->unlock("55555"));
    QCOMPARE(f.ctx->security_questions()->second, std::string(SECURITY_QUESTIONS[2]));
  }

  void protected_screens_ask_once_then_stay_open_until_locked() {
    Fixture f([](Settings& s) { s.source.kind = "builtin"; });
    f.with_pin();
    MainWindow w(*f.ctx);
    w.go(0);
    w.show();
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔒 Locked"));
    QVERIFY(!w.lock_action()->isEnabled());
    Script s;
    QString asked;
    // Cancelled, then a wrong PIN: Scan & Find stays, its button checked.
    s.then([](QDialog*) { return int(QDialog::Rejected); }).then([&](QDialog* d) {
      asked = field<QLabel>(d, "pageSub")->text();
      enter_pin(d, "0000");
      return d->result();
    });
    w.nav_group()->button(1)->click();
    w.nav_group()->button(3)->click();
    QCOMPARE(asked, QStringLiteral("Settings is PIN-protected."));
    QCOMPARE(current(w), 0);
    QCOMPARE(w.nav_group()->checkedId(), 0);
    // The right PIN opens Data Source, and the others follow without asking.
    s.then([](QDialog* d) { return enter_pin(d, PIN); });
    w.nav_group()->button(2)->click();
    QCOMPARE(current(w), 2);
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔓 Unlocked"));
    // No step is queued for these two calls. A prompt would be counted, so the total stays at 3:
    // one cancelled, one with the wrong PIN, one accepted.
    w.go(1);
    w.go(3);
    QCOMPARE(current(w), 3);
    QCOMPARE(s.opened.size(), 3);
    // Ctrl+L: back to Scan & Find, locked, and the next visit asks again.
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    // Qt delivers shortcuts through the active window, so the test waits for activation before it
    // sends any keys.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(&w));
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(current(w), 0);
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔒 Locked"));
    QVERIFY(!f.ctx->unlocked);
    // The steps are used up, so the prompt is rejected: the count rises to 4 and the screen stays
    // at 0. The capture shortcut below repeats this and makes it 5.
    w.go(3);
    QCOMPARE(s.opened.size(), 4);
    QCOMPARE(current(w), 0);
    // The shortcut to capture goes through the same gate.
    QTest::keyClick(&w, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(s.opened.size(), 5);
    QCOMPARE(current(w), 0);
  }

  void lock_menu_follows_the_pin_state() {
    Fixture f;
    MainWindow w(*f.ctx);
    w.go(0);
    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // No PIN: the gate is off, and the menu offers to set one up.
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔓 PIN off"));
    QCOMPARE(w.change_pin_action()->text(), QStringLiteral("Set up PIN…"));
    QVERIFY(!w.require_pin_action()->isChecked());
    QVERIFY(!w.lock_action()->isEnabled());
    // The lock action is disabled without a PIN, so the shortcut must do nothing; in particular it
    // must not start the set-up.
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QVERIFY(!f.ctx->has_pin());

    // The menu opens below the button with right edges aligned.
    w.user_menu_button()->click();
    QTRY_VERIFY(w.pin_menu()->isVisible());
    const QPoint corner = w.user_menu_button()->mapToGlobal(
        QPoint(w.user_menu_button()->width(), w.user_menu_button()->height()));
    // QRect counts its right edge inclusively. If the button ends at x = 300, the last pixel
    // column of the menu is 299, hence the -1. The 4 is the gap below the button.
    QCOMPARE(w.pin_menu()->geometry().topRight(), corner + QPoint(-1, 4));
    w.pin_menu()->hide();

    // Ticking "Require PIN" without a PIN runs the set-up.
    Script s;
    s.then(create_pin);
    w.require_pin_action()->trigger();
    QCOMPARE(s.opened, QStringList{QStringLiteral("PinSetupDialog")});
    QCOMPARE(s.boxes, QStringList{QStringLiteral("Set up PIN / PIN created. Item Training, Data Source and Settings "
                                                 "will ask for it next run.")});
    QCOMPARE(w.change_pin_action()->text(), QStringLiteral("Change PIN…"));
    QVERIFY(w.require_pin_action()->isChecked());
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔓 Unlocked"));
    QVERIFY(w.lock_action()->isEnabled());

    // Unticking and cancelling keeps the tick; with the PIN the gate goes off.
    w.require_pin_action()->trigger();
    QVERIFY(w.require_pin_action()->isChecked());
    QVERIFY(f.ctx->pin_enabled());
    s.then([](QDialog* d) {
      type(d, "current", PIN);
      return submit(d);
    });
    w.require_pin_action()->trigger();
    QVERIFY(!w.require_pin_action()->isChecked());
    QCOMPARE(w.lock_label()->text(), QStringLiteral("🔓 PIN off"));
    QCOMPARE(s.boxes.last(), QStringLiteral("Require PIN / PIN protection is off."));

    // Change PIN shows what changed.
    s.then([](QDialog* d) {
      type(d, "current", PIN);
      type(d, "pin", "8080");
      type(d, "confirm", "8080");
      return submit(d);
    });
    w.change_pin_action()->trigger();
    QCOMPARE(s.boxes.last(), QStringLiteral("Change PIN / PIN changed."));
    QCOMPARE(s.opened.last(), QStringLiteral("ChangePinDialog"));
  }

  void adding_to_training_from_scan_and_find_asks_for_the_pin() {
    Fixture f([](Settings& s) { s.calibration.enabled = false; });
    f.with_pin();
    ScanningScreen screen(*f.ctx);
    screen.show();
    // Nothing trained yet: the scan offers to add the part to training.
    screen.do_scan(cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 120, 150)));
    QVERIFY(screen.add_button()->isVisible());
    Script s;
    QString asked;
    s.then([&](QDialog* d) {
      asked = field<QLabel>(d, "pageSub")->text();
      return int(QDialog::Rejected);
    });
    screen.add_button()->click();
    QCOMPARE(asked, QStringLiteral("Adding to training is PIN-protected."));
    QCOMPARE(s.opened, QStringList{QStringLiteral("PinPromptDialog")});  // refused: no item dialog
    s.then([](QDialog* d) { return enter_pin(d, PIN); });
    screen.add_button()->click();
    // mid(1) skips the prompt refused above. The item dialog has no step of its own and is
    // rejected, which is enough to show that it was reached.
    QCOMPARE(s.opened.mid(1), (QStringList{QStringLiteral("PinPromptDialog"), QStringLiteral("AddToTrainingDialog")}));
    // Unlocked now: the next time goes straight to the item.
    screen.add_button()->click();
    QCOMPARE(s.opened.last(), QStringLiteral("AddToTrainingDialog"));
    // One refused prompt, one accepted prompt and two item dialogs.
    QCOMPARE(s.opened.size(), 4);
    screen.on_hidden();
  }

  // ---------------------------------------------------------------- start-up

  void fresh_installation_runs_pin_setup_then_wizard_then_the_window() {
    Fixture f([](Settings& s) {
      s.pin_setup_done = false;
      s.setup_wizard_done = false;
    });
    Script s;
    bool window_during_pin = true, window_before_wizard_closed = false;
    s.then([&](QDialog* d) {
      // Read while the PIN dialog is still open. With the wizard still to come, no window may
      // exist yet.
      window_during_pin = main_window() != nullptr;
      return create_pin(d);
    });
    s.then([&](QDialog* d) {
      auto* wz = static_cast<SetupWizard*>(d);
      if (main_window()) return -1;
      wz->next_button()->click();  // "Measure real size" → calibration page
      if (wz->page() != 1) return -2;
      wz->next_button()->click();  // Finish
      // Finish must already have built and shown the window while the wizard is still open, so
      // that one replaces the other without a gap on screen.
      MainWindow* m = main_window();
      window_before_wizard_closed = m && m->isVisible();
      return wz->result();
    });
    std::unique_ptr<MainWindow> window;
    int built = 0;
    QVERIFY(open_windows(*f.ctx, window, [&](MainWindow*) { ++built; }));
    QCOMPARE(s.opened, (QStringList{QStringLiteral("PinSetupDialog"), QStringLiteral("SetupWizard")}));
    QVERIFY(!window_during_pin);
    QVERIFY(window_before_wizard_closed);
    QCOMPARE(built, 1);
    QVERIFY(window && window->isVisible());
    // Creating the PIN unlocked the run: routing as if open, and with an
    // empty catalog to where items come from.
    QCOMPARE(current(*window), 2);
    // Read back from the file, because the next start sees only what was saved and not the context
    // in memory.
    const Settings saved = Settings::load(f.file().toStdString());
    QVERIFY(saved.pin_setup_done && saved.setup_wizard_done && saved.calibration.enabled);
    QCOMPARE(window->lock_label()->text(), QStringLiteral("🔓 Unlocked"));
    window.reset();
  }

  void skipping_both_leaves_a_working_program_and_no_second_asking() {
    Fixture f([](Settings& s) {
      s.pin_setup_done = false;
      s.setup_wizard_done = false;
      s.source.kind = "builtin";
    });
    {
      // The inner block ends this Script before the second one is made; otherwise its destructor
      // would remove the new hooks. The first window is closed here too.
      Script s;
      s.then([](QDialog* d) { return click(d, "skip"); });
      s.then([](QDialog* d) {
        static_cast<SetupWizard*>(d)->skip_button()->click();
        return d->result();
      });
      std::unique_ptr<MainWindow> window;
      QVERIFY(open_windows(*f.ctx, window));
      QCOMPARE(s.opened.size(), 2);
      QVERIFY(!f.ctx->has_pin());
      QVERIFY(!f.ctx->settings.calibration.enabled);  // "Skip setup" is appearance only
      window->go(3);
      QCOMPARE(current(*window), 3);  // no PIN: every screen open
      QCOMPARE(window->change_pin_action()->text(), QStringLiteral("Set up PIN…"));
    }
    // The next start shows no dialog at all.
    Script s;
    // A second context over the same settings file and database plays the part of the next start.
    AppContext again(Settings::load(f.file().toStdString()), std::make_unique<Database>(f.db_path()));
    std::unique_ptr<MainWindow> window;
    QVERIFY(open_windows(again, window));
    QVERIFY(s.opened.isEmpty());
    QVERIFY(window->isVisible());
  }

  void a_later_pin_setup_builds_the_window_before_it_closes() {
    // An installation that has seen the wizard but never the PIN step.
    Fixture f([](Settings& s) { s.pin_setup_done = false; });
    Script s;
    bool window_before_close = false;
    QString submit_text;
    s.then([&](QDialog* d) {
      // Here no wizard follows, so skipping must itself build the window. It is looked up after
      // the click but before the step returns, while the PIN dialog has not yet given way to it.
      const int r = click(d, "skip");
      window_before_close = main_window() && main_window()->isVisible();
      submit_text = static_cast<PinDialogBase*>(d)->submit_button()->text();
      return r;
    });
    std::unique_ptr<MainWindow> window;
    QVERIFY(open_windows(*f.ctx, window));
    QCOMPARE(s.opened, QStringList{QStringLiteral("PinSetupDialog")});
    QVERIFY(window_before_close);
    QCOMPARE(submit_text, QStringLiteral("Opening…"));
    QVERIFY(!f.ctx->has_pin());
    QVERIFY(Settings::load(f.file().toStdString()).pin_setup_done);
  }

  void closing_the_pin_setup_ends_the_program_without_a_window() {
    Fixture f([](Settings& s) { s.pin_setup_done = false; });
    Script s;
    s.then([](QDialog* d) {
      d->reject();
      return d->result();
    });
    std::unique_ptr<MainWindow> window;
    QVERIFY(!open_windows(*f.ctx, window));
    QVERIFY(!window && !main_window());
    // The step is not saved as done, so the next start offers the PIN set-up again.
    QVERIFY(!Settings::load(f.file().toStdString()).pin_setup_done);
  }

  // A catalog that cannot be opened, or that another program keeps locked
  // through the start-up sync, ends start-up with a message naming the data
  // folder and the cause, a log line, and a non-zero exit status.
  void an_unusable_catalog_is_reported_and_ends_start_up() {
    QTemporaryDir logs;
    const QString log = logs.filePath(QStringLiteral("velmo.log"));
    debuglog::init_with_paths({log.toStdString()});
    struct Case {
      // prepare runs before start-up, with the folder and settings of its case. It may fill the
      // last argument with a second connection, which then plays the other program.
      const char* name;
      std::function<void(const QTemporaryDir&, Settings&, std::unique_ptr<Database>&)> prepare;
      const char* cause;
    };
    const std::vector<Case> cases = {
        {"damaged file",
         [](const QTemporaryDir& dir, Settings&, std::unique_ptr<Database>&) {
           QFile f(dir.filePath(QStringLiteral("velmo.sqlite3")));
           QVERIFY(f.open(QIODevice::WriteOnly));
           // The file exists but does not begin with an SQLite header, so SQLite refuses it with
           // the cause expected below.
           f.write(QByteArray(4096, 'x'));
         },
         "file is not a database"},
        {"locked by another program",
         [](const QTemporaryDir& dir, Settings& s, std::unique_ptr<Database>& holder) {
           // A file source makes the start-up sync write to the catalog.
           QFile csv(dir.filePath(QStringLiteral("items.csv")));
           QVERIFY(csv.open(QIODevice::WriteOnly));
           csv.write("Name;SKU\nBolt;B-1\n");
           s.source.kind = "csv";
           s.source.file_path = csv.fileName().toStdString();
           s.source.map_name = "Name";
           s.source.map_sku = "SKU";
           // Opening it here also creates the database, so start-up meets a sound catalog that is
           // merely locked.
           holder = std::make_unique<Database>(dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString());
         },
         "locked"},
    };
    for (const Case& c : cases) {
      QTemporaryDir dir;
      Settings s;
      s.file_path = dir.filePath(QStringLiteral("config.json")).toStdString();
      s.pin_setup_done = true;
      s.setup_wizard_done = true;
      std::unique_ptr<Database> holder;
      c.prepare(dir, s, holder);
      std::optional<Database::WriteTransaction> lock;
      // The write transaction is held for the whole start-up attempt and released right after it.
      // The damaged file case has no holder and takes no lock.
      if (holder) lock.emplace(*holder);
      Script script;
      std::unique_ptr<AppContext> ctx;
      std::unique_ptr<MainWindow> window;
      const int status = open_context_and_windows(s, dir.filePath(QStringLiteral("velmo.sqlite3")).toStdString(),
                                                  false, ctx, window);
      lock.reset();
      QCOMPARE(status, 1);
      // Both output pointers must stay empty on failure, so the caller is not left with a
      // half-started program.
      QVERIFY2(!window && !ctx, c.name);
      QCOMPARE(script.boxes.size(), 1);
      const QString box = script.boxes.front();
      QVERIFY2(box.startsWith(QStringLiteral("Velmo Identa cannot start / ")), qPrintable(box));
      QVERIFY2(box.contains(QStringLiteral("Data folder: ") + QDir::toNativeSeparators(dir.path())), qPrintable(box));
      QVERIFY2(box.contains(QString::fromLatin1(c.cause)), qPrintable(box));
      QFile written(log);
      QVERIFY(written.open(QIODevice::ReadOnly));
      const QByteArray text = written.readAll();
      // Both cases write to the same log. Each has its own temporary folder, so the path in the
      // line tells which case wrote it.
      QVERIFY2(text.contains("CRITICAL - Start-up failed: the catalog in " + dir.path().toUtf8()), text.constData());
    }
  }

  void a_data_folder_from_another_installation_still_lets_its_owner_in() {
    // The catalog (with its PIN) came over; the settings are new.
    Fixture f([](Settings& s) {
      s.pin_setup_done = false;
      s.setup_wizard_done = false;
      s.source.kind = "builtin";
    });
    f.with_pin();
    Script s;
    // One step is queued, for the wizard alone. Closing the wizard lets start-up go on, whereas
    // closing the PIN set-up ends it.
    s.then([](QDialog* d) {
      d->reject();  // the wizard closed with its close button
      return d->result();
    });
    std::unique_ptr<MainWindow> window;
    QVERIFY(open_windows(*f.ctx, window));
    // No PIN set-up over the existing PIN; the window opens, locked, on Scan & Find.
    QCOMPARE(s.opened, QStringList{QStringLiteral("SetupWizard")});
    QVERIFY(f.ctx->has_pin() && f.ctx->pin_enabled());
    QCOMPARE(current(*window), 0);
    QVERIFY(window->isVisible());
    s.then([](QDialog* d) { return enter_pin(d, PIN); });
    window->go(3);
    QCOMPARE(current(*window), 3);
    QVERIFY(f.ctx->unlocked);
  }

  // ---------------------------------------------------------------- screenshots

  void screenshots_in_light_and_dark() {
    Fixture f;
    f.with_pin();
    QDir().mkpath(QStringLiteral(VELMO_SHOT_DIR));
    for (const QString& name : {QStringLiteral("light"), QStringLiteral("dark")}) {
      // The theme is switched first because the palette and the style sheet are then built from
      // the current one.
      theme::set_theme(name);
      qApp->setPalette(theme::qpalette());
      qApp->setStyleSheet(theme::build_qss());
      // Rebuilt in each round, so all five dialogs are created under the new theme. Two themes
      // give ten pictures, named like pin_setup_light.png.
      std::vector<std::pair<QString, std::unique_ptr<QDialog>>> all;
      all.emplace_back("pin_setup", std::make_unique<PinSetupDialog>(*f.ctx, nullptr, nullptr, true));
      all.emplace_back("pin_prompt", std::make_unique<PinPromptDialog>(*f.ctx, QStringLiteral("Item Training")));
      all.emplace_back("pin_forgot", std::make_unique<ForgotPinDialog>(*f.ctx));
      all.emplace_back("pin_toggle", std::make_unique<PinToggleDialog>(*f.ctx, false));
      auto change = std::make_unique<ChangePinDialog>(*f.ctx);
      // Ticked so that the picture includes the question fields, which are hidden otherwise.
      field<QCheckBox>(change.get(), "alsoQuestions")->setChecked(true);
      all.emplace_back("pin_change", std::move(change));
      for (auto& [shot, d] : all) {
        d->show();
        // Grabbing waits until the window is really on screen; the short pause after it lets
        // pending layout and painting finish.
        QVERIFY(QTest::qWaitForWindowExposed(d.get()));
        if (shot == QLatin1String("pin_prompt")) enter_pin(d.get(), "1111");  // with its error line
        QTest::qWait(30);
        QVERIFY(d->grab().save(QStringLiteral(VELMO_SHOT_DIR "/%1_%2.png").arg(shot, name)));
      }
    }
    // Theme and style sheet belong to the whole process, so they are put back for whatever runs
    // afterwards.
    theme::set_theme(QStringLiteral("light"));
    qApp->setStyleSheet(QString());
  }
};

int main(int argc, char** argv) {
  QTemporaryDir data;
  // Set before the application and the tests start, so that code looking up the data folder
  // through this variable gets the temporary one. The folder is declared first and therefore
  // removed last.
  qputenv("VELMOIDENTA_DATA_DIR", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  TestPinGate t;
  // Returns the number of failed tests, so the exit status is 0 only when all have passed.
  return QTest::qExec(&t, argc, argv);
}

#include "test_pin_gate.moc"
