#include <cstring>
#include <iostream>

#include "app/cli/cli.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/vision/embedder.h"

int main(int argc, char** argv) {
  // Before anything can start the runtime or a second thread.
  velmo::disable_runtime_telemetry();
  velmo::debuglog::set_echo_to_stderr(true);  // standard output carries the results
  // Until the command line is read, the console shows log lines only when
  // asked for (run() decides again once the settings are known).
  bool verbose = false;
  for (int i = 1; i < argc; ++i) verbose = verbose || !std::strcmp(argv[i], "--verbose") || !std::strcmp(argv[i], "-v");
  velmo::debuglog::set_console_echo(verbose || velmo::debuglog::debug_file_logging());
  velmo::debuglog::init();
  try {
    velmo::Settings s = velmo::Settings::load();
    velmo::debuglog::set_debug_file_logging(s.debug_log);
    return velmo::cli::run(argc, argv, std::cout, std::cerr);
  } catch (...) {
    velmo::debuglog::set_console_echo(true);  // a failure that reached the top is always shown
    velmo::debuglog::log_uncaught(std::current_exception());
    return 1;
  }
}
