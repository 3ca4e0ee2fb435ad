/*
 * Builds a two-page first-run dialog whose pages are both created up front and switched by
 * visibility. The buttons lead into next(), back() and skip(), which either call _show_page() or
 * end in _finish(). Nothing is stored until _finish(), which writes the measurement choice to the
 * shared context's settings, runs the on_ready callback and closes the dialog. The calibration
 * page's actions work on the same context, and _update_status() reads the result back from it.
 */
#include "ui/shell/setup_wizard.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "ui/dialogs/calibration_check_dialog.h"
#include "ui/dialogs/dialogs.h"
#include "ui/screens/settings_screen.h"

namespace velmo {

// Both pages and all the navigation buttons must exist before the closing _show_page(0), because
// that call sets texts and visibility on them without null checks.
SetupWizard::SetupWizard(AppContext& ctx, QWidget* parent, std::function<void()> on_ready)
    : QDialog(parent), ctx_(ctx), on_ready_(std::move(on_ready)) {
  setWindowTitle(QStringLiteral("Velmo Identa — Set up"));
  setModal(true);
  setMinimumWidth(460);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  body_ = theme::scroll_body();
  outer->addWidget(body_.scroll, 1);
  title_ = theme::page_title(QString());
  sub_ = theme::page_sub(QString());
  body_.layout->addWidget(title_);
  body_.layout->addWidget(sub_);

  // Mode page.
  {
    QFrame* c = theme::card(QStringLiteral("brand"));
    // The cast is unchecked: it relies on theme::card() giving the frame a QVBoxLayout.
    auto* v = static_cast<QVBoxLayout*>(c->layout());
    v->setSpacing(10);
    v->addWidget(theme::group_title(QStringLiteral("How should Velmo match items?")));
    measure_ = new QRadioButton(QStringLiteral("Measure real size  (recommended)"));
    measure_->setObjectName(QStringLiteral("measure"));
    appearance_ = new QRadioButton(QStringLiteral("Appearance only"));
    appearance_->setObjectName(QStringLiteral("appearance"));
    auto* group = new QButtonGroup(this);
    group->addButton(measure_);
    group->addButton(appearance_);
    // Preselected, so pressing Continue without touching anything leads to the calibration page.
    measure_->setChecked(true);
    v->addWidget(measure_);
    v->addWidget(theme::hint(QStringLiteral("Uses printed corner markers to measure each item in millimetres and "
                                            "filter matches by size — best accuracy. Needs a quick one-time "
                                            "calibration (next step).")));
    v->addWidget(appearance_);
    v->addWidget(theme::hint(QStringLiteral("Matches on looks alone — no markers, no size limit, nothing to print. "
                                            "Start straight away; you can switch to measurement later in Settings.")));
    pages_[0] = c;
  }
  // Calibration page.
  {
    QFrame* c = theme::card(QStringLiteral("amber"));
    auto* v = static_cast<QVBoxLayout*>(c->layout());
    v->addWidget(theme::group_title(QStringLiteral("Set up measurement")));
    v->addWidget(theme::hint(QStringLiteral("1. Generate and print the marker sheet at 100% scale.\n"
                                            "2. Affix one marker at each tray corner (IDs 0=TL · 1=TR · 2=BR · 3=BL).\n"
                                            "3. With the tray empty, capture the background reference.\n"
                                            "No printer handy? Choose “I'll do this later” — you can finish this any "
                                            "time from Settings.")));
    auto* row = new QHBoxLayout;
    QPushButton* sheet = small_button(QStringLiteral("Generate marker sheet…"), "markerSheet");
    QPushButton* capture = small_button(QStringLiteral("Capture empty-tray background"), "captureEmpty");
    QPushButton* check = small_button(QStringLiteral("Check calibration"), "checkCalibration");
    for (QPushButton* b : {sheet, capture, check}) row->addWidget(b);
    row->addStretch(1);
    v->addLayout(row);
    status_ = theme::hint();
    status_->setObjectName(QStringLiteral("wizardStatus"));
    v->addWidget(status_);
    pages_[1] = c;
    // Shared wrapper for the three actions below. The warning appears only because log_errors
    // passes the exception on to this catch; the wizard then stays open, so the action can be
    // repeated.
    const auto run = [this](const char* name, auto fn) {
      try {
        log_errors(name, fn);
      } catch (const std::exception& e) {
        dialogs::warning(this, QStringLiteral("Set up"), QString::fromUtf8(e.what()));
      }
      // Reached after success and failure alike, so the status line follows what the context
      // really holds rather than how the action ended.
      _update_status();
    };
    // The lambdas copy `run` because it is a local of this block and is gone by the time a button
    // is clicked.
    connect(sheet, &QPushButton::clicked, this,
            [this, run] { run("SetupWizard._generate_sheet", [this] { generate_marker_sheet(this, ctx_); }); });
    connect(capture, &QPushButton::clicked, this,
            [this, run] { run("SetupWizard._capture_empty", [this] { capture_empty_tray(this, ctx_); }); });
    connect(check, &QPushButton::clicked, this, [this, run] {
      run("SetupWizard._check_calibration", [this] {
        CalibrationCheckDialog dialog(ctx_, this);
        dialogs::exec(&dialog);
      });
    });
  }
  body_.layout->addWidget(pages_[0]);
  body_.layout->addWidget(pages_[1]);
  body_.layout->addStretch(1);

  auto* nav = new QHBoxLayout;
  nav->setContentsMargins(24, 8, 24, 18);
  back_ = new QPushButton(QStringLiteral("← Back"));
  back_->setObjectName(QStringLiteral("back"));
  // Push buttons in a QDialog are auto-default, so a focused Back would take the Enter key from
  // next_. skip_ turns it off for the same reason.
  back_->setAutoDefault(false);
  skip_ = new QPushButton;
  skip_->setObjectName(QStringLiteral("skip"));
  skip_->setFlat(true);
  skip_->setAutoDefault(false);
  skip_->setCursor(Qt::PointingHandCursor);
  // The selector matches the object name set above; renaming the button would lose this style.
  skip_->setStyleSheet(QStringLiteral("QPushButton#skip{color:%1;border:none;background:transparent;}")
                           .arg(theme::color("MUTED")));
  next_ = new QPushButton;
  next_->setObjectName(QString::fromLatin1(theme::PRIMARY));
  next_->setDefault(true);
  next_->setCursor(Qt::PointingHandCursor);
  nav->addWidget(back_);
  nav->addStretch(1);
  nav->addWidget(skip_);
  nav->addWidget(next_);
  outer->addLayout(nav);
  connect(back_, &QPushButton::clicked, this, &SetupWizard::back);
  connect(skip_, &QPushButton::clicked, this, &SetupWizard::skip);
  connect(next_, &QPushButton::clicked, this, &SetupWizard::next);

  // The native radio ring all but disappears on a dark card.
  setStyleSheet(QStringLiteral("QRadioButton::indicator{width:12px;height:12px;border-radius:8px;"
                               "border:2px solid %1;background:%2;}"
                               "QRadioButton::indicator:checked{width:6px;height:6px;border:5px solid %3;}")
                    .arg(theme::color("BORDER_INPUT"), theme::color("SURFACE"), theme::color("BRAND")));
  _show_page(0);
}

// Index 1 is the calibration page; any other value shows the mode page. back_ is visible only on
// calibration, while skip_ and next_ are reused on both pages with different texts, so their
// meaning depends on page_.
void SetupWizard::_show_page(int index) {
  page_ = index;
  const bool calib = index == 1;
  pages_[0]->setVisible(!calib);
  pages_[1]->setVisible(calib);
  title_->setText(calib ? QStringLiteral("Set up measurement") : QStringLiteral("Welcome to Velmo Identa"));
  sub_->setText(calib ? QStringLiteral("Print the markers and capture the empty tray to enable size measurement.")
                      : QStringLiteral("Two quick questions and you're ready to identify items."));
  back_->setVisible(calib);
  skip_->setText(calib ? QStringLiteral("I'll do this later") : QStringLiteral("Skip setup"));
  next_->setText(calib ? QStringLiteral("Finish") : QStringLiteral("Continue"));
  // Refreshed on each entry, since the reference may already exist when the page opens.
  if (calib) _update_status();
  next_->setFocus();
  // Before the first show there is nothing to refit, as showEvent() does it. Afterwards the two
  // pages differ in height, so the fit is put off to the next turn of the event loop, when the
  // visibility change has had a chance to reach the layout.
  if (fitted_) {
    QPointer<SetupWizard> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self) theme::fit_dialog(self, self->body_.scroll, self->body_.content);
    });
  }
}

// A dialog can receive several show events, for instance after being hidden. Only the first one
// fits the size here; later page changes refit through _show_page(), which checks the same flag.
void SetupWizard::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (fitted_) return;
  // Fonts and word wrap decide the real height only once shown.
  fitted_ = true;
  theme::fit_dialog(this, body_.scroll, body_.content, 72, true);
}

// On the mode page, measuring only moves on to calibration and saves nothing yet, while
// appearance-only finishes at once. On the calibration page Finish keeps measurement on, whether
// or not an empty-tray reference was captured.
void SetupWizard::next() {
  log_errors("SetupWizard.next", [&] {
    if (page_ == 0) {
      if (measure_->isChecked())
        _show_page(1);
      else
        _finish(false);
    } else {
      _finish(true);
    }
  });
}

void SetupWizard::back() {
  log_errors("SetupWizard.back", [&] { _show_page(0); });
}

// The radio buttons play no part here. On the mode page page_ == 1 is false, so measurement is
// switched off even while "Measure real size" is ticked.
void SetupWizard::skip() {
  // "Skip setup" means appearance only; "I'll do this later" keeps
  // measurement on so it can be finished in Settings.
  log_errors("SetupWizard.skip", [&] { _finish(page_ == 1); });
}

void SetupWizard::_finish(bool measure) {
  // The disabled state of next_ doubles as the re-entry guard, so a second click cannot save or
  // open the window twice.
  if (!next_->isEnabled()) return;  // already finishing
  // Saved before on_ready_ runs, so whatever the callback opens from this context already sees the
  // chosen mode.
  ctx_.settings.calibration.enabled = measure;
  ctx_.settings.save();
  back_->setEnabled(false);
  skip_->setEnabled(false);
  next_->setEnabled(false);
  next_->setText(QStringLiteral("Opening…"));
  // Paints at once; on_ready_ then runs on this thread, and an ordinary update would wait until it
  // returned.
  repaint();
  // A window that fails to open must not leave the owner before a frozen
  // "Opening…": say why, and let them try again or close the program.
  while (on_ready_) {
    // One pass is one attempt: a normal return leaves the loop, an exception asks the user, and
    // Retry calls the same callback again. An empty callback skips the loop and goes straight to
    // accept().
    try {
      log_errors("SetupWizard.on_ready", on_ready_);
      break;
    } catch (const std::exception& e) {
      const auto answer = dialogs::question(
          this, QStringLiteral("Velmo Identa"),
          QStringLiteral("The main window could not be opened.\n\nCause: %1\n\nTry again, or close Velmo Identa?")
              .arg(QString::fromUtf8(e.what())),
          QMessageBox::Retry | QMessageBox::Close, QMessageBox::Retry);
      // Any answer but Retry counts as closing. The flag is set before reject() so that code
      // reacting to the rejection can tell it from a user who merely dismissed the wizard. The
      // settings saved above stay saved.
      if (answer != QMessageBox::Retry) {
        quit_requested_ = true;
        reject();
        return;
      }
    }
  }
  accept();
}

// The stored reference is the only test of readiness; whether the marker sheet was printed is not
// tracked. The card accent needs a QFrame, and the downcast holds because pages_[1] was created by
// theme::card().
void SetupWizard::_update_status() {
  const bool ready = ctx_.has_empty_reference();
  status_->setText(ready ? QStringLiteral("✓ Empty-tray reference captured — measurement is ready.")
                         : QStringLiteral("No empty-tray reference yet. Generate + print the markers, then capture "
                                          "the empty tray. You can also finish this later in Settings."));
  // Amber while something is left to do.
  theme::set_card_accent(static_cast<QFrame*>(pages_[1]), ready ? QStringLiteral("ok") : QStringLiteral("amber"));
}

}  // namespace velmo
