#pragma once
// The windowed half of start-up: runs after the headless prelude (log,
// settings, --selftest) has decided the interface is wanted.
#include <functional>
#include <memory>

#include "core/util/settings.h"

namespace velmo {

class AppContext;
class MainWindow;

// Application id, Qt message filter, single-instance guard, icon, theme, the
// context, the one-time steps and the main window; then the event loop.
// Returns the process exit status (0 on every windowed path).
int run_gui(int argc, char** argv, Settings& settings);

// The one-time steps in their order — PIN set-up (no PIN yet and never
// offered), the first-run wizard (a fresh installation) — then the main
// window, built into `window` and shown; `on_built` runs right after it is
// shown. False when the PIN set-up was closed without creating or skipping:
// the program then ends without a window.
bool open_windows(AppContext& ctx, std::unique_ptr<MainWindow>& window,
                  const std::function<void(MainWindow*)>& on_built = {});

// Writes Qt's messages to standard error as "[Qt {level}] {message}",
// dropping the zero-size paint warning of custom-painted widgets.
void _install_qt_message_filter();

}  // namespace velmo
