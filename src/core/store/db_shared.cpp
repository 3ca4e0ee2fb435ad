/*
 * Keeps the sync's bookkeeping inside the catalog's own SQLite file, where triggers on items and
 * item_vectors append changes to shared_outbox as they happen. setup_tables builds the tables and
 * triggers and queues the existing stock; tidy_tables takes them away again when nothing was
 * shared through them. Both look first without a lock and look again inside in_write_transaction,
 * since another process may have changed the answer in between. The 'started' row in shared_state
 * is what ends both early on later calls. Sql and sql_exec carry the statements and turn SQLite's
 * error codes into DatabaseError, whose busy flag tidy_tables relies on.
 */
#include "core/store/db_shared.h"

#include <cstdio>

#include <openssl/rand.h>
#include <sqlite3.h>

namespace velmo::shared {

namespace {

// Triggers stay quiet while shared_mute holds a row: the sync writes it inside
// its own transaction while it applies what it pulled, so nothing pulled is
// queued to be pushed back. No other connection ever sees the row.
const char* TABLES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS shared_state (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shared_mute (id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS shared_item_ids (
  uuid TEXT PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES items(item_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_shared_item_ids_item ON shared_item_ids(item_id);
CREATE TABLE IF NOT EXISTS shared_capture_ids (
  uuid TEXT PRIMARY KEY,
  vector_id INTEGER NOT NULL UNIQUE REFERENCES item_vectors(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS shared_tombstones (uuid TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS shared_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  change_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  item_id INTEGER,
  vector_id INTEGER,
  uuid TEXT
);
CREATE TRIGGER IF NOT EXISTS shared_item_added AFTER INSERT ON items
WHEN NOT EXISTS (SELECT 1 FROM shared_mute)
BEGIN
  INSERT INTO shared_outbox (change_id, kind, item_id) VALUES (lower(hex(randomblob(16))), 'item', NEW.item_id);
END;
CREATE TRIGGER IF NOT EXISTS shared_item_changed AFTER UPDATE ON items
WHEN NOT EXISTS (SELECT 1 FROM shared_mute) AND (
  OLD.item_name IS NOT NEW.item_name OR OLD.sku_number IS NOT NEW.sku_number OR OLD.details IS NOT NEW.details OR
  OLD.is_deleted IS NOT NEW.is_deleted OR OLD.dim_a_mm IS NOT NEW.dim_a_mm OR OLD.dim_b_mm IS NOT NEW.dim_b_mm OR
  OLD.dim_c_mm IS NOT NEW.dim_c_mm OR OLD.dims_status IS NOT NEW.dims_status)
BEGIN
  INSERT INTO shared_outbox (change_id, kind, item_id) VALUES (lower(hex(randomblob(16))), 'item', NEW.item_id);
END;
CREATE TRIGGER IF NOT EXISTS shared_item_gone BEFORE DELETE ON items
WHEN NOT EXISTS (SELECT 1 FROM shared_mute) AND EXISTS (SELECT 1 FROM shared_item_ids WHERE item_id = OLD.item_id)
BEGIN
  INSERT INTO shared_outbox (change_id, kind, item_id, uuid) VALUES (lower(hex(randomblob(16))), 'item_gone',
    OLD.item_id, (SELECT uuid FROM shared_item_ids WHERE item_id = OLD.item_id ORDER BY rowid LIMIT 1));
END;
CREATE TRIGGER IF NOT EXISTS shared_capture_added AFTER INSERT ON item_vectors
WHEN NEW.thumbnail IS NOT NULL AND NOT EXISTS (SELECT 1 FROM shared_mute)
BEGIN
  INSERT INTO shared_outbox (change_id, kind, item_id, vector_id)
    VALUES (lower(hex(randomblob(16))), 'capture', NEW.item_id, NEW.id);
END;
-- Captures that go with their item are not queued one by one: the item's
-- removal says it all.
CREATE TRIGGER IF NOT EXISTS shared_capture_gone BEFORE DELETE ON item_vectors
WHEN NOT EXISTS (SELECT 1 FROM shared_mute) AND EXISTS (SELECT 1 FROM shared_capture_ids WHERE vector_id = OLD.id)
  AND EXISTS (SELECT 1 FROM items WHERE item_id = OLD.item_id)
BEGIN
  INSERT INTO shared_outbox (change_id, kind, item_id, vector_id, uuid) VALUES (lower(hex(randomblob(16))),
    'capture_gone', OLD.item_id, OLD.id, (SELECT uuid FROM shared_capture_ids WHERE vector_id = OLD.id));
END;
)SQL";

// What was stored before the tables existed, queued in the order it was made.
const char* SEED_SQL = R"SQL(
INSERT INTO shared_outbox (change_id, kind, item_id)
  SELECT lower(hex(randomblob(16))), 'item', item_id FROM items ORDER BY item_id;
INSERT INTO shared_outbox (change_id, kind, item_id, vector_id)
  SELECT lower(hex(randomblob(16))), 'capture', item_id, id FROM item_vectors WHERE thumbnail IS NOT NULL ORDER BY id;
)SQL";

// Triggers go before the tables they write to, so at no step does a trigger on items or
// item_vectors name a table that is already gone.
const char* DROP_SQL = R"SQL(
DROP TRIGGER IF EXISTS shared_item_added;
DROP TRIGGER IF EXISTS shared_item_changed;
DROP TRIGGER IF EXISTS shared_item_gone;
DROP TRIGGER IF EXISTS shared_capture_added;
DROP TRIGGER IF EXISTS shared_capture_gone;
DROP TABLE IF EXISTS shared_outbox;
DROP TABLE IF EXISTS shared_tombstones;
DROP TABLE IF EXISTS shared_capture_ids;
DROP TABLE IF EXISTS shared_item_ids;
DROP TABLE IF EXISTS shared_mute;
DROP TABLE IF EXISTS shared_state;
)SQL";

bool tables_present(sqlite3* db) {
  // This trigger is the last statement of TABLES_SQL, and the script runs in one transaction, so
  // finding it means the whole set was created. Anything added to the script should stay ahead of
  // it, or this test must change too.
  Sql st(db, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'shared_capture_gone'");
  return st.step() && st.i64(0) == 1;
}

// Set when a sync made the tables, or found tables that had shared.
bool started(sqlite3* db) {
  // Preparing this fails when shared_state does not exist, so callers ask tables_present first.
  Sql st(db, "SELECT 1 FROM shared_state WHERE key = 'started'");
  return st.step();
}

void mark_started(sqlite3* db) {
  // OR IGNORE keeps the time of the first mark when the row is already there.
  sql_exec(db, "INSERT OR IGNORE INTO shared_state (key, value) VALUES ('started', datetime('now'))");
}

// Ids are given just before a push and a pull leaves its sequence: without
// either, and without a removal of something that had an id, nothing of this
// catalog ever reached a server.
bool ever_shared(sqlite3* db) {
  // The removal kinds count because their triggers fire just for rows that had an id. The id row
  // itself can disappear by cascade with its item or capture, which leaves the outbox entry as the
  // remaining trace.
  Sql st(db,
         "SELECT EXISTS (SELECT 1 FROM shared_item_ids) OR EXISTS (SELECT 1 FROM shared_capture_ids) "
         "OR EXISTS (SELECT 1 FROM shared_tombstones) OR EXISTS (SELECT 1 FROM shared_state WHERE key = 'last_seq') "
         "OR EXISTS (SELECT 1 FROM shared_outbox WHERE kind IN ('item_gone', 'capture_gone'))");
  return st.step() && st.i64(0) != 0;
}

template <typename F>
void in_write_transaction(sqlite3* db, F&& f) {
  // IMMEDIATE takes the write lock at the start, so what f checks cannot be changed by another
  // writer before the commit. SQLite refuses a BEGIN inside an open transaction, so these calls
  // must not be nested.
  sql_exec(db, "BEGIN IMMEDIATE");
  try {
    f();
    sql_exec(db, "COMMIT");
  } catch (...) {
    // The result is ignored on purpose: SQLite may already have rolled back by itself, and the
    // first error is the one to pass on.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace

void sql_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
    // The text is copied before the buffer is freed; sqlite3_free accepts null when SQLite gave no
    // message.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xff is 5, which is SQLITE_BUSY.
    throw DatabaseError(msg, (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED);
  }
}

Sql::Sql(sqlite3* db, const char* sql) : db_(db) {
  // Compiles the first statement of the text and ignores what follows it, so scripts go through
  // sql_exec. On failure SQLite leaves st_ null, so nothing leaks although the destructor does not
  // run after a throwing constructor.
  if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db));
}
Sql::~Sql() { sqlite3_finalize(st_); }

Sql& Sql::bind(int i, std::int64_t v) {
  // Parameters are numbered from 1, while the columns read by the getters are numbered from 0.
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db_));
  return *this;
}
Sql& Sql::bind(int i, const std::string& v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
  // new_uuid() may be bound.
  if (sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(db_));
  return *this;
}
Sql& Sql::bind(int i, const std::optional<std::string>& v) {
  // An empty optional is stored as NULL, which stays distinct from an empty string.
  if (v) return bind(i, *v);
  sqlite3_bind_null(st_, i);
  return *this;
}
Sql& Sql::bind(int i, const std::optional<std::int64_t>& v) {
  if (v) return bind(i, *v);
  sqlite3_bind_null(st_, i);
  return *this;
}
Sql& Sql::bind(int i, const std::optional<double>& v) {
  if (v) sqlite3_bind_double(st_, i, *v);
  else sqlite3_bind_null(st_, i);
  return *this;
}
bool Sql::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // SQLite's message is read at once, before another call on the connection can replace it.
  throw DatabaseError(sqlite3_errmsg(db_), (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED);
}
void Sql::run() {
  // Rows are discarded; the loop serves to carry the statement to its end, and errors still
  // surface from step().
  while (step()) {
  }
}
bool Sql::is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
std::int64_t Sql::i64(int c) const { return sqlite3_column_int64(st_, c); }
double Sql::dbl(int c) const { return sqlite3_column_double(st_, c); }
std::string Sql::text(int c) const {
  // The pointer is fetched before the length, the order SQLite asks for, so that the length
  // belongs to this form of the value. Using the length keeps embedded zero bytes. NULL and a
  // zero-length value both give an empty string; opt_text tells them apart.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
}
std::optional<std::string> Sql::opt_text(int c) const {
  return is_null(c) ? std::nullopt : std::optional(text(c));
}

std::string new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no secure random bytes for a new id");
  // Sets the version and variant bits of a version 4 UUID: 0xab in b[6] becomes 0x4b, and 0xff in
  // b[8] becomes 0xbf. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

void setup_tables(sqlite3* db) {
  if (tables_present(db) && started(db)) return;
  in_write_transaction(db, [&] {
    // Another process may have created the tables since the first look. Tables that exist without
    // the mark keep their queue and are not seeded again, which would queue the stock twice.
    if (!tables_present(db)) {
      sql_exec(db, TABLES_SQL);
      // Seeding after the triggers exist, under the same write lock, leaves no gap in which a
      // change could be missed.
      sql_exec(db, SEED_SQL);
      Sql(db, "INSERT OR IGNORE INTO shared_state (key, value) VALUES ('counter_id', ?)").bind(1, new_uuid()).run();
    }
    mark_started(db);
  });
}

void tidy_tables(sqlite3* db) {
  try {
    if (!tables_present(db) || started(db)) return;
    in_write_transaction(db, [&] {
      // Returning here still commits, with nothing changed.
      if (!tables_present(db) || started(db)) return;
      // Tables that did share get the mark, so the next open stops at the first check.
      if (ever_shared(db)) mark_started(db);
      else sql_exec(db, DROP_SQL);
    });
  } catch (const DatabaseError& e) {
    if (!e.busy) throw;
  }
}

}  // namespace velmo::shared

namespace velmo {
sqlite3* Database::shared_handle() { return conn("shared_handle"); }
}  // namespace velmo
