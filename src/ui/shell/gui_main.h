#pragma once
// The windowed half of start-up: runs after the headless prelude (log,
// settings, --selftest) has decided the interface is wanted.
#include <functional>
#include <memory>
#include <string>

#include "core/util/settings.h"

namespace velmo {

class AppContext;
class MainWindow;

// Application id, Qt message filter, single-instance guard, icon, theme, the
// context, the one-time steps and the main window; then the event loop.
// Returns the process exit status (0 on every windowed path; 1 when the
// catalog could not be opened).
int run_gui(int argc, char** argv, Settings& settings);

// The one-time steps in their order — PIN set-up (no PIN yet and never
// offered), the first-run wizard (a fresh installation) — then the main
// window, built into `window` and shown; `on_built` runs right after it is
// shown. False when the PIN set-up was closed without creating or skipping:
// the program then ends without a window.
bool open_windows(AppContext& ctx, std::unique_ptr<MainWindow>& window,
                  const std::function<void(MainWindow*)>& on_built = {});

// The context on the catalog at `db_path` (empty: the data folder's), then
// open_windows. START_WINDOW_UP when the main window is up; 0 when the PIN
// set-up was closed without one; 1 when the catalog could not be opened or
// stayed locked by another program past the wait — then a message box names
// the data folder and the cause, the log has it, and `ctx` stays empty.
inline constexpr int START_WINDOW_UP = -1;
int open_context_and_windows(Settings& settings, const std::string& db_path, bool show_clear_db,
                             std::unique_ptr<AppContext>& ctx, std::unique_ptr<MainWindow>& window,
                             const std::function<void(MainWindow*)>& on_built = {});

// Writes Qt's messages to standard error as "[Qt {level}] {message}",
// dropping the zero-size paint warning of custom-painted widgets.
void _install_qt_message_filter();

}  // namespace velmo
