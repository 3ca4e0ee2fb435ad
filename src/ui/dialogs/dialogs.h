#pragma once
// Every modal message box and dialog of the interface is run through here, so
// that GUI tests can answer them through a hook instead of blocking on exec().
#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace velmo::dialogs {

struct MessageRequest {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
};

// When set, message boxes are not shown: the hook answers them.
using MessageHook = std::function<QMessageBox::StandardButton(const MessageRequest&)>;
void set_message_hook(MessageHook hook);
// When set, exec() hands the dialog (already built) to the hook, which may
// fill its fields and returns the result code instead of running it.
using ExecHook = std::function<int(QDialog*)>;
void set_exec_hook(ExecHook hook);

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton default_button = QMessageBox::No);
int exec(QDialog* dialog);

}  // namespace velmo::dialogs
