#pragma once
// The shared catalog: several counters keep one trained catalog in step
// through a MariaDB/MySQL database. Each counter works on its local catalog;
// a sync pushes what changed here since the last push and pulls what the
// others wrote since the last change seen. The server keeps one log of
// changes, each with a stable id (a retried push never adds a row twice) and
// a sequence number the server gives (pulls follow it).
//
// Shared: items (name, SKU, details, hidden or not, box dimensions), their
// captures (vectors, footprints, thumbnail, colour and tray mode, the
// archived photo) and the removal of either. Settings, PIN, scan history and
// the empty-tray reference stay on each counter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/shared/mariadb_client.h"
#include "core/util/settings.h"

namespace velmo::shared {

// The server schema this program writes; a newer one is refused.
inline constexpr int SCHEMA_VERSION = 1;

struct SyncCounts {
  int items = 0;
  int captures = 0;
  int deletions = 0;
};

struct SyncReport {
  SyncCounts pushed;
  SyncCounts pulled;
  std::int64_t server_seq = 0;  // the newest change on the server
  int counters = 0;             // counters that ever synced
  // Pulled rows refused (bad vector, photo that does not decode ...), one
  // line each; the rest of the sync went on.
  std::vector<std::string> refused;
};

struct SyncOptions {
  // Length every pulled vector must have; 0 takes the length of the vectors
  // stored here (any length while none are).
  int vector_dim = 0;
  // A pulled capture this close to a stored one is kept (another counter
  // decided) but logged, as enrollment would have refused it here.
  double duplicate_threshold = 0.97;
  int batch = 100;  // changes per server or local transaction
  // The archived photo of the saved image whose first row is given (JPEG
  // bytes), absent when there is none.
  std::function<std::optional<std::string>(ItemId, std::int64_t)> photo_of;
  // Keeps a pulled photo in the archive of the saved image just stored:
  // called inside the batch's transaction (staging it, as enrolment does),
  // it returns what puts the photo in place once the batch is committed
  // (empty when it is not kept).
  std::function<std::function<void()>(ItemId, std::int64_t, const std::string&)> keep_photo;
  // Removes the item's saved image at this position as a removal made here
  // does, its archived photo with it; called inside the pull's transaction,
  // in a batch of its own. Unset, only the rows go.
  std::function<void(ItemId, int)> remove_saved_image;
  // Called between pulled rows and between batches: a sync started beside a
  // scan gives way to it here (foreground::yield_to_foreground). Unset: never.
  std::function<void()> yield;
  // Test seam: told "pushed" after each batch the server committed,
  // "pull committed" once a pulled batch is committed here (its photos not
  // yet in place) and "pulled" after that.
  std::function<void(const std::string&)> step_hook;
};

// Connects, creates or checks the server schema, pushes, then pulls. Throws
// ServerError with a message fit to show (no password) when the server cannot
// be reached, refuses the login, is not a shared catalog or has a newer
// schema; what was committed before stays and the next sync goes on from it.
SyncReport sync_now(Database& db, const ServerAddress& server, const SyncOptions& options = {});

// The settings' server with the password decrypted.
ServerAddress server_address(const SharedConfig& config);

// Connects and checks the schema (creating it when the database is empty);
// the number of counters that synced so far.
int test_server(const ServerAddress& server);

}  // namespace velmo::shared
