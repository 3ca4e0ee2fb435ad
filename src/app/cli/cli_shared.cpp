#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/store/shared/shared_sync.h"
#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

Json counts_json(const shared::SyncCounts& c) {
  return Json{{"items", c.items}, {"captures", c.captures}, {"deletions", c.deletions}};
}

// The training archive behind a sync: a capture's photo goes with it, and a
// pulled photo joins the item's archive after the photos already there, so
// photos and saved images stay in the same order. An archive already out of
// step with its saved images is left alone.
shared::SyncOptions archive_options(AppContext& ctx) {
  shared::SyncOptions o;
  o.vector_dim = EMBED_DIM;
  o.duplicate_threshold = ctx.settings.duplicate_threshold;
  o.photo_of = [&ctx](ItemId item, std::int64_t first_row) -> std::optional<std::string> {
    const auto ids = ctx.db().saved_image_ids(item);
    const auto files = ctx.archive_files(item);
    const auto at = std::find(ids.begin(), ids.end(), first_row);
    if (at == ids.end() || files.size() != ids.size()) return std::nullopt;
    return fileio::read_bytes(files[static_cast<size_t>(at - ids.begin())]);
  };
  o.keep_photo = [&ctx](ItemId item, std::int64_t, const std::string& jpeg) {
    try {
      const auto files = ctx.archive_files(item);
      if (files.size() + 1 != ctx.db().saved_image_ids(item).size()) {
        debuglog::info("shared catalog: the archive of item " + std::to_string(item) +
                       " is out of step with its saved images; a pulled photo is not kept");
        return;
      }
      const auto dir = std::filesystem::path(fileio::path_of(ctx.item_image_dir(item, true)));
      char name[48];
      std::snprintf(name, sizeof name, "angle_%02zu.jpg", files.size() + 1);
      fileio::write_bytes_atomic(fileio::utf8_of(dir / name), jpeg);
    } catch (const std::exception& e) {
      debuglog::error("shared catalog: a pulled photo of item " + std::to_string(item) + " is not kept: " + e.what());
    }
  };
  return o;
}

Output run_sync(const Args& a) {
  if (!a.positional.empty()) throw usage_error("sync takes no arguments");
  AppContext ctx(Settings::load());
  const SharedConfig& cfg = ctx.settings.shared;
  try {
    const shared::SyncReport r = shared::sync_now(ctx.db(), shared::server_address(cfg), archive_options(ctx));
    Json body{{"ok", true},
              {"pushed", counts_json(r.pushed)},
              {"pulled", counts_json(r.pulled)},
              {"server_seq", r.server_seq}};
    std::string text = "pushed " + std::to_string(r.pushed.items) + " item(s), " +
                       std::to_string(r.pushed.captures) + " capture(s), " + std::to_string(r.pushed.deletions) +
                       " deletion(s); pulled " + std::to_string(r.pulled.items) + " item(s), " +
                       std::to_string(r.pulled.captures) + " capture(s), " + std::to_string(r.pulled.deletions) +
                       " deletion(s); server at change " + std::to_string(r.server_seq);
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
           return store_credential(a, "shared.password", "shared catalog password",
                                   [](Settings& s, const std::string& v) { s.shared.set_password(v); });
         }});
  r.add({"sync", "sync", "sync the local catalog with the shared catalog server now", {},
         "what was pushed and pulled; --json: {\"ok\", \"pushed\": {\"items\", \"captures\", \"deletions\"}, "
         "\"pulled\": {...}, \"server_seq\"}",
         run_sync});
}

}  // namespace velmo::cli
