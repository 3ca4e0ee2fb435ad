#include <iostream>

#include "app/cli/cli.h"
#include "core/util/log.h"
#include "core/util/settings.h"

int main(int argc, char** argv) {
  velmo::debuglog::set_echo_to_stderr(true);  // standard output carries the results
  velmo::debuglog::init();
  try {
    velmo::Settings s = velmo::Settings::load();
    velmo::debuglog::set_debug_file_logging(s.debug_log);
    return velmo::cli::run(argc, argv, std::cout, std::cerr);
  } catch (...) {
    velmo::debuglog::log_uncaught(std::current_exception());
    return 1;
  }
}
