
/*
 * Registers the two shared catalog commands: one hands a password to store_credential, the other
 * runs a sync as a job. The sync loads the settings into an AppContext of its own, leaves the
 * exchange to sync_shared and turns the report into JSON and a line of text.
 */
#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/context/shared_flow.h"
#include "core/store/shared/shared_sync.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

Json counts_json(const shared::SyncCounts& c) {
  return Json{{"items", c.items}, {"captures", c.captures}, {"deletions", c.deletions}};
}

// The argument check comes first, so a mistyped command loads no settings and opens no catalog.
// Only a ServerError is turned into a CliError here; other exceptions pass through as they are.
Output run_sync(const Args& a) {
  if (!a.positional.empty()) throw usage_error("sync takes no arguments");
  AppContext ctx(Settings::load());
  try {
    const shared::SyncReport r = sync_shared(ctx);
    Json body{{"ok", true},
              {"pushed", counts_json(r.pushed)},
              {"pulled", counts_json(r.pulled)},
              {"server_seq", r.server_seq}};
    std::string text = "pushed " + std::to_string(r.pushed.items) + " item(s), " +
                       std::to_string(r.pushed.captures) + " capture(s), " + std::to_string(r.pushed.deletions) +
                       " deletion(s); pulled " + std::to_string(r.pulled.items) + " item(s), " +
                       std::to_string(r.pulled.captures) + " capture(s), " + std::to_string(r.pulled.deletions) +
                       " deletion(s); server at change " + std::to_string(r.server_seq);
    // Refused entries follow the summary one to a line, in the text only; they do not make the
    // command fail.
    for (const auto& refused : r.refused) text += "\nrefused " + refused;
    return Output{body, text};
  } catch (const shared::ServerError& e) {
    throw CliError(e.what(), EXIT_FAILED, Json{{"error", e.what()}});
  }
}

}  // namespace

void register_shared_commands(Registry& r) {
  r.add({"shared set-password", "shared set-password [--clear]",
         "store the shared catalog server's password, read from standard input (asked for without echo on a "
         "terminal)",
         {{"clear", "", "remove the stored value instead of reading a new one"}},
         "shared.password stored (encrypted) | cleared; --json: {\"ok\", \"field\", \"empty\"}", [](const Args& a) {
           // The callback only picks the setting to write; with --clear it receives an empty
           // string.
           return store_credential(a, "shared.password", "shared catalog password",
                                   [](Settings& s, const std::string& v) { s.shared.set_password(v); });
         }});
  r.add({"sync", "sync", "sync the local catalog with the shared catalog server now", {},
         "what was pushed and pulled; --json: {\"ok\", \"pushed\": {\"items\", \"captures\", \"deletions\"}, "
         "\"pulled\": {...}, \"server_seq\"}",
         as_job("Syncing the shared catalog", run_sync)});
}

}  // namespace velmo::cli
