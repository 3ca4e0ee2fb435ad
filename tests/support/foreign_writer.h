#pragma once
// Holds the catalog's write lock the way another process (the CLI enrolling a
// batch) does, until released or destroyed.
#include <sqlite3.h>

#include <string>

namespace velmo::test {

struct ForeignWriter {
  sqlite3* db = nullptr;
  explicit ForeignWriter(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;
  void release() {
    if (!db) return;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db = nullptr;
  }
  ~ForeignWriter() { release(); }
};

}  // namespace velmo::test
