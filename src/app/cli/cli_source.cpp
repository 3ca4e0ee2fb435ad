#include "app/cli/cli.h"
#include "core/store/sources/factory.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

// The connector of the configured source; the built-in catalog has none.
std::unique_ptr<DataSource> configured_source() {
  Settings s = Settings::load();
  if (s.source.kind.empty() || s.source.kind == "builtin")
    throw CliError("no data source is configured: the catalog is the built-in one (source.kind is \"" +
                   (s.source.kind.empty() ? std::string("builtin") : s.source.kind) + "\")");
  try {
    return build_source(s.source);
  } catch (const std::invalid_argument& e) {
    throw CliError(e.what());
  }
}

}  // namespace

void register_source_commands(Registry& r) {
  r.add({"source test", "source test", {}, [](const Args& a) {
           if (!a.positional.empty()) throw CliError("usage: velmoidenta-cli source test", 2);
           auto src = configured_source();
           auto [ok, message] = src->test();
           Json body{{"ok", ok}, {"message", message}};
           if (!ok) throw CliError(message, 1, body);
           return Output{body, message};
         }});
  r.add({"source columns", "source columns", {}, [](const Args& a) {
           if (!a.positional.empty()) throw CliError("usage: velmoidenta-cli source columns", 2);
           auto src = configured_source();
           std::vector<std::string> cols;
           try {
             cols = src->columns();
           } catch (const MappingRequired& e) {
             cols = e.columns;
           } catch (const std::exception& e) {
             throw CliError(e.what(), 1, Json{{"error", e.what()}});
           }
           std::string text;
           for (const auto& c : cols) text += c + "\n";
           if (!text.empty()) text.pop_back();
           return Output{Json{{"columns", cols}}, text};
         }});
}

}  // namespace velmo::cli
