#pragma once
// Program-wide log: one file "velmo.log" (rotated every 30 days, 12 old files
// kept) plus a console echo of every message.
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmo::debuglog {

// Opens the file sink (settings folder first, then the temporary folder),
// installs the last-chance handler. Called once, first thing in main.
void init();
// Same, with explicit candidate paths; used by init and by tests.
void init_with_paths(const std::vector<std::string>& candidates);
// Closes the sink (tests re-initialise the facility between cases).
void shutdown();

void env_info(const char* argv0);
// Console echoes go to standard output by default; tools whose standard
// output is a data channel (the CLI's JSON) send them to standard error.
void set_echo_to_stderr(bool on);
// Off: nothing is echoed to the console (the file records are unchanged).
void set_console_echo(bool on);
void set_debug_file_logging(bool enabled);
bool debug_file_logging();

std::string log_file_path();
std::string fallback_log_path();
// Path of the file actually written, empty when running console-only.
std::string active_log_path();

void debug(const std::string& msg);
// Writes at INFO level, debug logging on or off: what the program told the
// user no about, in the words the user was given.
void info(const std::string& msg);
// Writes at ERROR level; inside a catch block the handled failure's trace is appended.
void error(const std::string& msg = "");
void critical(const std::string& msg);

// Text describing a failure: its kind, its text and where it was first seen.
std::string describe_exception(const std::exception_ptr& e);
// The CRITICAL "UNCAUGHT: " record for a failure that reached the top.
void log_uncaught(const std::exception_ptr& e);

// Test hooks: the clock used for record times and rotation.
using Clock = std::chrono::system_clock;
void set_clock_for_testing(std::function<Clock::time_point()> now);

// Base of the failures that are the program refusing something the user
// asked for (a capture that repeats a saved one, ...) rather than faults:
// log_errors writes such a failure at INFO level with its own text only,
// without a trace or the names of the code it passed.
class Refusal {
 public:
  virtual ~Refusal() = default;
};

namespace detail {
// Returns true when this failure was not logged yet, and marks it with the
// operation it escaped from.
bool mark_logged(const std::exception_ptr& e, const char* qualified_name);
}  // namespace detail

// Runs op; a failure escaping it is written to the log once (by the innermost
// wrapper it passes) as "in {qualified_name}" with its trace, then rethrown
// unchanged. Use at public entry points only.
template <typename F>
decltype(auto) log_errors(const char* qualified_name, F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (const Refusal& refusal) {
    if (detail::mark_logged(std::current_exception(), qualified_name))
      if (const auto* e = dynamic_cast<const std::exception*>(&refusal)) info(std::string("Refused: ") + e->what());
    throw;
  } catch (...) {
    auto e = std::current_exception();
    if (detail::mark_logged(e, qualified_name)) {
      error(std::string("in ") + qualified_name);
    }
    throw;
  }
}

}  // namespace velmo::debuglog

namespace velmo {
using debuglog::log_errors;
}
