/*
 * Builds the PIN dialogs on one shared frame and turns a click or the Return key into a request to
 * the context. Both lead to submit(), which guards the dialog's own _submit(). That method checks
 * what the form alone can tell, calls the context, and then either shows an error and stays open
 * or accepts. Constructors place their fields relative to the error line and name the widget that
 * gets the focus, which showEvent() applies after the first fit. The setup dialog can also run a
 * callback before it closes.
 */
#include "ui/dialogs/pin_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "core/context/app_context.h"
#include "core/util/log.h"
#include "ui/dialogs/dialogs.h"
#include "ui/widgets/qt_convert.h"

namespace velmo {
namespace {

// Passes the text on as UTF-8 exactly as typed, with no trimming or folding here.
std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }

QString digits_range() { return QStringLiteral("%1–%2").arg(PIN_MIN_LEN).arg(PIN_MAX_LEN); }

QLineEdit* answer_field(const char* name) {
  auto* e = new QLineEdit;
  e->setObjectName(QLatin1String(name));
  e->setPlaceholderText(QStringLiteral("Your answer"));
  return e;
}

QComboBox* question_box(const char* name, int selected) {
  auto* c = new QComboBox;
  c->setObjectName(QLatin1String(name));
  for (const char* q : SECURITY_QUESTIONS) c->addItem(QString::fromUtf8(q));
  c->setCurrentIndex(selected);
  return c;
}

// Takes two slots, the caption at `at` and the field right below it, so a caller adding several
// pairs must step by two.
QLabel* add_captioned(QVBoxLayout* layout, int at, const QString& text, QWidget* field) {
  QLabel* cap = theme::caption(text);
  layout->insertWidget(at, cap);
  layout->insertWidget(at + 1, field);
  return cap;
}

// The four question widgets, appended to `layout` in their order.
QuestionFields add_questions(QVBoxLayout* layout, int at) {
  // The boxes start on entries 0 and 1, so the user begins with two different questions.
  QuestionFields q{question_box("q1", 0), answer_field("a1"), question_box("q2", 1), answer_field("a2")};
  // Four pairs of two slots each: with at = 0 the captions land on 0, 2, 4 and 6 and the fields on
  // 1, 3, 5 and 7.
  add_captioned(layout, at, QStringLiteral("Security question 1"), q.q1);
  add_captioned(layout, at + 2, QStringLiteral("Answer 1"), q.a1);
  add_captioned(layout, at + 4, QStringLiteral("Security question 2"), q.q2);
  add_captioned(layout, at + 6, QStringLiteral("Answer 2"), q.a2);
  return q;
}

// Nothing stops the user from choosing the same entry in both boxes, so the dialogs call this
// before they submit.
bool same_question(const QuestionFields& q) { return q.q1->currentText() == q.q2->currentText(); }

}  // namespace

// The field has no parent until a layout takes it in, and the validator belongs to the field and
// goes with it. An empty entry passes the validator, so the minimum length is left to
// _check_new_pin().
QLineEdit* pin_field(const QString& placeholder) {
  auto* e = new QLineEdit;
  e->setEchoMode(QLineEdit::Password);
  e->setMaxLength(PIN_MAX_LEN);
  e->setPlaceholderText(placeholder);
  // ASCII digits only: \d would also admit other scripts' digits.
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), e));
  // Hints steer on-screen keyboards and input methods only; the validator is what restricts the
  // characters.
  e->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return e;
}

// ---------------------------------------------------------------- base

PinDialogBase::PinDialogBase(AppContext& ctx, const QString& title, const QString& subtitle, const QString& submit,
                             QWidget* parent)
    : QDialog(parent), ctx_(ctx) {
  setWindowTitle(QStringLiteral("Velmo Identa — ") + title);
  setModal(true);
  setMinimumWidth(400);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  body_ = theme::scroll_body();
  outer->addWidget(body_.scroll);
  body_.layout->addWidget(theme::page_title(title));
  page_sub_ = theme::page_sub(subtitle);
  body_.layout->addWidget(page_sub_);
  QFrame* c = theme::card();
  // Relies on theme::card() using a QVBoxLayout. The cast is unchecked, so another layout type
  // there would be undefined behaviour.
  card_layout_ = static_cast<QVBoxLayout*>(c->layout());
  error_ = new QLabel;
  error_->setObjectName(QStringLiteral("pinError"));
  error_->setWordWrap(true);
  error_->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(theme::color("BAD")));
  error_->hide();
  // The error line goes in before the button and marks the end of the fields: whatever is inserted
  // at its index appears above both.
  card_layout_->addWidget(error_);
  submit_ = new QPushButton(submit);
  submit_->setObjectName(QString::fromLatin1(theme::PRIMARY));
  submit_->setCursor(Qt::PointingHandCursor);
  // Otherwise Return in a field could also click this button through QDialog, and submit() would
  // run twice for one key press. The other push buttons made here are set the same way.
  submit_->setAutoDefault(false);
  card_layout_->addWidget(submit_);
  connect(submit_, &QPushButton::clicked, this, &PinDialogBase::submit);
  body_.layout->addWidget(c);
}

// log_errors passes the exception on after logging it, and it is caught here so that it doesn't
// travel into Qt's event loop. The accept() at the end of _submit() is then skipped, so a failure
// doesn't count as success.
void PinDialogBase::submit() {
  try {
    log_errors("pin_dialog.submit", [&] { _submit(); });
  } catch (const std::exception&) {
    // The log has the failure; the message says nothing about the input.
    _show_error(QStringLiteral("Something went wrong — see velmo.log."));
  }
}

QLabel* PinDialogBase::add_field(const QString& caption, QWidget* field) {
  // The index is looked up on each call because every insertion moves the error line down by two.
  // If it stood at 0, the first pair takes 0 and 1, the next 2 and 3, and the fields keep the
  // order of the calls.
  return add_captioned(card_layout_, card_layout_->indexOf(error_), caption, field);
}

void PinDialogBase::submit_on_return(QLineEdit* field) {
  connect(field, &QLineEdit::returnPressed, this, &PinDialogBase::submit);
}

void PinDialogBase::_show_error(const QString& text, QLineEdit* field) {
  // Must be read before show(). isHidden() asks about the label's own state, whereas isVisible()
  // would also be false while the dialog itself is not on screen.
  const bool grows = error_->isHidden();
  error_->setText(text);
  error_->show();
  // Only the line's first appearance asks for a new fit, and before the first show there is no
  // need, as showEvent() will measure the dialog anyway.
  if (grows && fitted_) _refit_later();
  if (field) {
    // With the old entry selected, the next key press replaces it.
    field->selectAll();
    field->setFocus();
  }
}

// Length comes first, so a short PIN is reported as such even if the confirmation differs too.
// There is no upper check because pin_field() already caps the length.
bool PinDialogBase::_check_new_pin(QLineEdit* pin, QLineEdit* confirm) {
  if (pin->text().trimmed().size() < PIN_MIN_LEN) {
    _show_error(QStringLiteral("PIN must be %1 digits.").arg(digits_range()), pin);
    return false;
  }
  if (pin->text() != confirm->text()) {
    _show_error(QStringLiteral("The two PINs don't match."), confirm);
    return false;
  }
  return true;
}

void PinDialogBase::_refit_later() {
  QPointer<PinDialogBase> self(this);
  // A zero delay runs the fit on a later pass of the event loop, when the layouts have taken in
  // the change; measuring now could use the old size. The pointer guards against the dialog being
  // gone by then.
  QTimer::singleShot(0, this, [self] {
    if (self) theme::fit_dialog(self, self->body_.scroll, self->body_.content);
  });
}

void PinDialogBase::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown again, for example after being minimised. Fitting only once leaves the
  // user's own size and focus alone.
  if (fitted_) return;
  fitted_ = true;
  theme::fit_dialog(this, body_.scroll, body_.content, 72, true);
  if (first_focus_) first_focus_->setFocus();
}

// ---------------------------------------------------------------- set-up

PinSetupDialog::PinSetupDialog(AppContext& ctx, QWidget* parent, std::function<void()> on_ready, bool allow_skip)
    : PinDialogBase(ctx, QStringLiteral("Create your PIN"),
                    QStringLiteral("Scan & Find is always open. Your PIN protects Item Training, Data Source and "
                                   "Settings."),
                    QStringLiteral("Create PIN"), parent),
      on_ready_(std::move(on_ready)) {
  pin_ = pin_field();
  pin_->setObjectName(QStringLiteral("pin"));
  confirm_ = pin_field();
  confirm_->setObjectName(QStringLiteral("confirm"));
  add_field(QStringLiteral("Choose a PIN (%1 digits)").arg(digits_range()), pin_);
  add_field(QStringLiteral("Confirm PIN"), confirm_);
  // Looked up after the two PIN fields are in, so the questions follow them and still sit above
  // the error line.
  q_ = add_questions(card_layout_, card_layout_->indexOf(error_));
  for (QLineEdit* e : {pin_, confirm_, q_.a1, q_.a2}) submit_on_return(e);

  QLabel* note = theme::hint(QStringLiteral("If you forget your PIN, answering both questions lets you set a new "
                                            "one. Answers ignore capitals and extra spaces."),
                             11.5);
  note->setAlignment(Qt::AlignCenter);
  body_.layout->addWidget(note);
  // Without this option skip_ stays null, which _freeze() and skip() test for.
  if (allow_skip) {
    skip_ = new QPushButton(QStringLiteral("Skip for now — don't use a PIN"));
    skip_->setObjectName(QStringLiteral("skip"));
    skip_->setFlat(true);
    skip_->setCursor(Qt::PointingHandCursor);
    skip_->setAutoDefault(false);
    skip_->setToolTip(QStringLiteral("Every screen opens without a PIN. You can set one up later from the ⋮ menu."));
    skip_->setStyleSheet(QStringLiteral("QPushButton#skip{color:%1;font-size:13px;font-weight:600;"
                                        "text-decoration:underline;background:transparent;border:none;}")
                             .arg(theme::color("BRAND_D")));
    body_.layout->addWidget(skip_, 0, Qt::AlignHCenter);
    connect(skip_, &QPushButton::clicked, this, &PinSetupDialog::skip);
  }
  first_focus_ = pin_;
}

// Locks the form before on_ready_ runs. The disabled buttons also serve as a flag: _submit() and
// skip() return at once when theirs is disabled, so the callback can't be started a second time if
// it lets events through.
void PinSetupDialog::_freeze() {
  error_->hide();
  submit_->setEnabled(false);
  submit_->setText(QStringLiteral("Opening…"));
  for (QWidget* w : std::initializer_list<QWidget*>{pin_, confirm_, q_.q1, q_.a1, q_.q2, q_.a2}) w->setEnabled(false);
  if (skip_) skip_->setEnabled(false);
  // Paints at once. A queued update would wait for the event loop, which is held up while
  // on_ready_ works, and the "Opening…" text might not be seen.
  repaint();
}

void PinSetupDialog::_submit() {
  if (!submit_->isEnabled()) return;
  if (!_check_new_pin(pin_, confirm_)) return;
  if (same_question(q_)) {
    _show_error(QStringLiteral("Pick two different security questions."));
    return;
  }
  const auto [ok, message] = ctx_.set_pin(text_of(pin_), q_.q1->currentText().toStdString(), text_of(q_.a1),
                                          q_.q2->currentText().toStdString(), text_of(q_.a2));
  if (!ok) {
    _show_error(qs(message));
    return;
  }
  // Runs only once the PIN is stored, and while this dialog is still open, so the user sees
  // "Opening…" until the callback returns. Without a callback the dialog simply closes.
  if (on_ready_) {
    _freeze();
    on_ready_();
  }
  accept();
}

void PinSetupDialog::skip() {
  log_errors("PinSetupDialog.skip", [&] {
    if (!skip_ || !skip_->isEnabled()) return;
    // Skipping also ends in accept(), so the result code alone can't tell it from a created PIN;
    // the caller has to read this flag. It is set before on_ready_ so the callback can read it
    // too.
    skipped = true;
    if (on_ready_) {
      _freeze();
      on_ready_();
    }
    accept();
  });
}

// ---------------------------------------------------------------- prompt

PinPromptDialog::PinPromptDialog(AppContext& ctx, const QString& screen, QWidget* parent)
    : PinDialogBase(ctx, QStringLiteral("Enter PIN"),
                    screen.isEmpty() ? QStringLiteral("This screen is PIN-protected.")
                                     : QStringLiteral("%1 is PIN-protected.").arg(screen),
                    QStringLiteral("Unlock"), parent) {
  pin_ = pin_field();
  pin_->setObjectName(QStringLiteral("pin"));
  add_field(QStringLiteral("PIN"), pin_);
  submit_on_return(pin_);
  auto* forgot_btn = new QPushButton(QStringLiteral("Forgot PIN?"));
  forgot_btn->setObjectName(QStringLiteral("forgot"));
  forgot_btn->setFlat(true);
  forgot_btn->setCursor(Qt::PointingHandCursor);
  forgot_btn->setAutoDefault(false);
  forgot_btn->setStyleSheet(QStringLiteral("QPushButton#forgot{color:%1;font-size:11.5px;background:transparent;"
                                           "border:none;}")
                                .arg(theme::color("MUTED")));
  body_.layout->addWidget(forgot_btn, 0, Qt::AlignHCenter);
  connect(forgot_btn, &QPushButton::clicked, this, &PinPromptDialog::forgot);
  first_focus_ = pin_;
}

// unlock() gives only yes or no, so the message is the same for every refusal and the entry is
// selected for another try.
void PinPromptDialog::_submit() {
  if (!ctx_.unlock(text_of(pin_))) {
    _show_error(QStringLiteral("Incorrect PIN."), pin_);
    return;
  }
  accept();
}

void PinPromptDialog::forgot() {
  log_errors("PinPromptDialog.forgot", [&] {
    // Runs on top of this prompt. If the reset is cancelled, the prompt stays open and the PIN can
    // still be entered.
    ForgotPinDialog dialog(ctx_, this);
    // The reset unlocks the run too.
    if (dialogs::exec(&dialog) == QDialog::Accepted) accept();
  });
}

// ---------------------------------------------------------------- forgot

ForgotPinDialog::ForgotPinDialog(AppContext& ctx, QWidget* parent)
    : PinDialogBase(ctx, QStringLiteral("Reset PIN"),
                    QStringLiteral("Answer both security questions to set a new PIN. Your old PIN can't be shown — "
                                   "it isn't stored in a readable form."),
                    QStringLiteral("Set new PIN"), parent) {
  // May be absent, in which case the two answer fields get empty captions.
  const auto questions = ctx.security_questions();
  a1_ = answer_field("a1");
  a2_ = answer_field("a2");
  pin_ = pin_field();
  pin_->setObjectName(QStringLiteral("pin"));
  confirm_ = pin_field();
  confirm_->setObjectName(QStringLiteral("confirm"));
  add_field(questions ? qs(questions->first) : QString(), a1_);
  add_field(questions ? qs(questions->second) : QString(), a2_);
  add_field(QStringLiteral("New PIN (%1 digits)").arg(digits_range()), pin_);
  add_field(QStringLiteral("Confirm new PIN"), confirm_);
  for (QLineEdit* e : {a1_, a2_, pin_, confirm_}) submit_on_return(e);
  first_focus_ = a1_;
}

void ForgotPinDialog::_submit() {
  // The new PIN is checked before the answers are sent, so a typing slip there is reported without
  // calling the context.
  if (!_check_new_pin(pin_, confirm_)) return;
  const auto [ok, message] = ctx_.reset_pin_with_answers(text_of(a1_), text_of(a2_), text_of(pin_));
  if (!ok) {
    // Focus returns to the first answer whatever the reason for the refusal.
    _show_error(qs(message), a1_);
    return;
  }
  accept();
}

// ---------------------------------------------------------------- toggle

PinToggleDialog::PinToggleDialog(AppContext& ctx, bool enable, QWidget* parent)
    : PinDialogBase(ctx, enable ? QStringLiteral("Turn PIN on") : QStringLiteral("Turn PIN off"),
                    enable ? QStringLiteral("Item Training, Data Source and Settings will ask for your PIN again.")
                           : QStringLiteral("Every screen will open without asking for a PIN. Your PIN is kept and "
                                            "can be turned back on any time."),
                    enable ? QStringLiteral("Turn on") : QStringLiteral("Turn off"), parent),
      enable_(enable) {
  pin_ = pin_field();
  pin_->setObjectName(QStringLiteral("current"));
  add_field(QStringLiteral("Current PIN"), pin_);
  submit_on_return(pin_);
  first_focus_ = pin_;
}

void PinToggleDialog::_submit() {
  // The current PIN is sent along for both directions, on and off; enable_ was fixed when the
  // dialog was built.
  const auto [ok, message] = ctx_.set_pin_enabled(text_of(pin_), enable_);
  if (!ok) {
    _show_error(qs(message), pin_);
    return;
  }
  // For the caller to read after the dialog closes; it stays empty on cancel.
  done_message = qs(message);
  accept();
}

// ---------------------------------------------------------------- change

ChangePinDialog::ChangePinDialog(AppContext& ctx, QWidget* parent)
    : PinDialogBase(ctx, QStringLiteral("Change PIN"),
                    QStringLiteral("Enter your current PIN, then choose a new PIN, new security questions, or both."),
                    QStringLiteral("Save changes"), parent) {
  current_ = pin_field();
  current_->setObjectName(QStringLiteral("current"));
  pin_ = pin_field();
  pin_->setObjectName(QStringLiteral("pin"));
  confirm_ = pin_field();
  confirm_->setObjectName(QStringLiteral("confirm"));
  add_field(QStringLiteral("Current PIN"), current_);
  add_field(QStringLiteral("New PIN (%1 digits — leave blank to keep your current PIN)").arg(digits_range()), pin_);
  add_field(QStringLiteral("Confirm new PIN"), confirm_);

  also_questions_ = new QCheckBox(QStringLiteral("Also change my security questions"));
  also_questions_->setObjectName(QStringLiteral("alsoQuestions"));
  also_questions_->setToolTip(QStringLiteral("The questions that reset your PIN if you forget it"));
  card_layout_->insertWidget(card_layout_->indexOf(error_), also_questions_);
  group_ = new QWidget;
  group_->setObjectName(QStringLiteral("questionsGroup"));
  auto* g = new QVBoxLayout(group_);
  g->setContentsMargins(0, 0, 0, 0);
  // Matches the card's spacing, so the nested questions line up with the fields above them.
  g->setSpacing(card_layout_->spacing());
  q_ = add_questions(g, 0);
  group_->hide();
  card_layout_->insertWidget(card_layout_->indexOf(error_), group_);
  // Clearing the box only hides the group. What was typed stays and is ignored by _submit(), and
  // comes back if the box is ticked again.
  connect(also_questions_, &QCheckBox::toggled, this, [this](bool on) {
    group_->setVisible(on);
    if (on) q_.q1->setFocus();
    _refit_later();
  });
  for (QLineEdit* e : {current_, pin_, confirm_, q_.a1, q_.a2}) submit_on_return(e);
  first_focus_ = current_;
}

void ChangePinDialog::_submit() {
  // Text in either field counts as wanting a new PIN. If only the confirmation is filled in, the
  // check below rejects it instead of the entry being silently dropped.
  const bool want_pin = !pin_->text().isEmpty() || !confirm_->text().isEmpty();
  const bool want_questions = also_questions_->isChecked();
  if (!want_pin && !want_questions) {
    _show_error(QStringLiteral("Enter a new PIN, or tick “Also change my security questions” — otherwise there's "
                               "nothing to change."));
    return;
  }
  if (want_pin && !_check_new_pin(pin_, confirm_)) return;
  // Stays absent unless the box is ticked, which tells the context to leave the questions as they
  // are.
  std::optional<PinQuestions> questions;
  if (want_questions) {
    if (same_question(q_)) {
      _show_error(QStringLiteral("Pick two different security questions."));
      return;
    }
    questions = PinQuestions{q_.q1->currentText().toStdString(), text_of(q_.a1), q_.q2->currentText().toStdString(),
                             text_of(q_.a2)};
  }
  // An empty string stands for keeping the PIN. With just the box ticked the call carries the
  // current PIN, "" and the questions; with just a new PIN it carries both PINs and no questions.
  const auto [ok, message] = ctx_.change_pin(text_of(current_), want_pin ? text_of(pin_) : std::string(), questions);
  if (!ok) {
    _show_error(qs(message), current_);
    return;
  }
  done_message = qs(message);
  accept();
}

}  // namespace velmo
