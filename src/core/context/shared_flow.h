#pragma once
// A sync with the shared catalog as every front end runs it: the training
// archive goes with it (a capture's photo is pushed, a pulled photo joins
// the item's archive), and the outcome is remembered for the status lines.
#include <chrono>
#include <optional>
#include <string>

#include "core/store/shared/shared_sync.h"

namespace velmo {

class AppContext;
struct Settings;

// Sync options wired to the context's training archive and settings.
shared::SyncOptions shared_sync_options(AppContext& ctx);

// Syncs the context's catalog with the settings' server. Throws
// shared::ServerError like shared::sync_now; either way the outcome is
// recorded (see last_shared_sync).
shared::SyncReport sync_shared(AppContext& ctx);

// The same on a connection of its own to the catalog at `db_path`, for a job
// off the interface thread (the window's connection stays on its thread).
shared::SyncReport sync_shared(const Settings& settings, const std::string& db_path);

// The latest sync of this process.
struct SharedSyncStatus {
  using Clock = std::chrono::system_clock;
  std::optional<Clock::time_point> last_ok;  // the latest sync that completed
  int counters = 0;                          // as that sync reported
  bool failed = false;                       // the latest attempt failed
  std::string error;                         // and why
};
SharedSyncStatus last_shared_sync();
void record_shared_sync(const SharedSyncStatus& status);

// "✓ Synced 2 min ago · 3 counters", "⚠ <why>" after a failure, or "Not
// synced yet".
std::string shared_status_text(const SharedSyncStatus& status,
                               SharedSyncStatus::Clock::time_point now = SharedSyncStatus::Clock::now());

}  // namespace velmo
