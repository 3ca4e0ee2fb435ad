/*
 * Starts the desktop program. The arguments are vetted before the log or the settings are touched;
 * then the log is opened, the settings are loaded, and control goes to the self-test, to the
 * window interface or, in a build without one, to a short notice. The result of that step becomes
 * the exit code, and an exception that reaches the top is logged and gives 1.
 */
#include <cstring>
#include <iostream>
#include <string>

#include "app/selftest.h"
#include "app/version.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/vision/embedder.h"
#if defined(VELMO_HAVE_UI) && defined(VELMO_UI_HAS_CONTEXT)
#include "ui/shell/gui_main.h"
#endif

namespace velmo {

namespace {

// The option tests and the short usage line in check_arguments repeat these options, so a new one
// has to be added in all three places.
constexpr const char* HELP =
    "usage: velmoidenta [--allow-multiple] [--enable-clear-db]\n"
    "       velmoidenta --selftest | --version | --help\n"
    "\n"
    "Velmo Identa identifies spare parts by sight: lay a part on the tray under the camera.\n"
    "\n"
    "options:\n"
    "  --selftest          check the embedding model headlessly and exit (0 pass, 1 fail)\n"
    "  --allow-multiple    start even when another copy is already running\n"
    "  --enable-clear-db   offer the database-clearing action on the Data Source screen\n"
    "  --version           print the version and exit\n"
    "  --help              print this help and exit\n"
    "\n"
    "VELMOIDENTA_DATA_DIR keeps settings and data in one folder; VELMOIDENTA_CAMERA replaces the\n"
    "camera by a video file, an image-sequence pattern (frame_%04d.png) or a stream URL.\n"
    "The headless companion is velmoidenta-cli (velmoidenta-cli --help).\n";

// Options of the window toolkit itself (-platform offscreen, --style ...).
bool toolkit_option(const std::string& name, bool& takes_value) {
  // Names stand without dashes because check_arguments strips them before the lookup.
  static const char* with_value[] = {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
                                     "qwindowtitle", "qwindowicon", "style", "stylesheet", "session", "display",
                                     "geometry", "title", "name", "qmljsdebugger"};
  static const char* flags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "qwindowalwaysontop"};
  for (const char* f : with_value)
    if (name == f) return takes_value = true;
  // The assignment yields false, so it is negated: a match returns true while takes_value becomes
  // false.
  for (const char* f : flags)
    if (name == f) return !(takes_value = false);
  return false;
}

// 0 to go on; otherwise the process ends with (code - 1) after --help,
// --version or a refused option.
int check_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << HELP;
      return 1;
    }
    if (a == "--version") {
      std::cout << "velmoidenta " << version_text() << "\n";
      return 1;
    }
    if (a == "--selftest" || a == "--allow-multiple" || a == "--enable-clear-db") continue;
    if (a.size() > 1 && a[0] == '-') {
      // The rfind at position 0 is a prefix test, so two dashes or one are removed; with the cut
      // at '=', both "--style=x" and "-style" become "style".
      std::string name = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
      name = name.substr(0, name.find('='));
      bool takes_value = false;
      if (toolkit_option(name, takes_value)) {
        // Steps over a value given as its own argument, so "offscreen" after "-platform" is not
        // refused as unknown. With "-platform=offscreen" nothing is skipped, and when the option
        // comes last the loop simply ends.
        if (takes_value && a.find('=') == std::string::npos) ++i;
        continue;
      }
    }
    // Plain words and a lone "-" end here as well. The first argument that decides wins, so a
    // --help after an unknown option is not reached.
    std::cerr << "velmoidenta: unknown option " << a << "\n"
              << "usage: velmoidenta [--allow-multiple] [--enable-clear-db] | --selftest | --version | --help\n";
    // Becomes exit code 2, which keeps a refused option apart from the 1 of a failure.
    return 3;
  }
  return 0;
}

}  // namespace

int main_impl(int argc, char** argv) {
  // Before the log and the settings: --help and a mistyped option never
  // open a window or touch the data folder.
  if (int code = check_arguments(argc, argv)) return code - 1;
  return log_errors("main", [&] {
    debuglog::init();
    debuglog::env_info(argc > 0 ? argv[0] : nullptr);
    Settings settings = Settings::load();
    debuglog::set_debug_file_logging(settings.debug_log);
    // Returns before the window code is reached, so the check works in builds with and without the
    // interface.
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--selftest") == 0) return _selftest(std::cout);
#if defined(VELMO_HAVE_UI) && defined(VELMO_UI_HAS_CONTEXT)
    return run_gui(argc, argv, settings);
#else
    std::cout << "Velmo Identa: the desktop interface is not part of this build; use --selftest or velmoidenta-cli."
              << std::endl;
    return 0;
#endif
  });
}

}  // namespace velmo

int main(int argc, char** argv) {
  // Before anything can start the runtime or a second thread.
  velmo::disable_runtime_telemetry();
  try {
    return velmo::main_impl(argc, argv);
  } catch (...) {
    velmo::debuglog::log_uncaught(std::current_exception());
    return 1;
  }
}
