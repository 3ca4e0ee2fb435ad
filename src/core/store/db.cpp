/*
 * Keeps the catalog in SQLite: items, their vectors with thumbnails and sizes, features of
 * captures, the scan history and the PIN record. A Database owns one connection bound to the
 * thread that opened it, and operations fetch the handle through conn(), which checks that.
 * Statements run through Stmt, and multi-step writes sit in a Tx that rolls back unless commit()
 * is reached, so an exception half-way undoes the operation. Opening brings the schema up to date
 * first, then installs a hook that raises catalog_version_ as catalog rows change. Foreign-key
 * cascades remove an item's vectors, features and scans along with it.
 */
#include "core/store/db.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/store/db_shared.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/text.h"

namespace velmo {

namespace {

// How long a statement waits for another connection's lock. Code that shortens the wait for a
// while must put this value back.
constexpr int BUSY_TIMEOUT_MS = 5000;
// Salts are stored as hex, so these 16 bytes become 32 characters.
constexpr size_t SALT_BYTES = 16;

// ---------------------------------------------------------------------------
// Thin statement and transaction wrappers. Every value goes through a bound
// parameter; SQL text is always a constant of this file.

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Takes the message and code from the connection, so it must run before another call on db
// replaces them. is_busy compares just the low byte, which makes an extended code count as its
// base code: SQLITE_BUSY_SNAPSHOT, 517 = 2 * 256 + 5, is treated as SQLITE_BUSY, 5.
[[noreturn]] void fail(sqlite3* db) {
  if (!db) throw DatabaseError("database error");
  throw DatabaseError(sqlite3_errmsg(db), is_busy(sqlite3_extended_errcode(db)));
}

// Runs all statements in sql up to the first that fails, which is how the whole of SCHEMA_SQL goes
// through one call. The message is copied before it is freed, because SQLite allocated it and the
// exception outlives it.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw DatabaseError(msg, is_busy(rc));
  }
}

// One prepared statement, finalized with the object. Parameters count from 1 and result columns
// from 0, as in SQLite. The bind calls return the object so they can be chained, and throw on
// failure. A statement that has run needs reset() before it is bound again.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // If this throws, the destructor does not run, but nothing leaks: SQLite leaves st_ null when
    // preparing fails.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail(db);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(st_, i, v)); }
  // Without this overload an int argument would be ambiguous between the 64-bit and the double
  // version.
  Stmt& bind(int i, int v) { return check(sqlite3_bind_int64(st_, i, v)); }
  Stmt& bind(int i, double v) { return check(sqlite3_bind_double(st_, i, v)); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result of
    // _now() may be gone by the time the statement runs.
    return check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind_null(i); }
  Stmt& bind(int i, const std::optional<double>& v) { return v ? bind(i, *v) : bind_null(i); }
  Stmt& bind_blob(int i, const void* p, size_t n) {
    // An empty container may give a null pointer, which sqlite3_bind_blob64 would store as NULL. A
    // zero-length blob keeps "empty" apart from "no value" and satisfies a NOT NULL column.
    if (n == 0) return check(sqlite3_bind_zeroblob(st_, i, 0));
    return check(sqlite3_bind_blob64(st_, i, p, n, SQLITE_TRANSIENT));
  }
  Stmt& bind_null(int i) { return check(sqlite3_bind_null(st_, i)); }

  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
  }
  void run() {
    while (step()) {
    }
  }
  void reset() {
    // The return code repeats the error of the last step, which step() has already thrown, so it
    // is ignored. Resetting alone keeps the bindings; clearing them means a parameter forgotten in
    // the next round goes in as NULL, not as the previous row's value.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  double dbl(int c) const { return sqlite3_column_double(st_, c); }
  std::string text(int c) const {
    // The text must be fetched before its byte count, since fetching may convert the value and
    // change its length. NULL reads as an empty string here; opt_text keeps the two apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  std::optional<std::string> opt_text(int c) const { return is_null(c) ? std::nullopt : std::optional(text(c)); }
  std::optional<double> opt_dbl(int c) const { return is_null(c) ? std::nullopt : std::optional(dbl(c)); }
  // The pointer belongs to the statement and is valid only until the next step, reset or finalize.
  // Use blob_copy for bytes that have to last longer.
  std::pair<const void*, size_t> blob(int c) const {
    const void* p = sqlite3_column_blob(st_, c);
    return {p, static_cast<size_t>(sqlite3_column_bytes(st_, c))};
  }
  Blob blob_copy(int c) const {
    auto [p, n] = blob(c);
    const auto* b = static_cast<const std::uint8_t*>(p);
    return n ? Blob(b, b + n) : Blob();
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) fail(db_);
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// One writing operation = one transaction. IMMEDIATE takes the write lock
// up front, so a busy file is waited for (busy timeout) at the start rather
// than failing half-way on a lock upgrade. Inside a transaction that is
// already open (Database::WriteTransaction) an operation becomes a savepoint,
// so it still undoes itself on failure and commits with the outer one.
bool begin_tx(sqlite3* db) {
  // Autocommit is off exactly while a transaction is open on this connection.
  const bool nested = sqlite3_get_autocommit(db) == 0;
  // The savepoints share one name, which still works when they nest, because RELEASE and ROLLBACK
  // TO act on the most recent one of that name.
  exec(db, nested ? "SAVEPOINT op" : "BEGIN IMMEDIATE");
  return nested;
}

void commit_tx(sqlite3* db, bool nested) { exec(db, nested ? "RELEASE op" : "COMMIT"); }

// Called from destructors, so a failure is ignored: throwing there would end the program, and
// SQLite may already have rolled back on its own. ROLLBACK TO undoes the changes but leaves the
// savepoint open, hence the RELEASE after it.
void rollback_tx(sqlite3* db, bool nested) {
  sqlite3_exec(db, nested ? "ROLLBACK TO op; RELEASE op" : "ROLLBACK", nullptr, nullptr, nullptr);
}

// Holds the transaction or savepoint of one operation. Declared ahead of the operation's
// statements, it is destroyed after them, so they are finalized before a rollback runs.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db), nested_(begin_tx(db)) {}
  ~Tx() {
    if (!done_) rollback_tx(db_, nested_);
  }
  void commit() {
    commit_tx(db_, nested_);
    // Set only once the commit has gone through; if COMMIT throws, the destructor still rolls
    // back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool nested_;
  bool done_ = false;
};

std::int64_t scalar_int(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  return st.step() ? st.i64(0) : 0;
}

// ---------------------------------------------------------------------------
// Schema

const char* SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS items (
  item_id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_name TEXT,
  sku_number TEXT,
  details TEXT,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  dim_a_mm REAL,
  dim_b_mm REAL,
  dim_c_mm REAL,
  dims_status TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS item_vectors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL REFERENCES items(item_id) ON DELETE CASCADE,
  vector BLOB NOT NULL,
  color_mode TEXT NOT NULL,
  tray_mode INTEGER NOT NULL,
  thumbnail BLOB,
  length_mm REAL,
  width_mm REAL,
  area_mm2 REAL,
  aspect_ratio REAL,
  perimeter_mm REAL,
  augmentation_info TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id INTEGER NOT NULL REFERENCES items(item_id) ON DELETE CASCADE,
  score REAL NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_pin (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pin_hash TEXT NOT NULL,
  pin_salt TEXT NOT NULL,
  q1 TEXT NOT NULL,
  a1_hash TEXT NOT NULL,
  a1_salt TEXT NOT NULL,
  q2 TEXT NOT NULL,
  a2_hash TEXT NOT NULL,
  a2_salt TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
-- Local features of a stored capture (its saved image's first vector row),
-- for the geometric check of a match; rebuilt from the archive when missing.
CREATE TABLE IF NOT EXISTS capture_features (
  vector_id INTEGER PRIMARY KEY REFERENCES item_vectors(id) ON DELETE CASCADE,
  features BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_items_sku ON items(sku_number);
CREATE INDEX IF NOT EXISTS idx_items_name ON items(item_name);
CREATE UNIQUE INDEX IF NOT EXISTS uq_items_sku ON items(sku_number) WHERE sku_number IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_items_name_nosku ON items(item_name)
  WHERE sku_number IS NULL AND item_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_item_vectors_item ON item_vectors(item_id);
CREATE INDEX IF NOT EXISTS idx_scan_history_item ON scan_history(item_id);
)SQL";

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added to SCHEMA_SQL
// needs an entry of this type too, or older files will lack it. SQLite adds a NOT NULL column only
// with a non-null default, as is_deleted and enabled have.
struct ColumnAdd {
  const char* table;
  const char* column;
  const char* alter_sql;
};

// Columns that older files may lack, with the statement that adds each.
const ColumnAdd MIGRATIONS[] = {
    {"item_vectors", "thumbnail", "ALTER TABLE item_vectors ADD COLUMN thumbnail BLOB"},
    {"item_vectors", "length_mm", "ALTER TABLE item_vectors ADD COLUMN length_mm REAL"},
    {"item_vectors", "width_mm", "ALTER TABLE item_vectors ADD COLUMN width_mm REAL"},
    {"item_vectors", "area_mm2", "ALTER TABLE item_vectors ADD COLUMN area_mm2 REAL"},
    {"item_vectors", "aspect_ratio", "ALTER TABLE item_vectors ADD COLUMN aspect_ratio REAL"},
    {"item_vectors", "perimeter_mm", "ALTER TABLE item_vectors ADD COLUMN perimeter_mm REAL"},
    {"item_vectors", "augmentation_info", "ALTER TABLE item_vectors ADD COLUMN augmentation_info TEXT"},
    {"items", "is_deleted", "ALTER TABLE items ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0"},
    {"items", "dim_a_mm", "ALTER TABLE items ADD COLUMN dim_a_mm REAL"},
    {"items", "dim_b_mm", "ALTER TABLE items ADD COLUMN dim_b_mm REAL"},
    {"items", "dim_c_mm", "ALTER TABLE items ADD COLUMN dim_c_mm REAL"},
    {"items", "dims_status", "ALTER TABLE items ADD COLUMN dims_status TEXT"},
    {"app_pin", "enabled", "ALTER TABLE app_pin ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1"},
};

std::set<std::string> table_columns(sqlite3* db, const std::string& table) {
  Stmt st(db, "SELECT name FROM pragma_table_info(?)");
  st.bind(1, table);
  std::set<std::string> cols;
  while (st.step()) cols.insert(st.text(0));
  return cols;
}

// Names of the tables and indexes SCHEMA_SQL creates, read from its text so
// that the check below can never fall behind it.
std::vector<std::string> schema_object_names() {
  // Finds only statements spelt with IF NOT EXISTS and captures the name after it. An object
  // created in SCHEMA_SQL without those words would go unnoticed by schema_current.
  static const std::regex CREATE(R"(CREATE\s+(?:UNIQUE\s+)?(?:TABLE|INDEX)\s+IF\s+NOT\s+EXISTS\s+(\w+))");
  std::vector<std::string> names;
  const std::string sql = SCHEMA_SQL;
  for (std::sregex_iterator it(sql.begin(), sql.end(), CREATE), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

// Whether every table, index and migrated column is there and nothing old is
// left to drop. Reading this needs no write lock, so a file that is already
// current opens while another process is writing to it.
bool schema_current(sqlite3* db) {
  std::set<std::string> present;
  Stmt st(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
  while (st.step()) present.insert(st.text(0));
  // A file that still holds this table is sent through setup_schema, which drops it.
  if (present.count("users")) return false;
  for (const auto& name : schema_object_names())
    if (!present.count(name)) return false;
  std::map<std::string, std::set<std::string>> cols;
  for (const auto& m : MIGRATIONS) {
    // Several migrations name the same table, so its columns are read once and kept for the
    // entries that follow.
    if (!cols.count(m.table)) cols[m.table] = table_columns(db, m.table);
    if (!cols[m.table].count(m.column)) return false;
  }
  return true;
}

// With a write-ahead log, readers (the desktop program, `items list`) keep
// reading while another process holds a long write such as a full catalog
// load. The mode is stored in the file, so this only switches it once; the
// switch needs the file to itself and is simply tried again at the next open
// when another process has it busy.
void use_write_ahead_log(sqlite3* db) {
  // Much shorter than the usual wait, so a busy file does not hold up opening for five seconds
  // just for this switch.
  constexpr int SWITCH_WAIT_MS = 200;
  sqlite3_busy_timeout(db, SWITCH_WAIT_MS);
  // The result is ignored on purpose: when the switch fails, the file stays in its former journal
  // mode and the steps after it work there as well.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
}

// ---------------------------------------------------------------------------
// Items

const char* ITEM_COLS =
    "i.item_id, i.item_name, i.sku_number, i.details, i.is_deleted, i.dim_a_mm, i.dim_b_mm, i.dim_c_mm, "
    "i.dims_status, i.created_at";
// Must equal the number of columns in ITEM_COLS. recent_scans reads its own columns right behind
// them, at 10 and 11.
constexpr int ITEM_NCOLS = 10;

// Reads by position, so the order here has to follow ITEM_COLS. A column added there needs a line
// here and a higher ITEM_NCOLS.
ItemRow read_item(const Stmt& st) {
  ItemRow r;
  r.item_id = st.i64(0);
  r.item_name = st.opt_text(1);
  r.sku_number = st.opt_text(2);
  r.details = st.opt_text(3);
  r.is_deleted = st.i64(4) != 0;
  r.dim_a_mm = st.opt_dbl(5);
  r.dim_b_mm = st.opt_dbl(6);
  r.dim_c_mm = st.opt_dbl(7);
  r.dims_status = st.opt_text(8);
  r.created_at = st.text(9);
  return r;
}

// The column names carry the prefix i., so the SQL in `after` must give the items table that
// alias.
std::string sql_with_cols(const std::string& before, const std::string& after) {
  return before + ITEM_COLS + after;
}

// Absent and empty text are the same "no value" for an identifier.
std::optional<std::string> ident(const std::optional<std::string>& v) {
  // Storing NULL matters to the unique indexes: uq_items_sku skips NULL, so many items may lack a
  // SKU, whereas two rows with an empty text as their SKU would collide.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Absent details and JSON null both become SQL NULL, which upsert_item takes as "keep what is
// stored" and update_item as "clear it". An empty object is a value of its own and is stored as
// {}.
std::optional<std::string> details_text(const std::optional<Json>& details) {
  if (!details) return std::nullopt;
  if (details->is_null()) return std::nullopt;
  if (!details->is_object()) throw std::invalid_argument("item details must be a JSON object");
  return details->dump(-1, ' ', true);
}

// The row the given identifiers key to: by SKU when there is one (deleted
// or not), else the SKU-less row with that name.
std::optional<ItemId> find_key_row(sqlite3* db, const std::optional<std::string>& name,
                                   const std::optional<std::string>& sku) {
  // The two lookups mirror the two partial unique indexes, so at most one row can match. Hidden
  // rows are found too, because a new row with their key would break the index. With neither
  // identifier the second query compares with NULL and finds nothing.
  if (sku) {
    Stmt st(db, "SELECT item_id FROM items WHERE sku_number = ? LIMIT 1");
    st.bind(1, *sku);
    if (st.step()) return st.i64(0);
    return std::nullopt;
  }
  Stmt st(db, "SELECT item_id FROM items WHERE sku_number IS NULL AND item_name = ? LIMIT 1");
  st.bind(1, name);
  if (st.step()) return st.i64(0);
  return std::nullopt;
}

// Number of active vector rows, from the small item_id index only.
size_t active_vector_count(sqlite3* db) {
  // Used just to reserve memory. The rows are read by a later statement, so a count that has
  // changed meanwhile costs a reallocation or some spare room, not a wrong result.
  return static_cast<size_t>(scalar_int(
      db, "SELECT COUNT(*) FROM item_vectors v JOIN items i ON i.item_id = v.item_id WHERE i.is_deleted = 0"));
}

const char* NEED_IDENT = "item requires at least one of item_name / sku_number";

// ---------------------------------------------------------------------------
// Vectors

void copy_floats(float* dst, const void* src, size_t n) {
  // Stored vectors are little-endian float32. They are copied with memcpy because a blob from
  // SQLite need not be aligned for float.
  std::memcpy(dst, src, n * sizeof(float));
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < n; ++i) {
      std::uint32_t u;
      std::memcpy(&u, dst + i, 4);
      u = __builtin_bswap32(u);
      std::memcpy(dst + i, &u, 4);
    }
  }
}

// Appends one stored blob as a matrix row; all rows must agree in length.
// The matrix is sized once from the expected row count: growing a matrix of
// tens of megabytes step by step costs more than reading it.
void append_row(VectorMatrix& m, const std::pair<const void*, size_t>& blob, size_t expected_rows) {
  // The blob must stay valid only during this call, as its values are copied into the matrix.
  auto [p, n] = blob;
  if (n % 4 != 0) throw DatabaseError("a stored vector is damaged (" + std::to_string(n) + " bytes)");
  // Four bytes per value: a blob of 1,024 bytes is a row of 256 columns, while one of 1,026 bytes
  // was refused above.
  int d = static_cast<int>(n / 4);
  if (m.rows == 0) {
    // The first row fixes the width that later rows are held to.
    m.cols = d;
  } else if (d != m.cols) {
    throw DatabaseError("stored vectors differ in length (" + std::to_string(m.cols) + " and " + std::to_string(d) +
                        " values)");
  }
  size_t off = m.data.size();
  // Reserved here because the width is unknown until the first row: 10,000 expected rows of 256
  // values reserve 2,560,000 floats. The row count is raised at the very end, since both tests for
  // the first row rely on it still being 0.
  if (m.rows == 0 && expected_rows > 0) m.data.reserve(expected_rows * static_cast<size_t>(d));
  m.data.resize(off + static_cast<size_t>(d));
  copy_floats(m.data.data() + off, p, static_cast<size_t>(d));
  ++m.rows;
}

// ---------------------------------------------------------------------------
// PIN helpers

bool is_space_cp(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// Surrounding white space (any Unicode white space) removed.
std::string strip_ws(const std::string& s) {
  // Works on UTF-16 positions moved by whole code points, so a surrogate pair is never split. The
  // second loop stops at b, and a text of nothing but white space therefore comes out empty.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  int32_t b = 0, e = u.length();
  while (b < e && is_space_cp(u.char32At(b))) b = u.moveIndex32(b, 1);
  while (e > b) {
    // e is exclusive, so the code point to test is the one before it.
    int32_t prev = u.moveIndex32(e, -1);
    if (!is_space_cp(u.char32At(prev))) break;
    e = prev;
  }
  std::string out;
  u.tempSubStringBetween(b, e).toUTF8String(out);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. The early return reveals
// just a difference in length, and the texts compared here are hashes, whose length does not
// depend on the secret.
bool equal_ct(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The single row of app_pin. The PIN and the answers exist only as salted hashes; the questions
// are readable text because they have to be shown again.
struct PinRecord {
  std::string pin_hash, pin_salt, q1, a1_hash, a1_salt, q2, a2_hash, a2_salt;
  bool enabled = true;
};

// PinRecord is filled by position, so the SELECT list must keep the order of its fields. Absent
// means that no PIN has been set.
std::optional<PinRecord> read_pin(sqlite3* db) {
  Stmt st(db,
          "SELECT pin_hash, pin_salt, q1, a1_hash, a1_salt, q2, a2_hash, a2_salt, enabled FROM app_pin WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return PinRecord{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                   st.text(5), st.text(6), st.text(7), st.i64(8) != 0};
}

// Strips the input as _validate_pin did before the hash was stored, so 1234 with a space behind it
// still matches. The enabled flag plays no part here.
bool pin_matches(const PinRecord& r, const std::string& pin) {
  return equal_ct(_hash_secret(strip_ws(pin), r.pin_salt), r.pin_hash);
}

bool answers_match(const PinRecord& r, const std::string& a1, const std::string& a2) {
  // Both hashes are always computed and compared, so which one was wrong
  // cannot be learnt from the time taken.
  bool ok1 = equal_ct(_hash_secret(normalize_answer(a1), r.a1_salt), r.a1_hash);
  bool ok2 = equal_ct(_hash_secret(normalize_answer(a2), r.a2_salt), r.a2_hash);
  // & rather than && avoids a branch on the first result.
  return ok1 & ok2;
}

struct Hashed {
  std::string hash, salt;
};

// Draws a fresh salt for each call, so equal secrets get different hashes. The two parts must be
// stored together, since the hash cannot be checked without its salt.
Hashed hash_new(const std::string& secret) {
  std::string salt = _new_salt();
  return {_hash_secret(secret, salt), salt};
}

}  // namespace

// ---------------------------------------------------------------------------
// Module-level operations

Blob vec_to_blob(const Vector& v) {
  // The stored form is four little-endian bytes per value whatever the machine, so a file can move
  // between platforms: 256 values give 1,024 bytes. copy_floats is the reverse and must change
  // with it.
  Blob b(v.size() * 4);
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  if constexpr (std::endian::native == std::endian::big) {
    // Reverses the bytes of each value in place: bytes 0 1 2 3 become 3 2 1 0.
    for (size_t i = 0; i < b.size(); i += 4) {
      std::swap(b[i], b[i + 3]);
      std::swap(b[i + 1], b[i + 2]);
    }
  }
  return b;
}

// Narrows each double to float first, so values read back may differ slightly from those passed
// in.
Blob vec_to_blob(const std::vector<double>& v) { return vec_to_blob(Vector(v.begin(), v.end())); }

// The reverse of vec_to_blob; an empty blob gives an empty vector.
Vector blob_to_vec(const Blob& b) {
  if (b.size() % 4 != 0) throw DatabaseError("a vector blob must hold whole float32 values");
  Vector v(b.size() / 4);
  if (!v.empty()) copy_floats(v.data(), b.data(), v.size());
  return v;
}

// UTC in one fixed layout, so these texts sort in time order. Resolution is one second; where rows
// need an exact order, the queries go by id instead.
std::string _now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // Windows takes these two arguments in the opposite order to gmtime_r.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string _new_salt() {
  unsigned char b[SALT_BYTES];
  // RAND_bytes reports success as 1. Anything else throws, because the buffer could then not be
  // relied on as random.
  if (RAND_bytes(b, static_cast<int>(SALT_BYTES)) != 1)
    throw std::runtime_error("the system's secure random source failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(b), SALT_BYTES));
}

// PBKDF2 with HMAC-SHA256, 32 bytes returned as 64 hex digits. The stored record names neither
// iteration count nor digest, so changing PW_ITERS, the digest or the output length would make
// existing PINs and answers stop matching.
std::string _hash_secret(const std::string& secret, const std::string& salt_hex) {
  // The salt enters the hash as its decoded bytes, not as hex text; a text that does not decode is
  // reported as a damaged record.
  auto salt = from_hex(salt_hex);
  if (!salt) throw DatabaseError("the stored PIN record is damaged (salt)");
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        PW_ITERS, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Trims an answer, reduces inner runs of white space to one space and folds case, so "  New   York
// " becomes "new york". Storing and checking must both use it: the hashes are made from this form,
// and a change here would invalidate stored answers.
std::string normalize_answer(const std::string& answer) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(answer);
  icu::UnicodeString collapsed;
  bool pending_space = false;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    if (is_space_cp(c)) {
      // A space is owed only when text came before it, which drops leading white space. It is
      // written once another character follows, so trailing white space disappears as well.
      pending_space = !collapsed.isEmpty();
      continue;
    }
    if (pending_space) collapsed.append(static_cast<UChar>(' '));
    pending_space = false;
    collapsed.append(c);
  }
  std::string out;
  collapsed.toUTF8String(out);
  return case_fold(out);
}

// Returns the trimmed PIN, which is the text to hash. Only ASCII digits pass, so the byte count
// compared with the limits is the number of digits. The test for empty is needed because all_of is
// true for an empty range.
std::string _validate_pin(const std::string& pin) {
  std::string p = strip_ws(pin);
  bool digits = !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw ValidationError("PIN must contain digits only.");
  if (static_cast<int>(p.size()) < PIN_MIN_LEN || static_cast<int>(p.size()) > PIN_MAX_LEN)
    throw ValidationError("PIN must be " + std::to_string(PIN_MIN_LEN) + "\u2013" + std::to_string(PIN_MAX_LEN) +
                          " digits.");
  return p;
}

// Returns trimmed questions and normalized answers, ready for hash_new. Questions that differ just
// in letter case count as the same, and an answer of nothing but white space counts as missing.
// The two answers may be equal.
PinQuestions _validate_questions(const PinQuestions& in) {
  PinQuestions q;
  q.q1 = strip_ws(in.q1);
  q.q2 = strip_ws(in.q2);
  if (q.q1.empty() || q.q2.empty()) throw ValidationError("Both security questions are required.");
  if (case_fold(q.q1) == case_fold(q.q2)) throw ValidationError("Pick two different security questions.");
  q.a1 = normalize_answer(in.a1);
  q.a2 = normalize_answer(in.a2);
  if (q.a1.empty() || q.a2.empty()) throw ValidationError("Both security answers are required.");
  return q;
}

// ---------------------------------------------------------------------------
// Database

Database::Database(const std::string& path) {
  log_errors("Database.open", [&] {
    path_ = path.empty() ? paths::db_path() : path;
    // conn() compares the calling thread with this one from now on.
    owner_ = std::this_thread::get_id();
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite usually returns a handle even when opening fails; it carries the message and must
      // be closed. A null handle means there was no memory for one.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw DatabaseError("cannot open the database " + path_ + ": " + msg);
    }
    // A constructor that throws does not run the destructor, so a failure in any of these steps
    // has to close the connection here.
    try {
      sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
      // SQLite keeps this setting per connection, not in the file, so it is made at each open.
      // delete_item and clear_item_training count on the cascades it enables.
      exec(db_, "PRAGMA foreign_keys = ON");
      if (scalar_int(db_, "PRAGMA foreign_keys") != 1)
        throw DatabaseError("this SQLite build cannot enforce foreign keys");
      // Done before set-up because the journal mode cannot be switched to or from WAL inside a
      // transaction.
      use_write_ahead_log(db_);
      // Only a file that needs set-up takes the write lock for it.
      if (!schema_current(db_)) setup_schema();
      shared::tidy_tables(db_);
      setup_code_tables();
      // Every insert, update or delete of a catalog row (cascades included)
      // bumps the version; the scan history does not.
      sqlite3_update_hook(
          db_,
          [](void* self, int, const char*, const char* table, sqlite3_int64) {
            // SQLite keeps the raw `this`, so the object must stay at its address while the
            // connection is open. The hook fires as rows change, not at commit, so a change that
            // is rolled back has still raised the version.
            if (std::strcmp(table, "items") == 0 || std::strcmp(table, "item_vectors") == 0)
              ++static_cast<Database*>(self)->catalog_version_;
          },
          this);
    } catch (...) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw;
    }
  });
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

// Creates missing objects first, then adds missing columns, all in one transaction, so a failure
// leaves the file as it was. Because the indexes come before the ALTER statements, an index in
// SCHEMA_SQL on a migrated column would fail for an older file.
void Database::setup_schema() {
  Tx tx(db_);
  exec(db_, SCHEMA_SQL);
  std::map<std::string, std::set<std::string>> cols;
  for (const auto& m : MIGRATIONS) {
    // Read again under the write lock: another process may have added the columns while this one
    // waited, and adding a column twice is an error.
    if (!cols.count(m.table)) cols[m.table] = table_columns(db_, m.table);
    if (!cols[m.table].count(m.column)) exec(db_, m.alter_sql);
  }
  exec(db_, "DROP TABLE IF EXISTS users");
  tx.commit();
}

// The gate for operations on the connection: it refuses a foreign thread and a closed database. op
// only puts the caller's name into the message.
sqlite3* Database::conn(const char* op) const {
  if (std::this_thread::get_id() != owner_)
    throw DatabaseError(std::string("Database.") + op +
                        ": the database connection belongs to the thread that opened it and cannot be used from "
                        "another thread");
  if (!db_) throw DatabaseError(std::string("Database.") + op + ": the database is closed");
  return db_;
}

// SQLite changes this number when another connection commits to the file, not for commits made
// here; catalog_version_ follows those. Values can be compared only when they come from the same
// connection.
std::uint64_t Database::data_version() {
  return log_errors("Database.data_version",
                    [&] { return static_cast<std::uint64_t>(scalar_int(conn("data_version"), "PRAGMA data_version")); });
}

// Joins several operations into one commit: a Tx opened while this is alive becomes a savepoint.
// The thread and open checks happen once, here, and the raw handle is kept, so the object must end
// before close() is called.
Database::WriteTransaction::WriteTransaction(Database& db) : db_(db.conn("WriteTransaction")), nested_(begin_tx(db_)) {}

Database::WriteTransaction::~WriteTransaction() {
  if (!done_) rollback_tx(db_, nested_);
}

void Database::WriteTransaction::commit() {
  commit_tx(db_, nested_);
  done_ = true;
}

// A second call does nothing. The thread check applies only while the database is still open.
void Database::close() {
  log_errors("Database.close", [&] {
    if (!db_) return;
    conn("close");
    sqlite3_close_v2(db_);
    db_ = nullptr;
  });
}

// --- items -----------------------------------------------------------------

ItemId Database::upsert_item(const std::optional<std::string>& item_name, const std::optional<std::string>& sku_number,
                             const std::optional<Json>& details) {
  return log_errors("Database.upsert_item", [&]() -> ItemId {
    sqlite3* db = conn("upsert_item");
    // From here on an empty identifier counts as absent. Validation and details_text come before
    // the transaction, so bad input is refused without taking the write lock.
    auto name = ident(item_name), sku = ident(sku_number);
    if (!name && !sku) throw ValidationError(NEED_IDENT);
    auto det = details_text(details);
    Tx tx(db);
    ItemId id;
    // Looked up under the write lock, so no other process can insert the same key before this
    // write. With a SKU the row is found by SKU and may be renamed; without one, an item of that
    // name that has a SKU is left alone and a SKU-less row is added.
    if (auto found = find_key_row(db, name, sku)) {
      id = *found;
      // COALESCE keeps the stored details when none are given, and is_deleted = 0 brings a hidden
      // item back, with its id and its vectors.
      Stmt st(db,
              "UPDATE items SET item_name = ?, sku_number = ?, details = COALESCE(?, details), is_deleted = 0 "
              "WHERE item_id = ?");
      st.bind(1, name).bind(2, sku).bind(3, det).bind(4, id).run();
    } else {
      Stmt st(db, "INSERT INTO items (item_name, sku_number, details, created_at) VALUES (?, ?, ?, ?)");
      st.bind(1, name).bind(2, sku).bind(3, det).bind(4, _now()).run();
      // Must be read before another insert on this connection, which would replace it.
      id = sqlite3_last_insert_rowid(db);
    }
    tx.commit();
    return id;
  });
}

// Overwrites name, SKU and details together, so absent details clear the stored ones, unlike in
// upsert_item. The hidden flag stays as it is, and an id that does not exist changes nothing and
// raises no error.
void Database::update_item(ItemId item_id, const std::optional<std::string>& item_name,
                           const std::optional<std::string>& sku_number, const std::optional<Json>& details) {
  log_errors("Database.update_item", [&] {
    sqlite3* db = conn("update_item");
    auto name = ident(item_name), sku = ident(sku_number);
    if (!name && !sku) throw ValidationError(NEED_IDENT);
    auto det = details_text(details);
    Tx tx(db);
    // Finding the item itself is fine. A different row with the key, hidden ones included, gives a
    // readable message here instead of the unique index's error.
    if (auto other = find_key_row(db, name, sku); other && *other != item_id) {
      throw ValidationError(sku ? "another item already uses SKU " + *sku : "another item already uses name " + *name);
    }
    Stmt st(db, "UPDATE items SET item_name = ?, sku_number = ?, details = ? WHERE item_id = ?");
    st.bind(1, name).bind(2, sku).bind(3, det).bind(4, item_id).run();
    tx.commit();
  });
}

// Removes the row for good, and its vectors, capture features and scans by cascade.
// mark_deleted_except merely hides items and keeps their training.
void Database::delete_item(ItemId item_id) {
  log_errors("Database.delete_item", [&] {
    sqlite3* db = conn("delete_item");
    Tx tx(db);
    Stmt(db, "DELETE FROM items WHERE item_id = ?").bind(1, item_id).run();
    tx.commit();
  });
}

std::vector<ItemRow> Database::list_items(bool include_deleted) {
  return log_errors("Database.list_items", [&] {
    sqlite3* db = conn("list_items");
    std::string sql = sql_with_cols("SELECT ", include_deleted ? " FROM items i" : " FROM items i WHERE i.is_deleted = 0");
    // Items without a SKU are sorted in by their name among the SKUs; the id settles ties, so the
    // order is repeatable.
    sql += " ORDER BY COALESCE(i.sku_number, i.item_name), i.item_id";
    Stmt st(db, sql.c_str());
    std::vector<ItemRow> rows;
    while (st.step()) rows.push_back(read_item(st));
    return rows;
  });
}

std::optional<ItemRow> Database::get_item(ItemId item_id) {
  return log_errors("Database.get_item", [&]() -> std::optional<ItemRow> {
    sqlite3* db = conn("get_item");
    // The temporary string lives until the constructor returns, which is enough: SQLite keeps its
    // own copy of the SQL.
    Stmt st(db, sql_with_cols("SELECT ", " FROM items i WHERE i.item_id = ?").c_str());
    st.bind(1, item_id);
    if (st.step()) return read_item(st);
    return std::nullopt;
  });
}

std::set<ItemId> Database::item_ids() {
  return log_errors("Database.item_ids", [&] {
    // Hidden items are included, unlike in item_count and has_item.
    Stmt st(conn("item_ids"), "SELECT item_id FROM items");
    std::set<ItemId> ids;
    while (st.step()) ids.insert(st.i64(0));
    return ids;
  });
}

// Hides the active items not in keep_ids and returns how many were newly hidden. An empty list
// hides the whole catalog. A kept item that is already hidden stays hidden; upsert_item is what
// brings one back.
int Database::mark_deleted_except(const std::vector<ItemId>& keep_ids) {
  return log_errors("Database.mark_deleted_except", [&] {
    sqlite3* db = conn("mark_deleted_except");
    // The kept ids go through a temporary table: a list of any length, with
    // no bound-parameter limit and no SQL built from values.
    Tx tx(db);
    exec(db, "CREATE TEMP TABLE IF NOT EXISTS _keep_ids (id INTEGER PRIMARY KEY)");
    // The temporary table lasts as long as the connection, so it is emptied before use.
    exec(db, "DELETE FROM temp._keep_ids");
    {
      // OR IGNORE lets keep_ids contain the same id twice. The block finalizes this statement
      // before the table is read below.
      Stmt ins(db, "INSERT OR IGNORE INTO temp._keep_ids (id) VALUES (?)");
      for (ItemId id : keep_ids) {
        ins.bind(1, id).run();
        ins.reset();
      }
    }
    Stmt(db, "UPDATE items SET is_deleted = 1 WHERE is_deleted = 0 AND item_id NOT IN (SELECT id FROM temp._keep_ids)")
        .run();
    // Must be read before the next DELETE, which would replace the count.
    int changed = sqlite3_changes(db);
    exec(db, "DELETE FROM temp._keep_ids");
    tx.commit();
    return changed;
  });
}

int Database::deleted_count() {
  return log_errors("Database.deleted_count", [&] {
    return static_cast<int>(scalar_int(conn("deleted_count"), "SELECT COUNT(*) FROM items WHERE is_deleted = 1"));
  });
}

int Database::item_count() {
  return log_errors("Database.item_count", [&] {
    return static_cast<int>(scalar_int(conn("item_count"), "SELECT COUNT(*) FROM items WHERE is_deleted = 0"));
  });
}

// Looks at active items only and stops at the first vector found.
bool Database::has_trained_item() {
  return log_errors("Database.has_trained_item", [&] {
    return scalar_int(conn("has_trained_item"),
                      "SELECT EXISTS (SELECT 1 FROM item_vectors v JOIN items i ON i.item_id = v.item_id "
                      "WHERE i.is_deleted = 0)") != 0;
  });
}

bool Database::has_item() {
  return log_errors("Database.has_item", [&] {
    return scalar_int(conn("has_item"), "SELECT EXISTS (SELECT 1 FROM items WHERE is_deleted = 0)") != 0;
  });
}

// Hidden items that still have vectors are included, unlike in has_trained_item; is_trained makes
// no difference between them either.
std::set<ItemId> Database::trained_item_ids() {
  return log_errors("Database.trained_item_ids", [&] {
    Stmt st(conn("trained_item_ids"), "SELECT DISTINCT item_id FROM item_vectors");
    std::set<ItemId> ids;
    while (st.step()) ids.insert(st.i64(0));
    return ids;
  });
}

bool Database::is_trained(ItemId item_id) {
  return log_errors("Database.is_trained", [&] {
    Stmt st(conn("is_trained"), "SELECT EXISTS (SELECT 1 FROM item_vectors WHERE item_id = ?)");
    st.bind(1, item_id);
    return st.step() && st.i64(0) != 0;
  });
}

// Sets all three sizes and the status at once: an absent size is stored as NULL and replaces an
// earlier value.
void Database::set_item_dimensions(ItemId item_id, std::optional<double> dim_a, std::optional<double> dim_b,
                                   std::optional<double> dim_c, const std::string& status) {
  log_errors("Database.set_item_dimensions", [&] {
    sqlite3* db = conn("set_item_dimensions");
    Tx tx(db);
    Stmt(db, "UPDATE items SET dim_a_mm = ?, dim_b_mm = ?, dim_c_mm = ?, dims_status = ? WHERE item_id = ?")
        .bind(1, dim_a)
        .bind(2, dim_b)
        .bind(3, dim_c)
        .bind(4, status)
        .bind(5, item_id)
        .run();
    tx.commit();
  });
}

// --- vectors ---------------------------------------------------------------

int Database::add_vectors(ItemId item_id, const std::vector<Vector>& vectors, const std::string& color_mode,
                          bool tray_mode, const std::optional<std::vector<std::optional<Blob>>>& thumbnails,
                          const std::optional<std::vector<std::optional<Dimensions>>>& dims,
                          const std::optional<std::vector<std::optional<std::string>>>& aug_infos) {
  return log_errors("Database.add_vectors", [&] {
    sqlite3* db = conn("add_vectors");
    size_t n = vectors.size();
    // The shortest list given decides: 5 vectors with 3 thumbnails store 3 rows, and the rest are
    // dropped without an error. A list that is absent sets no limit.
    if (thumbnails) n = std::min(n, thumbnails->size());
    if (dims) n = std::min(n, dims->size());
    if (aug_infos) n = std::min(n, aug_infos->size());
    if (n == 0) return 0;
    // Taken once, so the rows of one call share a time.
    const std::string created = _now();
    Tx tx(db);
    Stmt st(db,
            "INSERT INTO item_vectors (item_id, vector, color_mode, tray_mode, thumbnail, length_mm, width_mm, "
            "area_mm2, aspect_ratio, perimeter_mm, augmentation_info, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (size_t i = 0; i < n; ++i) {
      Blob blob = vec_to_blob(vectors[i]);
      st.bind(1, item_id).bind_blob(2, blob.data(), blob.size()).bind(3, color_mode).bind(4, tray_mode ? 1 : 0);
      const std::optional<Blob>* thumb = thumbnails ? &(*thumbnails)[i] : nullptr;
      // A row with a thumbnail starts a saved image, and rows with NULL here are counted by
      // _saved_image_groups as further vectors of that image. The caller's order of vectors is
      // therefore significant.
      if (thumb && *thumb) st.bind_blob(5, (*thumb)->data(), (*thumb)->size());
      else st.bind_null(5);
      const std::optional<Dimensions>* d = dims ? &(*dims)[i] : nullptr;
      if (d && *d) {
        st.bind(6, (*d)->length_mm).bind(7, (*d)->width_mm).bind(8, (*d)->area_mm2).bind(9, (*d)->aspect_ratio);
        st.bind(10, (*d)->perimeter_mm);
      } else {
        for (int c = 6; c <= 10; ++c) st.bind_null(c);
      }
      st.bind(11, aug_infos ? (*aug_infos)[i] : std::nullopt).bind(12, created);
      st.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.reset();
    }
    tx.commit();
    return static_cast<int>(n);
  });
}

// Rows lacking either size are skipped, so the result does not line up with the thumbnails;
// thumbnail_footprints does.
std::vector<Footprint2D> Database::item_footprints(ItemId item_id) {
  return log_errors("Database.item_footprints", [&] {
    Stmt st(conn("item_footprints"),
            "SELECT length_mm, width_mm FROM item_vectors WHERE item_id = ? AND length_mm IS NOT NULL "
            "AND width_mm IS NOT NULL ORDER BY id");
    st.bind(1, item_id);
    std::vector<Footprint2D> out;
    while (st.step()) out.push_back({st.dbl(0), st.dbl(1)});
    return out;
  });
}

// Active items only; an item appears once for each of its measured rows.
std::vector<ItemFootprint> Database::all_footprints() {
  return log_errors("Database.all_footprints", [&] {
    Stmt st(conn("all_footprints"),
            "SELECT v.item_id, v.length_mm, v.width_mm FROM item_vectors v JOIN items i ON i.item_id = v.item_id "
            "WHERE i.is_deleted = 0 AND v.length_mm IS NOT NULL AND v.width_mm IS NOT NULL ORDER BY v.id");
    std::vector<ItemFootprint> out;
    while (st.step()) out.push_back({st.i64(0), st.dbl(1), st.dbl(2)});
    return out;
  });
}

std::vector<Blob> Database::get_thumbnails(ItemId item_id) {
  return log_errors("Database.get_thumbnails", [&] {
    Stmt st(conn("get_thumbnails"),
            "SELECT thumbnail FROM item_vectors WHERE item_id = ? AND thumbnail IS NOT NULL ORDER BY id");
    st.bind(1, item_id);
    std::vector<Blob> out;
    while (st.step()) out.push_back(st.blob_copy(0));
    return out;
  });
}

// Same filter and order as get_thumbnails, so entry i belongs to thumbnail i. A thumbnail without
// a full size keeps its place as an absent entry.
std::vector<std::optional<Footprint2D>> Database::thumbnail_footprints(ItemId item_id) {
  return log_errors("Database.thumbnail_footprints", [&] {
    Stmt st(conn("thumbnail_footprints"),
            "SELECT length_mm, width_mm FROM item_vectors WHERE item_id = ? AND thumbnail IS NOT NULL ORDER BY id");
    st.bind(1, item_id);
    std::vector<std::optional<Footprint2D>> out;
    while (st.step()) {
      if (st.is_null(0) || st.is_null(1)) out.push_back(std::nullopt);
      else out.push_back(Footprint2D{st.dbl(0), st.dbl(1)});
    }
    return out;
  });
}

// Capture features go with the vector rows by cascade. The item and its stored dimensions remain.
void Database::clear_item_training(ItemId item_id) {
  log_errors("Database.clear_item_training", [&] {
    sqlite3* db = conn("clear_item_training");
    Tx tx(db);
    Stmt(db, "DELETE FROM item_vectors WHERE item_id = ?").bind(1, item_id).run();
    tx.commit();
  });
}

// Splits an item's rows into saved images: a row with a thumbnail opens a group and the rows up to
// the next thumbnail join it. Rows 4 (thumbnail), 5, 6, 9 (thumbnail), 10 give {4, 5, 6} and {9,
// 10}. Rows ahead of the first thumbnail belong to no image and are left out. No group is empty.
std::vector<std::vector<std::int64_t>> Database::_saved_image_groups(ItemId item_id) {
  Stmt st(conn("_saved_image_groups"),
          "SELECT id, thumbnail IS NOT NULL FROM item_vectors WHERE item_id = ? ORDER BY id");
  st.bind(1, item_id);
  std::vector<std::vector<std::int64_t>> groups;
  while (st.step()) {
    if (st.i64(1)) groups.emplace_back();
    if (!groups.empty()) groups.back().push_back(st.i64(0));
  }
  return groups;
}

// The first id of a group is its thumbnail row, so these are the ids capture_features lists, and a
// position here is the index delete_saved_image takes.
std::vector<std::int64_t> Database::saved_image_ids(ItemId item_id) {
  return log_errors("Database.saved_image_ids", [&] {
    std::vector<std::int64_t> out;
    for (const auto& g : _saved_image_groups(item_id)) out.push_back(g.front());
    return out;
  });
}

// index counts from 0 in the order of get_thumbnails. After a deletion the later images move down
// by one, so indexes fetched earlier no longer fit.
bool Database::delete_saved_image(ItemId item_id, int index) {
  return log_errors("Database.delete_saved_image", [&] {
    sqlite3* db = conn("delete_saved_image");
    Tx tx(db);
    // Read inside the transaction, so the ids cannot change before the delete.
    auto groups = _saved_image_groups(item_id);
    // Leaving without a commit rolls back a transaction that has changed nothing.
    if (index < 0 || index >= static_cast<int>(groups.size())) return false;
    // A group is a contiguous run of the item's rows in id order, so one
    // range covers it whatever its size.
    const auto& g = groups[static_cast<size_t>(index)];
    // The item_id test is needed because other items' rows can lie inside the range: if this item
    // owns 4, 5 and 9 and another owns 6 to 8, the range 4 to 9 covers both.
    Stmt(db, "DELETE FROM item_vectors WHERE item_id = ? AND id >= ? AND id <= ?")
        .bind(1, item_id)
        .bind(2, g.front())
        .bind(3, g.back())
        .run();
    tx.commit();
    return true;
  });
}

// Row k of the matrix belongs to item_ids[k], and an item appears once per vector. The id order
// makes the result repeatable.
VectorSet Database::all_vectors() {
  return log_errors("Database.all_vectors", [&] {
    sqlite3* db = conn("all_vectors");
    size_t expected = active_vector_count(db);
    Stmt st(db,
            "SELECT v.item_id, v.vector FROM item_vectors v JOIN items i ON i.item_id = v.item_id "
            "WHERE i.is_deleted = 0 ORDER BY v.id");
    VectorSet out;
    out.item_ids.reserve(expected);
    while (st.step()) {
      // The blob points into SQLite's memory and is copied here before the next step invalidates
      // it.
      append_row(out.matrix, st.blob(1), expected);
      out.item_ids.push_back(st.i64(0));
    }
    return out;
  });
}

// Matrix rows, item_ids and footprints run in parallel, so each row must add exactly one entry to
// all three.
VectorSetWithDims Database::all_vectors_with_dims() {
  return log_errors("Database.all_vectors_with_dims", [&] {
    sqlite3* db = conn("all_vectors_with_dims");
    size_t expected = active_vector_count(db);
    Stmt st(db,
            "SELECT v.item_id, v.vector, v.length_mm, v.width_mm, v.area_mm2, v.aspect_ratio, v.perimeter_mm "
            "FROM item_vectors v JOIN items i ON i.item_id = v.item_id WHERE i.is_deleted = 0 ORDER BY v.id");
    VectorSetWithDims out;
    out.item_ids.reserve(expected);
    out.footprints.reserve(expected);
    while (st.step()) {
      append_row(out.matrix, st.blob(1), expected);
      out.item_ids.push_back(st.i64(0));
      // A footprint with a value missing stays absent as a whole: read as 0,
      // the missing value would be an infinitely different size and the
      // matcher would drop the item (or rank it by a size it never had).
      bool whole = true;
      // Columns 2 to 6 are the five sizes in the SELECT above, in the order Dimensions is filled.
      for (int c = 2; c <= 6; ++c) whole = whole && !st.is_null(c);
      if (whole) out.footprints.push_back(Dimensions{st.dbl(2), st.dbl(3), st.dbl(4), st.dbl(5), st.dbl(6)});
      else out.footprints.push_back(std::nullopt);
    }
    return out;
  });
}

// --- local features of stored captures -----------------------------------------

bool Database::put_capture_features(std::int64_t vector_id, const Blob& features, bool wait) {
  auto store = [&] {
    sqlite3* db = conn("put_capture_features");
    // Puts the normal wait back when the lambda is left, also by an exception; otherwise the
    // connection would go on failing at once on a lock.
    struct WaitAgain {
      sqlite3* db;
      bool restore;
      ~WaitAgain() {
        if (restore) sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
      }
    } wait_again{db, !wait};
    if (!wait) sqlite3_busy_timeout(db, 0);
    // A single statement is a transaction of its own, so no Tx is needed. Features already stored
    // for the vector are replaced, and an id without a vector row is refused by the foreign key.
    Stmt(db, "INSERT OR REPLACE INTO capture_features (vector_id, features, created_at) VALUES (?, ?, ?)")
        .bind(1, vector_id)
        .bind_blob(2, features.data(), features.size())
        .bind(3, _now())
        .run();
  };
  if (!wait) {
    // Another connection writing (a sync, a save) is no fault here: the
    // caller tries again later, so it is told without an error in the log.
    try {
      store();
      return true;
    } catch (const DatabaseError& e) {
      // Any other failure falls through to the second attempt below, which runs inside log_errors.
      if (e.busy) return false;
    }
  }
  log_errors("Database.put_capture_features", store);
  return true;
}

// The LEFT JOIN keeps captures that have no features yet; they come back with `features` absent,
// so the caller can see what is still to be computed.
std::vector<CaptureFeaturesRow> Database::capture_features(ItemId item_id) {
  return log_errors("Database.capture_features", [&] {
    Stmt st(conn("capture_features"),
            "SELECT v.id, f.features FROM item_vectors v LEFT JOIN capture_features f ON f.vector_id = v.id "
            "WHERE v.item_id = ? AND v.thumbnail IS NOT NULL ORDER BY v.id");
    st.bind(1, item_id);
    std::vector<CaptureFeaturesRow> out;
    while (st.step()) {
      CaptureFeaturesRow r;
      r.vector_id = st.i64(0);
      if (!st.is_null(1)) r.features = st.blob_copy(1);
      out.push_back(std::move(r));
    }
    return out;
  });
}

// --- scan history ------------------------------------------------------------

void Database::add_scan(ItemId item_id, double score, int keep) {
  log_errors("Database.add_scan", [&] {
    sqlite3* db = conn("add_scan");
    // The insert and the trimming commit together. keep applies to the history as a whole, not per
    // item: 100 leaves the 100 newest scans of all items, and 0 removes the one just added too.
    Tx tx(db);
    Stmt(db, "INSERT INTO scan_history (item_id, score, created_at) VALUES (?, ?, ?)")
        .bind(1, item_id)
        .bind(2, score)
        .bind(3, _now())
        .run();
    // LIMIT -1 would mean "no limit" to SQLite; a negative keep keeps nothing.
    Stmt(db, "DELETE FROM scan_history WHERE id NOT IN (SELECT id FROM scan_history ORDER BY id DESC LIMIT ?)")
        .bind(1, std::max(keep, 0))
        .run();
    tx.commit();
  });
}

// As add_scan, but with no wait for a lock: if another connection is writing, the scan fails at
// once. conn() comes first, so a foreign thread is refused before the timeout is touched.
void Database::add_scan_nowait(ItemId item_id, double score, int keep) {
  sqlite3* db = conn("add_scan_nowait");
  struct WaitAgain {
    sqlite3* db;
    ~WaitAgain() { sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS); }
  } wait_again{db};
  sqlite3_busy_timeout(db, 0);
  add_scan(item_id, score, keep);
}

// Each active item appears once, with its latest scan, newest first. The highest id stands for the
// latest, as AUTOINCREMENT ids rise: scans of items 3, 5, 3 give 3, then 5.
std::vector<RecentScanRow> Database::recent_scans(int limit) {
  return log_errors("Database.recent_scans", [&] {
    std::string sql = sql_with_cols(
        "SELECT ",
        ", s.score, s.id FROM (SELECT item_id, MAX(id) AS sid FROM scan_history GROUP BY item_id) AS latest "
        "JOIN scan_history s ON s.id = latest.sid JOIN items i ON i.item_id = latest.item_id "
        "WHERE i.is_deleted = 0 ORDER BY s.id DESC LIMIT ?");
    Stmt st(conn("recent_scans"), sql.c_str());
    st.bind(1, std::max(limit, 0));
    std::vector<RecentScanRow> out;
    while (st.step()) {
      RecentScanRow r;
      // Fills the ItemRow part of the result; the two scan columns follow behind the item's own.
      static_cast<ItemRow&>(r) = read_item(st);
      r.score = st.dbl(ITEM_NCOLS);
      r.scan_id = st.i64(ITEM_NCOLS + 1);
      out.push_back(std::move(r));
    }
    return out;
  });
}

// Empties catalog and history but leaves the PIN record. The AUTOINCREMENT counters are kept, so
// ids of cleared items are not given out again.
void Database::clear_all() {
  log_errors("Database.clear_all", [&] {
    sqlite3* db = conn("clear_all");
    Tx tx(db);
    // Explicit deletes, so nothing is orphaned even on a connection opened
    // elsewhere without foreign keys.
    exec(db, "DELETE FROM scan_history");
    exec(db, "DELETE FROM capture_features");
    exec(db, "DELETE FROM item_vectors");
    exec(db, "DELETE FROM items");
    tx.commit();
    // Whole-table deletes may bypass the update hook (truncate optimisation).
    ++catalog_version_;
  });
}

// --- PIN record --------------------------------------------------------------

bool Database::has_pin() {
  return log_errors("Database.has_pin",
                    [&] { return scalar_int(conn("has_pin"), "SELECT COUNT(*) FROM app_pin WHERE id = 1") > 0; });
}

// Writes the whole record and switches the PIN on. An existing record is replaced without its PIN
// being asked for; change_pin is the route that checks it. created_at is missing from the update
// list, so it keeps the time of the first set-up.
void Database::set_pin(const std::string& pin, const std::string& q1, const std::string& a1, const std::string& q2,
                       const std::string& a2) {
  log_errors("Database.set_pin", [&] {
    sqlite3* db = conn("set_pin");
    std::string p = _validate_pin(pin);
    PinQuestions q = _validate_questions({q1, a1, q2, a2});
    // Hashing is slow by design, so it is finished before the write lock is taken.
    Hashed hp = hash_new(p), h1 = hash_new(q.a1), h2 = hash_new(q.a2);
    const std::string now = _now();
    Tx tx(db);
    Stmt(db,
         "INSERT INTO app_pin (id, pin_hash, pin_salt, q1, a1_hash, a1_salt, q2, a2_hash, a2_salt, enabled, "
         "created_at, updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?) "
         "ON CONFLICT(id) DO UPDATE SET pin_hash = excluded.pin_hash, pin_salt = excluded.pin_salt, q1 = excluded.q1, "
         "a1_hash = excluded.a1_hash, a1_salt = excluded.a1_salt, q2 = excluded.q2, a2_hash = excluded.a2_hash, "
         "a2_salt = excluded.a2_salt, enabled = 1, updated_at = excluded.updated_at")
        .bind(1, hp.hash)
        .bind(2, hp.salt)
        .bind(3, q.q1)
        .bind(4, h1.hash)
        .bind(5, h1.salt)
        .bind(6, q.q2)
        .bind(7, h2.hash)
        .bind(8, h2.salt)
        .bind(9, now)
        .bind(10, now)
        .run();
    tx.commit();
  });
}

// False both without a record and with one that is switched off; has_pin tells these cases apart.
bool Database::pin_enabled() {
  return log_errors("Database.pin_enabled", [&] {
    return scalar_int(conn("pin_enabled"), "SELECT COUNT(*) FROM app_pin WHERE id = 1 AND enabled != 0") > 0;
  });
}

// The current PIN is required for switching on as well as off. Without a record the message is the
// same as for a wrong PIN.
void Database::set_pin_enabled(const std::string& pin, bool enabled) {
  log_errors("Database.set_pin_enabled", [&] {
    sqlite3* db = conn("set_pin_enabled");
    auto rec = read_pin(db);
    if (!rec || !pin_matches(*rec, pin)) throw ValidationError("Current PIN is incorrect.");
    Tx tx(db);
    Stmt(db, "UPDATE app_pin SET enabled = ?, updated_at = ? WHERE id = 1").bind(1, enabled ? 1 : 0).bind(2, _now()).run();
    tx.commit();
  });
}

// Checks the PIN whether or not it is enabled; without a record the answer is false.
bool Database::verify_pin(const std::string& pin) {
  return log_errors("Database.verify_pin", [&] {
    auto rec = read_pin(conn("verify_pin"));
    return rec && pin_matches(*rec, pin);
  });
}

void Database::change_pin(const std::string& old_pin, const std::optional<std::string>& new_pin,
                          const std::optional<PinQuestions>& questions) {
  log_errors("Database.change_pin", [&] {
    sqlite3* db = conn("change_pin");
    // A blank new PIN counts as none given, so it is an error only when there are no new questions
    // either.
    std::string np = strip_ws(new_pin.value_or(""));
    if (np.empty() && !questions) throw ValidationError("Nothing to change.");
    auto rec = read_pin(db);
    if (!rec || !pin_matches(*rec, old_pin)) throw ValidationError("Current PIN is incorrect.");
    // Everything is validated and hashed before the single write, so a bad
    // answer never leaves a new PIN stored without its questions or the reverse.
    if (!np.empty()) np = _validate_pin(np);
    std::optional<PinQuestions> q;
    if (questions) q = _validate_questions(*questions);
    std::optional<Hashed> hp, h1, h2;
    if (!np.empty()) hp = hash_new(np);
    if (q) {
      h1 = hash_new(q->a1);
      h2 = hash_new(q->a2);
    }
    // A parameter bound as NULL leaves its column unchanged through COALESCE: with just a new PIN,
    // parameters 3 to 8 are NULL and the questions and answers stay. The enabled flag is not
    // touched.
    Tx tx(db);
    Stmt(db,
         "UPDATE app_pin SET pin_hash = COALESCE(?, pin_hash), pin_salt = COALESCE(?, pin_salt), "
         "q1 = COALESCE(?, q1), a1_hash = COALESCE(?, a1_hash), a1_salt = COALESCE(?, a1_salt), "
         "q2 = COALESCE(?, q2), a2_hash = COALESCE(?, a2_hash), a2_salt = COALESCE(?, a2_salt), updated_at = ? "
         "WHERE id = 1")
        .bind(1, hp ? std::optional(hp->hash) : std::nullopt)
        .bind(2, hp ? std::optional(hp->salt) : std::nullopt)
        .bind(3, q ? std::optional(q->q1) : std::nullopt)
        .bind(4, h1 ? std::optional(h1->hash) : std::nullopt)
        .bind(5, h1 ? std::optional(h1->salt) : std::nullopt)
        .bind(6, q ? std::optional(q->q2) : std::nullopt)
        .bind(7, h2 ? std::optional(h2->hash) : std::nullopt)
        .bind(8, h2 ? std::optional(h2->salt) : std::nullopt)
        .bind(9, _now())
        .run();
    tx.commit();
  });
}

// Absent when no PIN record exists.
std::optional<std::pair<std::string, std::string>> Database::security_questions() {
  return log_errors("Database.security_questions", [&]() -> std::optional<std::pair<std::string, std::string>> {
    Stmt st(conn("security_questions"), "SELECT q1, q2 FROM app_pin WHERE id = 1");
    if (!st.step()) return std::nullopt;
    return std::make_pair(st.text(0), st.text(1));
  });
}

// Answers are normalized before hashing, so letter case and extra spaces do not matter. Both must
// be right.
bool Database::verify_answers(const std::string& a1, const std::string& a2) {
  return log_errors("Database.verify_answers", [&] {
    auto rec = read_pin(conn("verify_answers"));
    return rec && answers_match(*rec, a1, a2);
  });
}

// Replaces the PIN alone; questions, answers and the enabled flag stay as they are.
void Database::reset_pin_with_answers(const std::string& a1, const std::string& a2, const std::string& new_pin) {
  log_errors("Database.reset_pin_with_answers", [&] {
    sqlite3* db = conn("reset_pin_with_answers");
    auto rec = read_pin(db);
    if (!rec || !answers_match(*rec, a1, a2)) throw ValidationError("Those answers don't match.");
    // The new PIN is validated only after the answers were accepted, and hashed before the write
    // lock is taken.
    Hashed hp = hash_new(_validate_pin(new_pin));
    Tx tx(db);
    Stmt(db, "UPDATE app_pin SET pin_hash = ?, pin_salt = ?, updated_at = ? WHERE id = 1")
        .bind(1, hp.hash)
        .bind(2, hp.salt)
        .bind(3, _now())
        .run();
    tx.commit();
  });
}

}  // namespace velmo
