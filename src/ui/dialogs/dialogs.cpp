/*
 * Puts message boxes and dialogs on screen unless a hook is installed to answer in their place.
 * The four message functions differ in icon and buttons and meet in show(), while exec() does the
 * same for a finished dialog. The hooks live for the whole process, so one that is set stays in
 * force until it is replaced.
 */
#include "ui/dialogs/dialogs.h"

#include <QDialog>

namespace velmo::dialogs {
namespace {

// A function-local static is built on first use, so a hook can be set even during static start-up.
MessageHook& message_hook() {
  static MessageHook h;
  return h;
}
ExecHook& exec_hook() {
  static ExecHook h;
  return h;
}

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def) {
  // The request carries neither the parent nor the default button, so a hook has to choose its
  // answer itself.
  if (message_hook()) return message_hook()(MessageRequest{icon, title, text, buttons});
  QMessageBox box(icon, title, text, buttons, parent);
  // Messages quote what came from outside (a code read on a part, a file's
  // name, a server's error): never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(def);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// An empty function brings the real boxes back.
void set_message_hook(MessageHook hook) { message_hook() = std::move(hook); }
void set_exec_hook(ExecHook hook) { exec_hook() = std::move(hook); }

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text) {
  return show(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text) {
  return show(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text) {
  return show(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def) {
  return show(parent, QMessageBox::Question, title, text, buttons, def);
}

int exec(QDialog* dialog) {
  // Tested before the hook, which therefore never receives a null dialog.
  if (!dialog) return QDialog::Rejected;
  if (exec_hook()) return exec_hook()(dialog);
  return dialog->exec();
}

}  // namespace velmo::dialogs
