#include "ui/shell/application.h"

#include <exception>

#include "core/util/log.h"

namespace velmo {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Caught by the innermost notify it leaves, so one record per failure even
    // when a slot runs a nested event loop (a modal dialog).
    debuglog::log_uncaught(std::current_exception());
    return false;
  }
}

}  // namespace velmo
