// Codes read on the training captures of an item (see the codes section of
// db.h). One row per code and saved image, so deleting a saved image or the
// item's training takes the codes read on it along.
#include <sqlite3.h>

#include <algorithm>

#include "core/store/db.h"
#include "core/util/log.h"

namespace velmo {
namespace {

// The unique key is the saved image plus the code's bytes, leaving the format out: a code read
// twice on one image takes one row, while the same code on two images of an item takes two. The
// cascades fire only while foreign keys are enabled on the connection, since SQLite leaves them
// off by default.
const char* CODES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS item_codes (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES items(item_id) ON DELETE CASCADE,
  vector_id INTEGER NOT NULL REFERENCES item_vectors(id) ON DELETE CASCADE,
  format TEXT NOT NULL,
  code BLOB NOT NULL,
  UNIQUE (vector_id, code)
);
CREATE INDEX IF NOT EXISTS idx_item_codes_code ON item_codes(code);
CREATE INDEX IF NOT EXISTS idx_item_codes_item ON item_codes(item_id);
)SQL";

// Statement with the few binds these queries need; codes are bytes, so they
// go in and come out as blobs.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    // When prepare fails SQLite leaves st_ null, so nothing leaks although a throwing constructor
    // skips the destructor.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
  }
  ~Query() { sqlite3_finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
  Query& bind(int i, const std::string& v) {
    return check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Query& bind_bytes(int i, const std::string& v) {
    // An empty string still has a non-null data pointer, so it is stored as a zero-length blob and
    // not as NULL.
    return check(sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  std::int64_t integer(int c) const { return sqlite3_column_int64(st_, c); }
  std::string bytes(int c) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
    // empty string.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }

 private:
  Query& check(int rc) {
    if (rc != SQLITE_OK) fail();
    return *this;
  }
  [[noreturn]] void fail() {
    const int code = sqlite3_extended_errcode(db_);
    // The low byte of an extended code is the primary one, so variants count as busy too: 517
    // (0x205) masks to 5, SQLITE_BUSY.
    throw DatabaseError(sqlite3_errmsg(db_), (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED);
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace

void Database::setup_code_tables() {
  char* err = nullptr;
  if (sqlite3_exec(db_, CODES_SQL, nullptr, nullptr, &err) != SQLITE_OK) {
    // The text is copied before err is freed.
    const std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw DatabaseError(msg);
  }
}

void Database::add_item_codes(ItemId item_id, std::int64_t vector_id, const std::vector<ItemCode>& codes) {
  log_errors("Database.add_item_codes", [&] {
    sqlite3* db = conn("add_item_codes");
    // The codes are stored all or none: a throw in the loop leaves before commit() and the
    // destructor rolls back.
    WriteTransaction tx(*this);
    for (const auto& c : codes) {
      // The temporary statement is finalised at the end of each pass, so none is pending at the
      // commit. A repeated code on the image is skipped, keeping the format stored first.
      Query(db,
            "INSERT INTO item_codes (item_id, vector_id, format, code) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (vector_id, code) DO NOTHING")
          .bind(1, item_id)
          .bind(2, vector_id)
          .bind(3, c.format)
          .bind_bytes(4, c.text)
          .step();
    }
    tx.commit();
  });
}

// Groups the rows by code and orders them by lowest row id: a code in rows 10 and 14 comes before
// one in row 12.
std::vector<ItemCode> Database::item_codes(ItemId item_id) {
  return log_errors("Database.item_codes", [&] {
    Query q(conn("item_codes"),
            "SELECT format, code FROM item_codes WHERE item_id = ? GROUP BY code ORDER BY MIN(id)");
    q.bind(1, item_id);
    std::vector<ItemCode> out;
    while (q.step()) out.push_back(ItemCode{q.bytes(0), q.bytes(1)});
    return out;
  });
}

std::vector<std::vector<ItemCode>> Database::saved_image_codes(ItemId item_id) {
  return log_errors("Database.saved_image_codes", [&] {
    const std::vector<std::int64_t> images = saved_image_ids(item_id);
    // One entry per saved image up front, so an image without codes keeps an empty list and the
    // positions stay aligned.
    std::vector<std::vector<ItemCode>> out(images.size());
    Query q(conn("saved_image_codes"), "SELECT vector_id, format, code FROM item_codes WHERE item_id = ? ORDER BY id");
    q.bind(1, item_id);
    while (q.step()) {
      const auto at = std::find(images.begin(), images.end(), q.integer(0));
      // With images {5, 9}, a row for vector 9 goes to out[1]; a row for an id not in the list is
      // dropped.
      if (at != images.end()) out[static_cast<std::size_t>(at - images.begin())].push_back(ItemCode{q.bytes(1), q.bytes(2)});
    }
    return out;
  });
}

// Grouping by item and code lists a code shared by two active items once for each.
std::vector<std::pair<ItemCode, ItemId>> Database::all_item_codes() {
  return log_errors("Database.all_item_codes", [&] {
    Query q(conn("all_item_codes"),
            "SELECT c.format, c.code, c.item_id FROM item_codes c JOIN items i ON i.item_id = c.item_id "
            "WHERE i.is_deleted = 0 GROUP BY c.item_id, c.code ORDER BY MIN(c.id)");
    std::vector<std::pair<ItemCode, ItemId>> out;
    while (q.step()) out.emplace_back(ItemCode{q.bytes(0), q.bytes(1)}, q.integer(2));
    return out;
  });
}

// Compares the bytes alone, whatever the format; among several matching items the earliest
// recorded row wins.
std::optional<ItemId> Database::item_with_code(const std::string& code, std::optional<ItemId> except) {
  return log_errors("Database.item_with_code", [&]() -> std::optional<ItemId> {
    Query q(conn("item_with_code"),
            "SELECT c.item_id FROM item_codes c JOIN items i ON i.item_id = c.item_id "
            "WHERE c.code = ? AND i.is_deleted = 0 AND c.item_id IS NOT ? ORDER BY c.id LIMIT 1");
    // Must be bound as a blob, because SQLite never treats a text value as equal to a blob.
    q.bind_bytes(1, code);
    if (except) {
      q.bind(2, *except);
    } else {
      // Excludes nothing, as long as no item has the id -1.
      q.bind(2, std::int64_t{-1});
    }
    if (!q.step()) return std::nullopt;
    return q.integer(0);
  });
}

}  // namespace velmo
