/*
 * Carries the windowed program from the command line to its exit status. run_gui prepares the
 * application object, the one-copy guard and the theme, then hands two empty pointers down:
 * open_context_and_windows fills the context, and open_windows runs the one-time dialogs and fills
 * the window. START_WINDOW_UP coming back means the event loop may start, while 0 or 1 is already
 * the exit status. The window works on the context by reference, so wherever both end, the window
 * has to go first.
 */
#include "ui/shell/gui_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>

#include <cstdio>
#include <cstring>
#include <memory>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shobjidl.h>
#endif

#include "core/context/app_context.h"
#include "core/platform/autotype.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "ui/shell/application.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/main_window.h"
#include "ui/dialogs/pin_dialog.h"
#include "ui/shell/setup_wizard.h"
#include "ui/shell/single_instance.h"
#include "ui/widgets/theme.h"

namespace velmo {
namespace {

// Compares whole arguments, so a flag with something attached to it does not match. Counting
// starts at 1 because argv[0] is the program itself.
bool has_arg(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

// Taskbar identity on Windows, so the windows group under our own icon.
void set_app_id() {
#ifdef _WIN32
  SetCurrentProcessExplicitAppUserModelID(L"com.velmo.identa");  // failures are ignored
#endif
}

void qt_message_filter(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (msg.contains(QLatin1String("Paint device returned engine == 0"))) return;
  const char* level = "msg";
  switch (type) {
    case QtDebugMsg:
      level = "debug";
      break;
    case QtInfoMsg:
      level = "info";
      break;
    case QtWarningMsg:
      level = "warning";
      break;
    case QtCriticalMsg:
      level = "critical";
      break;
    case QtFatalMsg:
      level = "fatal";
      break;
  }
  // The converted text is a temporary that lives until the end of this statement, long enough for
  // fprintf to read it.
  std::fprintf(stderr, "[Qt %s] %s\n", level, msg.toLocal8Bit().constData());
  // Flushed at once because Qt ends the program after a fatal message, and buffered text would be
  // lost with it.
  std::fflush(stderr);
}

}  // namespace

void _install_qt_message_filter() { qInstallMessageHandler(qt_message_filter); }

bool open_windows(AppContext& ctx, std::unique_ptr<MainWindow>& window,
                  const std::function<void(MainWindow*)>& on_built) {
  return log_errors("main.open_windows", [&] {
    auto build_and_show_main = [&] {
      window = std::make_unique<MainWindow>(ctx);
      // With the PIN switched off nothing is gated, so that counts as unlocked when the first
      // screen is chosen.
      const bool unlocked = ctx.unlocked || !ctx.pin_enabled();
      window->go(initial_screen_index(ctx, unlocked));
      window->show();
      if (on_built) on_built(window.get());
    };
    // The dialogs call this just before they close, so the window is up
    // behind them and the screen never goes empty in between.
    auto ensure_window = [&]() -> MainWindow* {
      // Builds at most once: a dialog's hook and the final call below can both come here, and the
      // second one finds the window already made.
      if (!window) build_and_show_main();
      return window.get();
    };
    // Read before the dialogs run, because it decides both who gets the window hook and whether
    // the wizard follows the PIN step.
    const bool first_run = !ctx.settings.setup_wizard_done;

    if (!ctx.has_pin() && !ctx.settings.pin_setup_done) {
      std::function<void()> on_ready;
      // On a first run the wizard still comes after this dialog, so the hook is left empty here
      // and the wizard brings the window up instead.
      if (!first_run) on_ready = [&] { ensure_window(); };
      PinSetupDialog dialog(ctx, nullptr, on_ready, true);
      // Leaving here keeps pin_setup_done unset, so the next start offers the step again as long
      // as there is no PIN.
      if (dialogs::exec(&dialog) != QDialog::Accepted) return false;
      ctx.settings.pin_setup_done = true;
      ctx.settings.save();
    }
    if (first_run) {
      SetupWizard wizard(ctx, nullptr, [&] { ensure_window(); });
      dialogs::exec(&wizard);
      // Quitting returns before the flag below is set, so the wizard appears again at the next
      // start.
      if (wizard.quit_requested()) return false;
      // However it closed, it does not come back.
      ctx.settings.setup_wizard_done = true;
      ctx.settings.save();
    }
    // Covers a start that needed neither dialog, and a dialog that closed without calling its
    // hook.
    ensure_window();
    return true;
  });
}

namespace {

// A start that cannot reach its catalog ends here, in words the person at the
// counter can pass on: which folder, and what went wrong.
int report_start_failure(const std::string& db_path, const std::exception& e) {
  // Decides which advice the message ends with: wait for the other program, or check the folder
  // and its file.
  const bool busy = AppContext::catalog_busy(e);
  const QString folder = QDir::toNativeSeparators(QFileInfo(QString::fromStdString(db_path)).absolutePath());
  QString text = QStringLiteral("Velmo Identa could not open its catalog and has to close.\n\nData folder: %1\nCause: %2")
                     .arg(folder, QString::fromStdString(e.what()));
  if (busy)
    text += QStringLiteral(
        "\n\nAnother program kept the catalog locked (another copy of Velmo Identa, or velmoidenta-cli on the same "
        "folder). Let it finish, then start Velmo Identa again.");
  else
    text += QStringLiteral("\n\nCheck that the folder exists, can be written, and that the file in it is not damaged "
                           "(a backup can be restored into it).");
  // Logged before the box opens, since the box holds this function until somebody closes it.
  debuglog::critical("Start-up failed: the catalog in " + folder.toStdString() + " could not be opened" +
                     (busy ? " (locked by another program)" : "") + ": " + e.what());
  dialogs::critical(nullptr, QStringLiteral("Velmo Identa cannot start"), text);
  return 1;
}

}  // namespace

int open_context_and_windows(Settings& settings, const std::string& db_path, bool show_clear_db,
                             std::unique_ptr<AppContext>& ctx, std::unique_ptr<MainWindow>& window,
                             const std::function<void(MainWindow*)>& on_built) {
  // Settled outside the try block, so a failure message names the same path that was tried.
  const std::string path = db_path.empty() ? paths::db_path() : db_path;
  try {
    // The database waits out a lock held by another process (its busy
    // timeout) before it gives up, at the open and in the start-up sync.
    ctx = AppContext::open(settings, path);
    // Has to be set before open_windows, which builds the screens from this context.
    ctx->show_clear_db = show_clear_db;
    return open_windows(*ctx, window, on_built) ? START_WINDOW_UP : 0;
  } catch (const std::exception& e) {
    // The window holds a reference to the context, so it is destroyed first. Both are gone before
    // the message box runs its own event loop.
    window.reset();
    ctx.reset();
    return report_start_failure(path, e);
  }
}

int run_gui(int argc, char** argv, Settings& settings) {
  return log_errors("main.run_gui", [&] {
    QElapsedTimer started;
    started.start();
    // Windows wants the identity set before the process shows its first window, so this comes
    // ahead of everything visible.
    set_app_id();
    // Installed before the application object exists, so messages from its construction pass
    // through the filter too.
    _install_qt_message_filter();
    static int qt_argc;  // QApplication keeps a reference to it
    qt_argc = argc;
    Application app(qt_argc, argv);

    SingleInstance* guard = nullptr;
    // Turns null by itself when the window is destroyed. It is also null until on_built runs, so a
    // second launch during the PIN set-up or the wizard passes null to activate_ui.
    QPointer<MainWindow> window_ptr;
    if (!has_arg(argc, argv, "--allow-multiple")) {
      guard = new SingleInstance(QString(), &app);
      if (!guard->acquire()) {
        if (!guard->notified)
          dialogs::information(nullptr, QStringLiteral("Velmo Identa"),
                               QStringLiteral("Velmo Identa is already running."));
        return 0;
      }
      QObject::connect(guard, &SingleInstance::activated, &app, [&window_ptr] {
        debuglog::debug("Another launch asked this window to come to the front.");
        activate_ui(window_ptr.data());
      });
    }

    app.setWindowIcon(QIcon(QString::fromStdString(paths::app_icon_path())));
    autotype::set_window_system(QGuiApplication::platformName().toStdString());

    // The theme is chosen first because the palette and style sheet calls below take no theme
    // argument of their own.
    theme::set_theme(theme::resolve(QString::fromStdString(settings.theme)));
    app.setPalette(theme::qpalette());
    app.setStyleSheet(theme::build_qss());

    // Declared after the application object, and the window after the context, so every return
    // destroys the window, then the context, then the application. Widgets must not outlive
    // QApplication.
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<MainWindow> window;
    const int opened = open_context_and_windows(
        settings, std::string(), has_arg(argc, argv, "--enable-clear-db"), ctx, window, [&](MainWindow* w) {
          window_ptr = w;
          debuglog::debug("Main window shown " + std::to_string(started.elapsed()) + " ms after start-up began");
        });
    // The PIN set-up closed without a window (0), or the catalog could not
    // be opened (1, already reported).
    if (opened != START_WINDOW_UP) return opened;
    app.exec();
    window.reset();
    return 0;
  });
}

}  // namespace velmo
