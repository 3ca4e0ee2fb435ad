#include <cstring>
#include <iostream>

#include "app/selftest.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/vision/embedder.h"
#if defined(VELMO_HAVE_UI) && defined(VELMO_UI_HAS_CONTEXT)
#include "ui/gui_main.h"
#endif

namespace velmo {

int main_impl(int argc, char** argv) {
  return log_errors("main", [&] {
    debuglog::init();
    debuglog::env_info(argc > 0 ? argv[0] : nullptr);
    Settings settings = Settings::load();
    debuglog::set_debug_file_logging(settings.debug_log);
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
