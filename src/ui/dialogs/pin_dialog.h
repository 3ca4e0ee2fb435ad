#pragma once
// What the user sees of the PIN: creating it (with two security questions),
// unlocking, resetting it through the answers, switching the gate on or off
// and changing it. Every check goes through the context, which compares in
// constant time and folds the answers; these dialogs only collect the input
// and never log or echo a PIN or an answer.
#include <QDialog>
#include <QString>

#include <functional>

#include "ui/widgets/theme.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace velmo {

class AppContext;

// A masked entry that takes digits only, at most PIN_MAX_LEN of them.
QLineEdit* pin_field(const QString& placeholder = QStringLiteral("••••"));

// The frame every PIN dialog shares: title and subtitle over a card of
// captioned fields, an inline error line and the submit button.
class PinDialogBase : public QDialog {
  Q_OBJECT
 public:
  PinDialogBase(AppContext& ctx, const QString& title, const QString& subtitle, const QString& submit,
                QWidget* parent = nullptr);

  QLabel* error_label() const { return error_; }
  QPushButton* submit_button() const { return submit_; }

 public slots:
  void submit();

 protected:
  virtual void _submit() = 0;
  // Inserts a captioned field above the error line; returns the caption.
  QLabel* add_field(const QString& caption, QWidget* field);
  void submit_on_return(QLineEdit* field);
  void _show_error(const QString& text, QLineEdit* field = nullptr);
  // Length and confirmation of a new PIN; false (with the error shown) when
  // either is wrong.
  bool _check_new_pin(QLineEdit* pin, QLineEdit* confirm);
  // Re-fits the dialog once the interface has processed a change of content.
  void _refit_later();
  void showEvent(QShowEvent* event) override;

  AppContext& ctx_;
  theme::ScrollBody body_;
  QVBoxLayout* card_layout_ = nullptr;
  QLabel* page_sub_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* submit_ = nullptr;
  QWidget* first_focus_ = nullptr;
  bool fitted_ = false;
};

// Two questions, different from each other, each with its answer field.
struct QuestionFields {
  QComboBox* q1;
  QLineEdit* a1;
  QComboBox* q2;
  QLineEdit* a2;
};

class PinSetupDialog : public PinDialogBase {
  Q_OBJECT
 public:
  PinSetupDialog(AppContext& ctx, QWidget* parent = nullptr, std::function<void()> on_ready = {},
                 bool allow_skip = false);
  bool skipped = false;

 public slots:
  void skip();

 protected:
  void _submit() override;

 private:
  void _freeze();
  std::function<void()> on_ready_;
  QLineEdit* pin_;
  QLineEdit* confirm_;
  QuestionFields q_;
  QPushButton* skip_ = nullptr;
};

class PinPromptDialog : public PinDialogBase {
  Q_OBJECT
 public:
  PinPromptDialog(AppContext& ctx, const QString& screen = QString(), QWidget* parent = nullptr);

 public slots:
  void forgot();

 protected:
  void _submit() override;

 private:
  QLineEdit* pin_;
};

class ForgotPinDialog : public PinDialogBase {
  Q_OBJECT
 public:
  explicit ForgotPinDialog(AppContext& ctx, QWidget* parent = nullptr);

 protected:
  void _submit() override;

 private:
  QLineEdit* a1_;
  QLineEdit* a2_;
  QLineEdit* pin_;
  QLineEdit* confirm_;
};

class PinToggleDialog : public PinDialogBase {
  Q_OBJECT
 public:
  PinToggleDialog(AppContext& ctx, bool enable, QWidget* parent = nullptr);
  QString done_message;

 protected:
  void _submit() override;

 private:
  bool enable_;
  QLineEdit* pin_;
};

class ChangePinDialog : public PinDialogBase {
  Q_OBJECT
 public:
  explicit ChangePinDialog(AppContext& ctx, QWidget* parent = nullptr);
  QString done_message;

 protected:
  void _submit() override;

 private:
  QLineEdit* current_;
  QLineEdit* pin_;
  QLineEdit* confirm_;
  QCheckBox* also_questions_;
  QWidget* group_;
  QuestionFields q_;
};

}  // namespace velmo
