/*
 * Registers the commands that try out the configured data source and list its columns. Both first
 * call configured_source, which loads the settings, rejects the built-in catalog and incomplete
 * settings, and builds the connector; the handlers then query that connector and shape the answer
 * as text and JSON. A successful test also hands the columns to an AppContext to be recorded.
 */
#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/store/sources/factory.h"
#include "core/util/log.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

// The connector of the configured source; the built-in catalog has none.
std::unique_ptr<DataSource> configured_source() {
  Settings s = Settings::load();
  // An empty kind counts as "builtin", and the message below prints it that way, so the user sees
  // a real value for source.kind.
  if (s.source.kind.empty() || s.source.kind == "builtin")
    throw CliError("no data source is configured: the catalog is the built-in one (source.kind is \"" +
                   (s.source.kind.empty() ? std::string("builtin") : s.source.kind) +
                   "\"; set source.kind and its fields with config set)");
  // An unset location names the key that holds it.
  auto unset = [](const std::string& what, const std::string& key) {
    // The hint wraps the double-quoted value in single quotes so that a POSIX shell passes the
    // double quotes on as part of the argument.
    return CliError("no " + what + " is set: set " + key + " with: velmoidenta-cli config set " + key +
                    " '\"...\"'");
  };
  // Each check looks only at the one field its kind depends on; a kind not named here goes
  // straight to build_source, whose invalid_argument becomes a CliError.
  if (s.source.kind == "csv" && s.source.file_path.empty()) throw unset("catalog file", "source.file_path");
  if (s.source.kind == "api" && s.source.url.empty()) throw unset("API address", "source.url");
  if (s.source.kind == "tallio" && s.source.tl_url.empty()) throw unset("Tallio address", "source.tl_url");
  try {
    return build_source(s.source);
  } catch (const std::invalid_argument& e) {
    throw CliError(e.what());
  }
}

}  // namespace

void register_source_commands(Registry& r) {
  r.add({"source test", "source test", "test the configured data source", {},
         "the source's own message; --json: {\"ok\", \"message\"}", [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("source test takes no arguments");
           auto src = configured_source();
           auto [ok, message] = src->test();
           Json body{{"ok", ok}, {"message", message}};
           // A failed test keeps its full body, so --json still carries "ok": false and the
           // message, with exit code 1.
           if (!ok) throw CliError(message, 1, body);
           // As after a test on the Data Source screen, the Settings pickers then
           // offer this source's columns without asking it again.
           try {
             Settings s = Settings::load();
             AppContext(s).record_source_columns(s.source, src->columns());
           } catch (const std::exception& e) {
             // The test has already succeeded by now, so a failure to fetch or record the columns
             // is only logged and the command still reports success.
             debuglog::info(std::string("The source's columns were not kept for the Settings pickers: ") + e.what());
           }
           return Output{body, message};
         }});
  r.add({"source columns", "source columns", "list the columns the configured source offers", {},
         "one column name a line; --json: {\"columns\": [...]}", [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("source columns takes no arguments");
           auto src = configured_source();
           std::vector<std::string> cols;
           try {
             cols = src->columns();
           } catch (const MappingRequired& e) {
             // This exception carries the column list itself, so the command still succeeds with
             // those names instead of reporting an error.
             cols = e.columns;
           } catch (const std::exception& e) {
             throw CliError(e.what(), 1, Json{{"error", e.what()}});
           }
           std::string text;
           for (const auto& c : cols) text += c + "\n";
           // Drops the last line break, so "A\nB\n" becomes "A\nB"; the check is needed because
           // pop_back on an empty string is undefined.
           if (!text.empty()) text.pop_back();
           return Output{Json{{"columns", cols}}, text};
         }});
}

}  // namespace velmo::cli
