#include "core/context/shared_flow.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/context/app_context.h"
#include "core/util/fileio.h"
#include "core/util/foreground.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/vision/embedder.h"

namespace velmo {

namespace {

std::mutex status_mu;
SharedSyncStatus status_now;

}  // namespace

// A pulled photo joins the item's archive after the photos already there, and
// a pulled removal takes the photo a removal here would, so photos and saved
// images stay in the same order. An archive already out of step with its
// saved images is left alone.
shared::SyncOptions shared_sync_options(AppContext& ctx) {
  shared::SyncOptions o;
  o.vector_dim = EMBED_DIM;
  o.duplicate_threshold = ctx.settings.duplicate_threshold;
  o.yield = [] { foreground::yield_to_foreground(); };
  o.photo_of = [&ctx](ItemId item, std::int64_t first_row) -> std::optional<std::string> {
    const auto ids = ctx.db().saved_image_ids(item);
    const auto files = ctx.archive_files(item);
    const auto at = std::find(ids.begin(), ids.end(), first_row);
    if (at == ids.end() || files.size() != ids.size()) return std::nullopt;
    return fileio::read_bytes(files[static_cast<size_t>(at - ids.begin())]);
  };
  o.keep_photo = [&ctx](ItemId item, std::int64_t first_row, const std::string& jpeg) -> std::function<void()> {
    try {
      // The photos of a pulled batch come in the order of their saved
      // images: each is the next one while the archive is in step.
      auto staged = ctx.stage_archive_photo(item, first_row, jpeg);
      if (!staged) return {};
      return [staged = *staged] { AppContext::place_archive_photos({staged}); };
    } catch (const std::exception& e) {
      debuglog::error("shared catalog: a pulled photo of item " + std::to_string(item) + " is not kept: " + e.what());
      return {};
    }
  };
  // The same removal as a user's, so the archive loses the same photo.
  o.remove_saved_image = [&ctx](ItemId item, int index) { ctx.delete_saved_image(item, index); };
  return o;
}

shared::SyncReport sync_shared(AppContext& ctx) {
  try {
    // Photos a killed pull left staged go in place (or away) first.
    ctx.settle_archives();
    const shared::SyncReport r =
        shared::sync_now(ctx.db(), shared::server_address(ctx.settings.shared), shared_sync_options(ctx));
    record_shared_sync({SharedSyncStatus::Clock::now(), r.counters, false, {}});
    return r;
  } catch (const std::exception& e) {
    SharedSyncStatus s = last_shared_sync();
    s.failed = true;
    s.error = e.what();
    record_shared_sync(s);
    throw;
  }
}

shared::SyncReport sync_shared(const Settings& settings, const std::string& db_path) {
  AppContext own(settings, std::make_unique<Database>(db_path));
  return sync_shared(own);
}

SharedSyncStatus last_shared_sync() {
  std::lock_guard lock(status_mu);
  return status_now;
}

void record_shared_sync(const SharedSyncStatus& status) {
  std::lock_guard lock(status_mu);
  status_now = status;
}

std::string shared_status_text(const SharedSyncStatus& status, SharedSyncStatus::Clock::time_point now) {
  if (status.failed) return "⚠ " + status.error;
  if (!status.last_ok) return "Not synced yet";
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - *status.last_ok).count();
  std::string when;
  if (s < 60) when = "just now";
  else if (s < 3600) when = std::to_string(s / 60) + " min ago";
  else if (s < 86400) when = std::to_string(s / 3600) + " h ago";
  else when = std::to_string(s / 86400) + " d ago";
  std::string text = "✓ Synced " + when;
  if (status.counters > 0)
    text += " · " + std::to_string(status.counters) + (status.counters == 1 ? " counter" : " counters");
  return text;
}

}  // namespace velmo
