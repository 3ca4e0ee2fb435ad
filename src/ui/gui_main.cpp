#include "ui/gui_main.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QPointer>
#include <QThreadPool>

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
#include "core/store/db.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "ui/application.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/pin_dialog.h"
#include "ui/setup_wizard.h"
#include "ui/single_instance.h"
#include "ui/theme.h"

namespace velmo {
namespace {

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
  std::fprintf(stderr, "[Qt %s] %s\n", level, msg.toLocal8Bit().constData());
  std::fflush(stderr);
}

}  // namespace

void _install_qt_message_filter() { qInstallMessageHandler(qt_message_filter); }

namespace {

// The model warm-up runs on Qt's global pool and uses the context: whichever
// way run_gui ends (a normal close, an early return, a failure), the pool is
// drained before the context is destroyed.
struct DrainThreadPool {
  DrainThreadPool() = default;
  DrainThreadPool(const DrainThreadPool&) = delete;
  DrainThreadPool& operator=(const DrainThreadPool&) = delete;
  ~DrainThreadPool() { QThreadPool::globalInstance()->waitForDone(); }
};

}  // namespace

bool open_windows(AppContext& ctx, std::unique_ptr<MainWindow>& window,
                  const std::function<void(MainWindow*)>& on_built) {
  return log_errors("main.open_windows", [&] {
    auto build_and_show_main = [&] {
      window = std::make_unique<MainWindow>(ctx);
      const bool unlocked = ctx.unlocked || !ctx.pin_enabled();
      window->go(initial_screen_index(ctx.settings, ctx.db(), unlocked));
      window->show();
      if (on_built) on_built(window.get());
    };
    // The dialogs call this just before they close, so the window is up
    // behind them and the screen never goes empty in between.
    auto ensure_window = [&]() -> MainWindow* {
      if (!window) build_and_show_main();
      return window.get();
    };
    const bool first_run = !ctx.settings.setup_wizard_done;

    if (!ctx.has_pin() && !ctx.settings.pin_setup_done) {
      std::function<void()> on_ready;
      if (!first_run) on_ready = [&] { ensure_window(); };
      PinSetupDialog dialog(ctx, nullptr, on_ready, true);
      if (dialogs::exec(&dialog) != QDialog::Accepted) return false;
      ctx.settings.pin_setup_done = true;
      ctx.settings.save();
    }
    if (first_run) {
      SetupWizard wizard(ctx, nullptr, [&] { ensure_window(); });
      dialogs::exec(&wizard);
      // However it closed, it does not come back.
      ctx.settings.setup_wizard_done = true;
      ctx.settings.save();
    }
    ensure_window();
    return true;
  });
}

int run_gui(int argc, char** argv, Settings& settings) {
  return log_errors("main.run_gui", [&] {
    QElapsedTimer started;
    started.start();
    set_app_id();
    _install_qt_message_filter();
    static int qt_argc;  // QApplication keeps a reference to it
    qt_argc = argc;
    Application app(qt_argc, argv);

    SingleInstance* guard = nullptr;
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

    theme::set_theme(theme::resolve(QString::fromStdString(settings.theme)));
    app.setPalette(theme::qpalette());
    app.setStyleSheet(theme::build_qss());

    AppContext ctx(settings, std::make_unique<Database>());
    const DrainThreadPool drain_before_context_goes;  // declared after ctx: runs first
    ctx.show_clear_db = has_arg(argc, argv, "--enable-clear-db");

    std::unique_ptr<MainWindow> window;
    const bool opened = open_windows(ctx, window, [&](MainWindow* w) {
      window_ptr = w;
      debuglog::debug("Main window shown " + std::to_string(started.elapsed()) + " ms after start-up began");
    });
    if (!opened) return 0;  // the PIN set-up was closed: no window at all
    app.exec();
    window.reset();
    return 0;
  });
}

}  // namespace velmo
