#pragma once
// The windowed half of start-up: runs after the headless prelude (log,
// settings, --selftest) has decided the interface is wanted.
#include "core/util/settings.h"

namespace velmo {

// Application id, Qt message filter, single-instance guard, icon, theme, the
// context, the one-time steps and the main window; then the event loop.
// Returns the process exit status (0 on every windowed path).
int run_gui(int argc, char** argv, Settings& settings);

// Writes Qt's messages to standard error as "[Qt {level}] {message}",
// dropping the zero-size paint warning of custom-painted widgets.
void _install_qt_message_filter();

}  // namespace velmo
