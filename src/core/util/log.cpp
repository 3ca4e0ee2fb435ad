/*
 * Writes timestamped records to a log file and echoes messages to the console, neither depending
 * on the other: with no file open, messages can still reach the console. One State object holds
 * the file, the settings and the recently seen failures. init_with_paths takes the first candidate
 * path that opens; after that each record goes through write_record, which rotates a file that is
 * due before writing to it. Failure text comes from describe_exception, which also looks up where
 * mark_logged first saw the failure.
 */
#include "core/util/log.h"

// The C++ ABI's demangler exists with GCC and Clang (MinGW included), not with MSVC,
// whose type names are readable already.
#if defined(__GNUG__)
#include <cxxabi.h>
#define VELMO_HAVE_CXXABI 1
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>

#include "core/util/fileio.h"
#include "core/util/paths.h"
#include "core/util/timefmt.h"

namespace fs = std::filesystem;

namespace velmo::debuglog {
namespace {

constexpr auto ROTATE_PERIOD = std::chrono::hours(24 * 30);
constexpr int BACKUP_COUNT = 12;

// The mutex guards file, path, rollover_at and logged. It is not recursive, so code holding it
// must not call write_record, describe_exception or active_log_path, which lock it themselves.
struct State {
  std::mutex mu;
  bool have_env_override = false;
  bool debug_log = false;
  std::ofstream file;
  std::string path;
  Clock::time_point rollover_at{};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  FILE* echo_stream = stdout;
  bool echo_on = true;
  // Failure last written by log_errors on this process; holding the pointer
  // keeps the object alive so its identity cannot be reused.
  std::vector<std::pair<std::exception_ptr, std::string>> logged;
};

// The object is allocated once and not deleted, so logging still works while other static objects
// are being destroyed. The environment is read on the first call only.
State& state() {
  static State* s = [] {
    auto* st = new State();
    const char* env = std::getenv("VELMOIDENTA_DEBUG_LOG");
    st->have_env_override = env != nullptr;
    st->debug_log = env != nullptr && std::string(env) == "1";
    return st;
  }();
  return *s;
}

std::string record_time(Clock::time_point tp) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before the epoch: -250 becomes 750, which keeps the field
  // at three digits without a sign.
  if (ms < 0) ms += 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ",%03d", static_cast<int>(ms));
  return format_local_time(tp, "%Y-%m-%d %H:%M:%S") + buf;
}

// The file clock may count from another epoch than the system clock, so the file's age is carried
// over instead: a file written two hours ago gives now minus two hours. Throws when the time
// cannot be read.
Clock::time_point file_mtime(const fs::path& p) {
  auto ft = fs::last_write_time(p);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(ft - fs::file_time_type::clock::now());
}

void echo(const char* prefix, const std::string& msg) {
  try {
    std::string line = std::string("*** ") + prefix + "-" + format_local_time(state().now(), "%Y-%m-%d %H:%M:%S") +
                       ": " + msg + "\n";
    if (!state().echo_on) return;
    FILE* out = state().echo_stream;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  } catch (...) {
    // An echo that cannot be shown is dropped; the file write is what counts.
  }
}

// Deletes the oldest rotated files so that at most BACKUP_COUNT remain.
void prune_rotated(const fs::path& base) {
  std::error_code ec;
  // The whole name must match, so the active velmo.log, which has no date, is not a candidate for
  // deletion.
  const std::regex pat(R"(^velmo\.log\.(\d{4}-\d{2}-\d{2})$)");
  std::vector<std::pair<std::string, fs::path>> found;
  for (auto& entry : fs::directory_iterator(base.parent_path(), ec)) {
    std::string name = fileio::utf8_of(entry.path().filename());
    std::smatch m;
    if (std::regex_match(name, m, pat)) found.emplace_back(m[1].str(), entry.path());
  }
  if (static_cast<int>(found.size()) <= BACKUP_COUNT) return;
  // Dates written year first sort as text in order of time, so the oldest files come first.
  std::sort(found.begin(), found.end());
  // With 14 files found, indexes 0 and 1 are removed and 12 remain.
  for (size_t i = 0; i + BACKUP_COUNT < found.size(); ++i) fs::remove(found[i].second, ec);
}

// The caller must hold the mutex. The file may be closed on return if reopening failed.
void rotate_if_due(State& s) {
  if (!s.file.is_open()) return;
  auto now = s.now();
  if (now < s.rollover_at) return;
  // Closed before the rename, because Windows does not normally let an open file be renamed.
  s.file.close();
  const fs::path p = fileio::path_of(s.path);
  // Named after the local date on which the period that just ended began.
  std::string stamp = format_local_time(s.rollover_at - ROTATE_PERIOD, "%Y-%m-%d");
  fs::path rotated = p.parent_path() / ("velmo.log." + stamp);
  std::error_code ec;
  fs::remove(rotated, ec);
  fs::rename(p, rotated, ec);
  prune_rotated(p);
  // Append mode matters if the rename failed: the old file is then continued rather than emptied.
  s.file.open(p, std::ios::app | std::ios::binary);
  // The new period counts from now, not from the missed deadline. If rotation was due on day 30
  // and the next record comes on day 45, the next one is due on day 75.
  s.rollover_at = now + ROTATE_PERIOD;
}

void write_record(const char* level, const std::string& msg) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.file.is_open()) return;
  rotate_if_due(s);
  // Checked again because rotation closes the file and may fail to reopen it.
  if (!s.file.is_open()) return;
  std::string rec = record_time(s.now()) + " - " + level + " - " + msg + "\n";
  s.file.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  s.file.flush();
}

std::string demangle(const char* name) {
#ifdef VELMO_HAVE_CXXABI
  int status = 0;
  // The demangler allocates its result with malloc, hence the free below; on failure the raw name
  // is used.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
#else
  return name;
#endif
}

void terminate_handler() {
  // During termination the uncaught failure counts as the current one. There is none when
  // terminate was called for another reason, such as destroying a joinable thread.
  if (auto e = std::current_exception()) log_uncaught(e);
  else critical("UNCAUGHT: terminate called without an active failure");
  std::abort();
}

}  // namespace

void init_with_paths(const std::vector<std::string>& candidates) {
  State& s = state();
  {
    // This lock ends with the block, since the loop below locks the same mutex again.
    std::lock_guard lock(s.mu);
    if (s.file.is_open()) s.file.close();
    s.path.clear();
  }
  for (const auto& path : candidates) {
    if (path.empty()) continue;
    try {
      const fs::path p = fileio::path_of(path);
      fs::create_directories(p.parent_path());
      // Must come before the opening, which creates a missing file and would make every file look
      // old.
      bool existed = fs::exists(p);
      std::ofstream f(p, std::ios::app | std::ios::binary);
      if (!f.is_open()) throw std::runtime_error("cannot open " + path + " for appending");
      std::lock_guard lock(s.mu);
      s.file = std::move(f);
      s.path = path;
      // An existing file is due 30 days after its last write: one last written 10 days ago rotates
      // in 20.
      s.rollover_at = (existed ? file_mtime(p) : s.now()) + ROTATE_PERIOD;
      break;
    } catch (const std::exception& exc) {
      echo("Error", "cannot write log file " + path + ": " + exc.what());
    }
  }
  std::set_terminate(terminate_handler);
}

void init() {
  std::string primary;
  try {
    primary = log_file_path();
  } catch (...) {
  }
  init_with_paths({primary, fallback_log_path()});
}

// Settings, clock, marked failures and the terminate handler stay as they are; only the file and
// its path are reset.
void shutdown() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file.is_open()) s.file.close();
  s.path.clear();
}

std::string log_file_path() {
  try {
    return fileio::utf8_of(fileio::path_of(paths::config_dir()) / "velmo.log");
  } catch (...) {
    return "";
  }
}

std::string fallback_log_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) return "";
  return fileio::utf8_of(tmp / "VelmoIdenta" / "velmo.log");
}

std::string active_log_path() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.path;
}

// These lines go straight to echo, so they do not appear in the log file.
void env_info(const char* argv0) {
  echo("Debug", std::string("executable: ") + (argv0 ? argv0 : "?"));
  echo("Debug", "prefix: " + paths::executable_dir());
  echo("Debug", "virtual environment: no");
#ifdef VELMO_PACKAGED
  echo("Debug", "packaged executable: yes");
#else
  echo("Debug", "packaged executable: no");
#endif
#ifdef _WIN32
  echo("Debug", "system: Windows");
#elif defined(__APPLE__)
  echo("Debug", "system: macOS");
#else
  echo("Debug", "system: Linux");
#endif
  echo("Debug", "runtime: C++ " + std::to_string(__cplusplus));
  echo("Debug", "log file: " + active_log_path());
}

void set_echo_to_stderr(bool on) { state().echo_stream = on ? stderr : stdout; }
void set_console_echo(bool on) { state().echo_on = on; }

void set_debug_file_logging(bool enabled) {
  State& s = state();
  // A set environment variable wins whatever its value: "0" keeps debug records out of the file
  // even if the caller enables them.
  if (s.have_env_override) return;
  s.debug_log = enabled;
}

bool debug_file_logging() { return state().debug_log; }

void debug(const std::string& msg) {
  // The setting governs the file record only; the echo below does not depend on it.
  if (state().debug_log) write_record("DEBUG", msg);
  echo("Debug", msg);
}

void info(const std::string& msg) {
  write_record("INFO", msg);
  echo("Info", msg);
}

void error(const std::string& msg) {
  std::string text = msg;
  // Outside a catch block there is no current failure and nothing is appended. The description is
  // built before write_record, as both lock the mutex.
  if (auto e = std::current_exception()) text += "\n" + describe_exception(e);
  // Trim surrounding white space.
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  if (text.empty()) text = "(no message)";
  write_record("ERROR", text);
  echo("Error", text);
}

void critical(const std::string& msg) {
  write_record("CRITICAL", msg);
  echo("Error", msg);
}

// The pointer must not be null, because rethrowing is how the type and text are reached.
std::string describe_exception(const std::exception_ptr& e) {
  std::string kind = "unknown failure", text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    kind = demangle(typeid(ex).name());
    text = ex.what();
  } catch (...) {
#ifdef VELMO_HAVE_CXXABI
    // Names a thrown type not derived from std::exception, for example "int".
    if (auto* t = abi::__cxa_current_exception_type()) kind = demangle(t->name());
#endif
  }
  std::string origin;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    for (const auto& [ptr, name] : s.logged)
      if (ptr == e) origin = name;
  }
  std::string out = "Failure (most recent operation last):\n";
  if (!origin.empty()) out += "  in " + origin + "\n";
  out += kind + ": " + text;
  return out;
}

void log_uncaught(const std::exception_ptr& e) { critical("UNCAUGHT: " + describe_exception(e)); }

void set_clock_for_testing(std::function<Clock::time_point()> now) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // An empty function restores the system clock.
  s.now = now ? std::move(now) : [] { return Clock::now(); };
}

namespace detail {
// Compares object identity, not text, so two separate failures with equal messages are both
// logged. A repeat returns false and keeps the first name, that of the innermost wrapper.
bool mark_logged(const std::exception_ptr& e, const char* qualified_name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& l : s.logged)
    if (l.first == e) return false;
  // A short memory is enough: a failure is marked by its innermost wrapper
  // and seen again only while it unwinds through the outer ones.
  if (s.logged.size() >= 16) s.logged.erase(s.logged.begin());
  s.logged.emplace_back(e, qualified_name);
  return true;
}
}  // namespace detail

}  // namespace velmo::debuglog
