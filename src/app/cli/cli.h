#pragma once
// The command-line tool's plumbing: each area registers its commands here.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context/job_runner.h"

namespace velmo {
class Database;
struct Settings;
}

namespace velmo::cli {

using Json = nlohmann::ordered_json;

// A failure with its own exit code (e.g. 3 for a refused duplicate) and an
// optional JSON body printed on standard output with --json.
struct CliError : std::runtime_error {
  int exit_code;
  std::optional<Json> body;
  std::string text;  // printed on standard output without --json (a report that failed)
  CliError(const std::string& msg, int code = 1, std::optional<Json> b = std::nullopt)
      : std::runtime_error(msg), exit_code(code), body(std::move(b)) {}
};

struct Args {
  std::vector<std::string> positional;             // after the command words
  std::map<std::string, std::vector<std::string>> options;  // --name value (repeatable)
  std::map<std::string, bool> flags;               // --name without value
  bool json = false;
  bool verbose = false;

  bool has(const std::string& name) const { return options.count(name) || flags.count(name); }
  std::optional<std::string> opt(const std::string& name) const;
  std::string need(const std::string& name) const;  // throws CliError when missing
};

struct Output {
  Json json;          // printed with --json
  std::string text;   // printed otherwise
};

// One option of a command: `value` names its argument ("N", "FILE"); an
// empty value makes it a flag.
struct Option {
  std::string name;
  std::string value;
  std::string help;
};

struct Command {
  std::string words;    // e.g. "config get"
  std::string usage;    // e.g. "config get [KEY]"
  std::string summary;  // one line: what it does
  std::vector<Option> options;
  std::string prints;  // what it prints on success, with and without --json
  std::function<Output(const Args&)> run;
  std::string exits = "";  // exit codes beyond 0, 1 and 2

  bool takes_value(const std::string& name) const;
  const Option* option(const std::string& name) const;
};

// Exit codes shared by every command.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_DUPLICATE = 3;

// A command whose report says it failed (calibrate, measure, identify): the
// report is printed as on success and the one-line reason on standard error.
inline CliError failed_report(const std::string& msg, const Json& json, const std::string& text) {
  CliError e(msg, EXIT_FAILED, json);
  e.text = text;
  return e;
}

// A usage error (exit 2): the caller adds the command's usage line.
inline CliError usage_error(const std::string& msg) { return CliError(msg, EXIT_USAGE); }

class Registry {
 public:
  void add(Command c) { commands_.push_back(std::move(c)); }
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// Vector rows per item (items without training are absent).
std::map<std::int64_t, int> vector_counts(Database& db);

// Stores a credential read from standard input (no echo on a terminal), or
// clears it with --clear, through `store` under the settings file's lock.
Output store_credential(const Args& a, const char* field, const char* prompt,
                        const std::function<void(Settings&, const std::string&)>& store);

// Runs a long command's work (an import, an export, a load, training, a
// sync, a backup) as a job on the job runner, as the desktop program runs its
// long actions: the work opens what it uses on the job's thread, its failure
// reaches the caller unchanged. Ctrl+C (or SIGTERM) asks the job to stop
// where it can (between an import's batches, say), and a second one ends the
// tool at once; on a terminal the job's progress is shown on standard error.
void run_job(const std::string& title, const std::function<void(JobRunner::Job&)>& work);
template <typename R>
R run_job(const std::string& title, const std::function<R(JobRunner::Job&)>& work) {
  std::optional<R> out;
  run_job(title, std::function<void(JobRunner::Job&)>([&](JobRunner::Job& job) { out.emplace(work(job)); }));
  return std::move(*out);
}
// The command's whole run as one job.
inline std::function<Output(const Args&)> as_job(const std::string& title, std::function<Output(const Args&)> run) {
  return [title, run = std::move(run)](const Args& a) {
    return run_job<Output>(title, [&](JobRunner::Job&) { return run(a); });
  };
}

// Each area of the program adds its commands.
void register_config_commands(Registry& r);
void register_store_commands(Registry& r);
void register_vision_commands(Registry& r);
void register_source_commands(Registry& r);
void register_context_commands(Registry& r);
void register_shared_commands(Registry& r);

int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace velmo::cli
