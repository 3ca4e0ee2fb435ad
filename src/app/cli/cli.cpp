/*
 * Turns a command line into one run of a registered command and an exit code. run fills a
 * Registry, takes the global switches out of the arguments, picks the command with the longest
 * matching words and sorts what follows into an Args by that command's declared options. The
 * command returns an Output, printed as text or JSON, or throws, and report then prints the
 * failure. Long work goes through run_job, where the calling thread delivers the job's mail, polls
 * the stop flag and draws progress while the job works.
 */
#include "app/cli/cli.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app/selftest.h"
#include "app/version.h"
#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/util/text.h"

namespace velmo::cli {

// The last value wins: --sku A --sku B gives B. Flags live in another map, so a flag reads as
// absent here; has() looks in both.
std::optional<std::string> Args::opt(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// An option given as --name= counts as present and yields an empty string; only an option not
// given at all throws.
std::string Args::need(const std::string& name) const {
  auto v = opt(name);
  if (!v) throw usage_error("missing option --" + name);
  return *v;
}

// The pointer refers into this command's own list, so it holds only while that list is neither
// changed nor destroyed.
const Option* Command::option(const std::string& name) const {
  for (const auto& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

bool Command::takes_value(const std::string& name) const {
  const Option* o = option(name);
  return o && !o->value.empty();
}

namespace {

constexpr const char* PROG = "velmoidenta-cli";

// Runs of whitespace count as one break. An empty text gives no words, so usage_text, which takes
// element 0, needs every registered command to have at least one word.
std::vector<std::string> split_words(const std::string& s) {
  std::istringstream is(s);
  std::vector<std::string> w;
  for (std::string x; is >> x;) w.push_back(x);
  return w;
}

// A text that fills the column still gets two spaces, so it can't run into the next one. With
// width 22, the 10 bytes of "--crop OUT" get 12 spaces.
std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + "  " : s + std::string(width - s.size(), ' ');
}

std::string usage_text(const Registry& reg) {
  std::string u = std::string("usage: ") + PROG + " [--json] [--verbose] COMMAND ...\n" +
                  "       " + PROG + " help COMMAND | COMMAND --help | --version\ncommands:\n";
  // Grouped by their first word, groups in the order they first appear.
  std::vector<std::string> firsts;
  for (const auto& c : reg.commands())
    if (auto f = split_words(c.words)[0]; std::find(firsts.begin(), firsts.end(), f) == firsts.end())
      firsts.push_back(f);
  // Going over all commands once per group puts a command registered apart from its siblings under
  // the same first word, and keeps registration order within a group.
  for (const auto& f : firsts)
    for (const auto& c : reg.commands())
      if (split_words(c.words)[0] == f) u += "  " + pad(c.usage, 44) + c.summary + "\n";
  u += "exit codes: 0 success, 1 the operation failed, 2 usage error, 3 a refused duplicate\n";
  return u;
}

std::string command_help(const Command& c) {
  std::string h = std::string("usage: ") + PROG + " [--json] " + c.usage + "\n\n" + c.summary + "\n";
  if (!c.options.empty()) {
    h += "\noptions:\n";
    for (const auto& o : c.options)
      h += "  " + pad("--" + o.name + (o.value.empty() ? "" : " " + o.value), 22) + o.help + "\n";
  }
  h += "\nprints: " + c.prints + "\n";
  h += "\nexit codes: 0 success, 1 the operation failed, 2 usage error";
  if (!c.exits.empty()) h += ", " + c.exits;
  return h + "\n";
}

// The subcommands of a group ("items") for a group named without one.
std::string group_help(const Registry& reg, const std::string& group) {
  std::string h = std::string("usage: ") + PROG + " " + group + " SUBCOMMAND ...\nsubcommands:\n";
  // The space after the group name makes the match stop at a whole word: "source" takes "source
  // load" but would not take "sources list".
  for (const auto& c : reg.commands())
    if (c.words.rfind(group + " ", 0) == 0) h += "  " + pad(c.usage, 44) + c.summary + "\n";
  return h;
}

bool is_group(const Registry& reg, const std::string& word) {
  for (const auto& c : reg.commands())
    if (c.words.rfind(word + " ", 0) == 0) return true;
  return false;
}

// The command whose words start `words` (the longest one).
const Command* find_command(const Registry& reg, const std::vector<std::string>& words, size_t& used) {
  // Stays null, with used at 0, when nothing matches. For "source load --replace" used becomes 2,
  // which is where run starts reading options.
  const Command* cmd = nullptr;
  used = 0;
  for (const auto& c : reg.commands()) {
    auto w = split_words(c.words);
    if (w.size() <= words.size() && std::equal(w.begin(), w.end(), words.begin()) && w.size() > used) {
      cmd = &c;
      used = w.size();
    }
  }
  return cmd;
}

// Prints a failure: one line on standard error and, with --json, one JSON
// object on standard output (the command's own shape when it gave one).
// Messages quote file names, server answers and cell texts, whatever bytes
// they hold; what reaches the terminal is UTF-8 text.
int report(std::ostream& out, std::ostream& err, bool json, const std::string& raw_msg, int code,
           const std::optional<Json>& body, const Command* cmd, const std::string& raw_text = "") {
  // Cleaned first, so both streams and the fallback JSON object get the same text. A body given by
  // the command is not covered by this; the replace handler below keeps bad bytes in it from
  // making dump throw.
  const std::string msg = valid_utf8(raw_msg), text = valid_utf8(raw_text);
  if (!json && !text.empty()) out << text << (text.back() == '\n' ? "" : "\n");
  if (json) out << (body ? *body : Json{{"error", msg}}).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  err << msg << "\n";
  if (code == EXIT_USAGE && cmd && msg.rfind("usage:", 0) != 0) err << "usage: " << PROG << " " << cmd->usage << "\n";
  return code;
}

// With --json: the desktop program's self-test lines gathered into one object.
Output selftest_json(const Args& a) {
  if (!a.positional.empty()) throw usage_error("selftest takes no arguments");
  std::ostringstream lines;
  const int code = _selftest(lines);
  Output o;
  {
    // Keys start as null or empty so a line the self-test didn't print still leaves its key in
    // place; "result" is there only when a RESULT line was.
    Json j{{"ok", code == 0}, {"backend", nullptr}, {"vector", nullptr}, {"problems", Json::array()}};
    std::istringstream is(lines.str());
    for (std::string line; std::getline(is, line);) {
      // The numbers are the prefix lengths: "backend: " has 9 characters, so substr(9) is the rest
      // of the line.
      if (line.rfind("backend: ", 0) == 0) j["backend"] = line.substr(9);
      else if (line.rfind("vector: ", 0) == 0) j["vector"] = line.substr(8);
      else if (line.rfind("FAIL: ", 0) == 0) j["problems"].push_back(line.substr(6));
      else if (line.rfind("RESULT: ", 0) == 0) j["result"] = line.substr(8);
    }
    o.json = j;
  }
  // The object goes along as the body, so a failed self-test prints the same JSON shape as a good
  // one, with the self-test's own code as exit code.
  if (code != 0) throw CliError("the self-test failed", code, o.json);
  return o;
}

}  // namespace

namespace {

std::atomic<bool> g_stop_asked{false};

// A handler may do very little, so it just sets the flag; cancelling and printing are left to the
// loop in run_job.
extern "C" void on_stop_signal(int sig) {
  g_stop_asked.store(true);
  // The next one ends the tool at once.
  std::signal(sig, SIG_DFL);
}

// Keeps carriage returns and the erase sequence out of redirected output.
bool stderr_is_terminal() {
#ifdef _WIN32
  return false;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace

void run_job(const std::string& title, const std::function<void(JobRunner::Job&)>& work) {
  // The job's result is handed back here, on the command's own thread.
  std::mutex mu;
  std::condition_variable wake;
  // Calls the runner wants made on this thread. Guarded by mu, while error and finished are set by
  // those calls and so need no lock.
  std::deque<std::function<void()>> mail;
  std::exception_ptr error;
  bool finished = false;
  // Declared after the mutex, the condition variable and the queue, so it is destroyed before
  // them; its callback refers to all three.
  JobRunner runner([&](std::function<void()> call) {
    {
      std::lock_guard lock(mu);
      mail.push_back(std::move(call));
    }
    wake.notify_all();
  });
  // Cleared before the handlers go in: a stop asked of an earlier job must not cancel this one,
  // and a signal arriving from here on must not be lost.
  g_stop_asked.store(false);
  auto* old_int = std::signal(SIGINT, on_stop_signal);
  auto* old_term = std::signal(SIGTERM, on_stop_signal);
  // The work returns nothing, so true merely fills the result type; what matters in the result is
  // its error.
  runner.start<bool>(
      title,
      [&work](JobRunner::Job& job) {
        work(job);
        return true;
      },
      [&](const JobResult<bool>& r) {
        error = r.error;
        finished = true;
      });
  // Progress only for what takes a while, so a quick command prints nothing more.
  const bool terminal = stderr_is_terminal();
  const auto started = std::chrono::steady_clock::now();
  bool told = false, shown = false;
  while (!finished) {
    std::function<void()> call;
    {
      std::unique_lock lock(mu);
      // The handler doesn't notify wake, so the timeout is what brings the loop round, within
      // about 200 ms, to look at the stop flag and the progress.
      wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return !mail.empty(); });
      if (!mail.empty()) {
        call = std::move(mail.front());
        mail.pop_front();
      }
    }
    // Run with mu released: a call that made the runner post again would otherwise lock the same
    // mutex twice.
    if (call) call();
    if (g_stop_asked.load() && !told) {
      runner.cancel();
      told = true;
      std::cerr << (shown ? "\n" : "") << title << ": stopping where it can (Ctrl+C again ends it at once)\n";
      shown = false;
    }
    if (terminal && !finished && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
      const auto [done, total] = runner.progress();
      std::cerr << "\r" << title << "…";
      if (total > 0) std::cerr << " " << done << " of " << total;
      std::cerr << std::flush;
      shown = true;
    }
  }
  // Returns to the line start and erases the progress, so the next output begins on a clean line.
  if (shown) std::cerr << "\r\033[K" << std::flush;
  // Put back before the rethrow, so a failing job restores them too. SIG_ERR means the old handler
  // is not known, hence the default.
  std::signal(SIGINT, old_int == SIG_ERR ? SIG_DFL : old_int);
  std::signal(SIGTERM, old_term == SIG_ERR ? SIG_DFL : old_term);
  // Rethrown as it was, so a CliError from the work keeps its exit code and body on the way to
  // run.
  if (error) std::rethrow_exception(error);
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Registry reg;
  reg.add({"selftest", "selftest", "check the embedding model headlessly (the desktop program's --selftest)", {},
           "the self-test lines (backend, vector, FAIL lines, RESULT); --json: {\"ok\", \"backend\", \"vector\", "
           "\"problems\", \"result\"}",
           selftest_json});
  register_config_commands(reg);
  register_store_commands(reg);
  register_vision_commands(reg);
  register_source_commands(reg);
  register_context_commands(reg);
  register_shared_commands(reg);

  // Global switches may stand anywhere; "--" ends option parsing.
  std::vector<std::string> argv_s;
  bool json = false, verbose = false, help = false, version = false, rest_positional = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The "--" itself stays in the list because the second pass needs it too: in "identify --
    // --json" both passes then leave --json as a positional.
    if (rest_positional) argv_s.push_back(a);
    else if (a == "--") rest_positional = true, argv_s.push_back(a);
    else if (a == "--json") json = true;
    else if (a == "--verbose" || a == "-v") verbose = true;
    else if (a == "--help" || a == "-h") help = true;
    else if (a == "--version") version = true;
    else argv_s.push_back(a);
  }
  // Debug lines and failure traces belong in the log; the console shows them
  // only when asked for.
  debuglog::set_console_echo(verbose || debuglog::debug_file_logging());

  if (version && argv_s.empty()) {
    out << PROG << " " << version_text() << "\n";
    return 0;
  }
  // "help config get" becomes "config get" with help set, the same path as "config get --help".
  if (!argv_s.empty() && argv_s[0] == "help") {
    argv_s.erase(argv_s.begin());
    help = true;
  }
  if (argv_s.empty()) {
    (help ? out : err) << usage_text(reg);
    return help ? 0 : EXIT_USAGE;
  }

  size_t used = 0;
  const Command* cmd = find_command(reg, argv_s, used);
  const bool group = is_group(reg, argv_s[0]);
  if (!cmd) {
    if (group && (argv_s.size() == 1 || argv_s[1].rfind("-", 0) == 0)) {
      (help ? out : err) << group_help(reg, argv_s[0]);
      return help ? 0 : EXIT_USAGE;
    }
    // A group named alone has returned above, so element 1 exists here.
    std::string name = group ? argv_s[0] + " " + argv_s[1] : argv_s[0];
    std::string msg = std::string(group ? "unknown subcommand: " : "unknown command: ") + name;
    if (json) out << Json{{"error", msg}}.dump(2) << "\n";
    err << msg << "\n" << (group ? group_help(reg, argv_s[0]) : usage_text(reg));
    return EXIT_USAGE;
  }
  // Answered before the options are parsed, so an incomplete command line still gets its help.
  if (help) {
    out << command_help(*cmd);
    return 0;
  }

  Args args;
  args.json = json;
  args.verbose = verbose;
  bool only_positional = false;
  for (size_t i = used; i < argv_s.size(); ++i) {
    const std::string& a = argv_s[i];
    if (only_positional) {
      args.positional.push_back(a);
    } else if (a == "--") {
      only_positional = true;
    } else if (a.size() > 1 && a[0] == '-' && (a[1] == '-' || std::isalpha(static_cast<unsigned char>(a[1])))) {
      // (a negative number such as -1 is a value, not an option)
      std::string name = a.rfind("--", 0) == 0 ? a.substr(2) : a.substr(1);
      std::string value;
      bool has_inline = false;
      // Split at the first equals sign: --sku=A=B gives the value A=B.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_inline = true;
      }
      const Option* o = cmd->option(name);
      // A single dash is refused even before a known name, so -sku is an error while --sku is not.
      if (!o || a.rfind("--", 0) != 0)
        return report(out, err, json, "unknown option " + a.substr(0, a.find('=')) + " for " + cmd->words,
                      EXIT_USAGE, std::nullopt, cmd);
      if (!o->value.empty()) {
        if (!has_inline) {
          if (i + 1 >= argv_s.size())
            return report(out, err, json, "option --" + name + " needs a value", EXIT_USAGE, std::nullopt, cmd);
          // Taken as it stands, even when it begins with a dash.
          value = argv_s[++i];
        }
        args.options[name].push_back(value);
      } else {
        if (has_inline)
          return report(out, err, json, "option --" + name + " takes no value", EXIT_USAGE, std::nullopt, cmd);
        args.flags[name] = true;
      }
    } else {
      args.positional.push_back(a);
    }
  }

  // Without --json the lines go straight to out as they are made, and the self-test's code is
  // returned unchanged.
  if (cmd->words == "selftest" && !json) {
    if (!args.positional.empty())
      return report(out, err, json, "selftest takes no arguments", EXIT_USAGE, std::nullopt, cmd);
    return _selftest(out);
  }
  try {
    Output o = cmd->run(args);
    if (json) out << o.json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    else if (!o.text.empty()) out << valid_utf8(o.text) << (o.text.back() == '\n' ? "" : "\n");
    return 0;
  } catch (const CliError& e) {
    // Must come before the std::exception handler: CliError derives from it through runtime_error,
    // and its exit code, body and text would be lost there.
    return report(out, err, json, e.what(), e.exit_code, e.body, cmd, e.text);
  } catch (const std::exception& e) {
    return report(out, err, json, failure_message(e), EXIT_FAILED, std::nullopt, cmd);
  }
}

}  // namespace velmo::cli
