#pragma once
// The command-line tool's plumbing: each area registers its commands here.
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo::cli {

using Json = nlohmann::ordered_json;

// A failure with its own exit code (e.g. 3 for a refused duplicate) and an
// optional JSON body printed on standard output with --json.
struct CliError : std::runtime_error {
  int exit_code;
  std::optional<Json> body;
  CliError(const std::string& msg, int code = 1, std::optional<Json> b = std::nullopt)
      : std::runtime_error(msg), exit_code(code), body(std::move(b)) {}
};

struct Args {
  std::vector<std::string> positional;             // after the command words
  std::map<std::string, std::vector<std::string>> options;  // --name value (repeatable)
  std::map<std::string, bool> flags;               // --name without value
  bool json = false;

  bool has(const std::string& name) const { return options.count(name) || flags.count(name); }
  std::optional<std::string> opt(const std::string& name) const;
  std::string need(const std::string& name) const;  // throws CliError when missing
};

struct Output {
  Json json;          // printed with --json
  std::string text;   // printed otherwise
};

struct Command {
  std::string words;  // e.g. "config get"
  std::string usage;  // e.g. "config get KEY"
  // Options that take a value; anything else starting with -- is a flag.
  std::vector<std::string> value_options;
  std::function<Output(const Args&)> run;
};

class Registry {
 public:
  void add(Command c) { commands_.push_back(std::move(c)); }
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// Each area of the program adds its commands.
void register_config_commands(Registry& r);
void register_store_commands(Registry& r);
void register_vision_commands(Registry& r);
void register_source_commands(Registry& r);
void register_context_commands(Registry& r);

int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace velmo::cli
