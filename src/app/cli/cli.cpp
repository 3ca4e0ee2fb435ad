#include "app/cli/cli.h"

#include <algorithm>
#include <sstream>

#include "app/selftest.h"
#include "core/util/log.h"
#include "core/util/settings.h"

namespace velmo::cli {

std::optional<std::string> Args::opt(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::string Args::need(const std::string& name) const {
  auto v = opt(name);
  if (!v) throw CliError("missing option --" + name);
  return *v;
}

namespace {

std::vector<std::string> split_words(const std::string& s) {
  std::istringstream is(s);
  std::vector<std::string> w;
  for (std::string x; is >> x;) w.push_back(x);
  return w;
}

std::string usage_text(const Registry& reg) {
  std::string u = "usage: velmoidenta-cli [--json] COMMAND ...\ncommands:\n";
  for (const auto& c : reg.commands()) u += "  " + c.usage + "\n";
  return u;
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Registry reg;
  reg.add({"selftest", "selftest", {}, nullptr});
  register_config_commands(reg);
  register_store_commands(reg);
  register_vision_commands(reg);
  register_source_commands(reg);
  register_context_commands(reg);

  std::vector<std::string> argv_s(argv + 1, argv + argc);
  bool json = false;
  argv_s.erase(std::remove_if(argv_s.begin(), argv_s.end(),
                              [&](const std::string& a) { return a == "--json" ? (json = true) : false; }),
               argv_s.end());
  if (argv_s.empty() || argv_s[0] == "--help" || argv_s[0] == "-h" || argv_s[0] == "help") {
    (argv_s.empty() ? err : out) << usage_text(reg);
    return argv_s.empty() ? 2 : 0;
  }

  // Longest command whose words start the argument list.
  const Command* cmd = nullptr;
  size_t used = 0;
  for (const auto& c : reg.commands()) {
    auto words = split_words(c.words);
    if (words.size() <= argv_s.size() && std::equal(words.begin(), words.end(), argv_s.begin()) &&
        words.size() > used) {
      cmd = &c;
      used = words.size();
    }
  }
  if (!cmd) {
    err << "unknown command: " << argv_s[0] << "\n" << usage_text(reg);
    return 2;
  }
  if (cmd->words == "selftest") return _selftest(out);

  Args args;
  args.json = json;
  for (size_t i = used; i < argv_s.size(); ++i) {
    const std::string& a = argv_s[i];
    if (a.size() > 2 && a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      std::string value;
      bool has_inline = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_inline = true;
      }
      bool takes_value = std::find(cmd->value_options.begin(), cmd->value_options.end(), name) !=
                         cmd->value_options.end();
      if (takes_value) {
        if (!has_inline) {
          if (i + 1 >= argv_s.size()) {
            err << "option --" << name << " needs a value\nusage: velmoidenta-cli " << cmd->usage << "\n";
            return 2;
          }
          value = argv_s[++i];
        }
        args.options[name].push_back(value);
      } else {
        args.flags[name] = true;
      }
    } else {
      args.positional.push_back(a);
    }
  }

  try {
    Output o = cmd->run(args);
    if (json) out << o.json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    else if (!o.text.empty()) out << o.text << (o.text.back() == '\n' ? "" : "\n");
    return 0;
  } catch (const CliError& e) {
    if (json && e.body) out << e.body->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    err << e.what() << "\n";
    return e.exit_code;
  } catch (const std::exception& e) {
    if (json) out << Json{{"error", e.what()}}.dump(2) << "\n";
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace velmo::cli
