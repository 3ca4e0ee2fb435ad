#pragma once
// The local side of the shared catalog: our own tables in the catalog file
// (stable ids of items and captures, an outbox of what changed since the last
// push, the last server sequence pulled) and the triggers that fill the
// outbox. The catalog's own tables keep their columns.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/store/db.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmo::shared {

// Creates the tables and triggers when missing, at this counter's first sync:
// a counter that never shares records nothing. Every item and capture already
// stored is queued then, so a catalog trained before sharing was switched on
// is pushed whole. Takes the write lock only when there is something to do.
void setup_tables(sqlite3* db);

// At open. Earlier versions made the tables when a catalog was first opened,
// so a counter that never shares queued every change for good. Such tables
// go if nothing was ever shared from them (the first sync queues the whole
// catalog anyway); tables that did share stay. Never fails for a busy file:
// the next open tries again.
void tidy_tables(sqlite3* db);

// A new random id in the usual 8-4-4-4-12 form.
std::string new_uuid();

// A prepared statement on the catalog connection; every value is bound.
class Sql {
 public:
  Sql(sqlite3* db, const char* sql);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  Sql& bind(int i, std::int64_t v);
  Sql& bind(int i, const std::string& v);
  Sql& bind(int i, const std::optional<std::string>& v);
  Sql& bind(int i, const std::optional<std::int64_t>& v);
  Sql& bind(int i, const std::optional<double>& v);
  bool step();  // true while a row is available
  void run();
  bool is_null(int c) const;
  std::int64_t i64(int c) const;
  double dbl(int c) const;
  std::string text(int c) const;  // also the bytes of a blob
  std::optional<std::string> opt_text(int c) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void sql_exec(sqlite3* db, const char* sql);

}  // namespace velmo::shared
