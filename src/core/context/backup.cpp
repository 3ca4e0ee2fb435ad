#include "core/context/backup.h"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"

namespace fs = std::filesystem;

namespace velmo::backup {
namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// True when `child` is `parent` or lies below it. Ancestors are compared as
// files, not as text, so links, "..", and letter case on Windows cannot hide it.
bool is_within(const fs::path& child, const fs::path& parent) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(child, ec);
  if (ec) c = fs::absolute(child, ec);
  for (fs::path p = c;; p = p.parent_path()) {
    std::error_code e2;
    if (fs::equivalent(p, parent, e2)) return true;
    if (p == p.root_path() || p.parent_path() == p || p.empty()) return false;
  }
}

bool is_sqlite_file(const fs::path& p) {
  static constexpr char MAGIC[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  std::ifstream in = fileio::open_in(fileio::utf8_of(p));
  std::array<char, 16> head{};
  return in.read(head.data(), head.size()) && std::memcmp(head.data(), MAGIC, sizeof MAGIC) == 0;
}

// The journal, write-ahead log and shared-memory index SQLite keeps beside a
// database. Copied apart from the database they would pair a file from one
// moment with a log from another, so they are left out: the database copy
// itself is taken whole (copy_database).
bool is_sqlite_side_file(const fs::path& p) {
  const std::string name = fileio::utf8_of(p.filename());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const size_t n = std::strlen(suffix);
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
      return is_sqlite_file(p.parent_path() / fileio::path_of(name.substr(0, name.size() - n)));
  }
  return false;
}


// A consistent snapshot of a database another process may be writing: SQLite
// copies it under a read lock, with whatever its log holds.
void copy_database(const fs::path& from, const fs::path& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst);
  };
  auto fail = [&](sqlite3* db) {
    std::string msg = fileio::utf8_of(from) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    close_both();
    throw std::runtime_error(msg);
  };
  if (sqlite3_open_v2(fileio::utf8_of(from).c_str(), &src, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail(src);
  sqlite3_busy_timeout(src, 5000);
  if (sqlite3_open_v2(fileio::utf8_of(to).c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    fail(dst);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail(dst);
  const int step = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (step != SQLITE_DONE) fail(step == SQLITE_BUSY || step == SQLITE_LOCKED ? src : dst);
  if (sqlite3_errcode(dst) != SQLITE_OK) fail(dst);
  close_both();
}

// Copies the tree file by file, keeping timestamps. `live` marks the top of
// the data folder, where the catalog database lives and may be open in
// another process; the folders below hold photos, which are not looked into.
void copy_tree(const fs::path& from, const fs::path& to, bool live) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path src = entry.path();
    const fs::path dst = to / src.filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(src, dst, false);
    } else if (entry.is_regular_file()) {
      if (live && is_sqlite_side_file(src)) continue;
      if (live && is_sqlite_file(src)) copy_database(src, dst);
      else fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      fs::last_write_time(dst, fs::last_write_time(src));
    }
  }
}

std::string local_stamp() { return format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S"); }

// A run killed between putting the current backup aside and moving the new
// one in leaves the old one under `aside` and nothing under `dest`: it is the
// last complete backup, so it goes back. Once `dest` is in place, `aside` is
// only a leftover.
void settle_interrupted_run(const fs::path& dest, const fs::path& aside) {
  if (!exists_quietly(aside)) return;
  if (exists_quietly(dest)) {
    remove_quietly(aside);
  } else {
    std::error_code ec;
    fs::rename(aside, dest, ec);
  }
}

std::uintmax_t tree_size(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    const fs::file_status own = it->symlink_status(e2);
    if (e2) continue;
    if (fs::is_directory(own)) {
      total += tree_size(it->path());
    } else if (fs::is_regular_file(it->status(e2)) && !e2) {
      const auto s = it->file_size(e2);
      if (!e2) total += s;
    }
  }
  return total;
}

}  // namespace

std::uintmax_t _dir_size(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(fileio::path_of(folder), ec)) return 0;
  // Each folder is listed on its own, so one that cannot be read costs only
  // its own files, not everything listed after it.
  return tree_size(fileio::path_of(folder));
}

std::string _unique_prev_name(const std::string& backup_root, const std::string& dest_name) {
  std::string base = dest_name + ".prev-" + local_stamp();
  if (!fs::exists(fileio::path_of(backup_root) / fileio::path_of(base))) return base;
  for (int n = 1;; ++n) {
    std::string cand = base + "-" + std::to_string(n);
    if (!fs::exists(fileio::path_of(backup_root) / fileio::path_of(cand))) return cand;
  }
}

BackupResult backup_data(const std::string& data_dir, const std::string& backup_root,
                         const std::string& dest_name) {
  return log_errors("backup_data", [&]() -> BackupResult {
    BackupResult r;
    const fs::path data = fileio::path_of(data_dir), root = fileio::path_of(backup_root);
    std::error_code ec;
    if (!fs::is_directory(data, ec)) {
      r.message = "Nothing to back up — " + data_dir + " doesn't exist.";
      return r;
    }
    fs::create_directories(root, ec);
    if (ec || !fs::is_directory(root)) {
      r.message = "Can't create the backup folder: " + (ec ? ec.message() : std::string("not a folder"));
      return r;
    }
    // A backup root inside the data folder would copy itself into itself.
    if (is_within(root, data)) {
      r.message = "Backup copy failed: the backup folder " + fileio::utf8_of(root) + " lies inside the data folder " +
                  fileio::utf8_of(data);
      return r;
    }
    const fs::path dest = root / fileio::path_of(dest_name);
    const fs::path staging = root / fileio::path_of(dest_name + ".incoming");
    const fs::path replaced = root / fileio::path_of(dest_name + ".old");
    // The data folder inside one of the folders a run replaces or removes (a
    // restored copy still set to back up into the folder it came from) would
    // be lost to its own backup. Anywhere else below the backup root (the
    // system temp folder, the home folder) the copy lands beside it.
    for (const fs::path& own : {dest, staging, replaced})
      if (is_within(data, own)) {
        r.message = "Backup copy failed: the data folder " + fileio::utf8_of(data) + " lies inside " +
                    fileio::utf8_of(own) + ", which the backup replaces; choose another backup folder";
        return r;
      }
    settle_interrupted_run(dest, replaced);
    remove_quietly(staging);
    try {
      copy_tree(data, staging, true);
    } catch (const std::exception& e) {
      remove_quietly(staging);
      r.message = std::string("Backup copy failed: ") + e.what();
      return r;
    }
    // From here on there is always one complete backup: the current one is
    // renamed aside, the new one renamed in, and only then is the old one
    // deleted. A failed rename puts things back and keeps the new copy.
    auto kept_failure = [&](const std::error_code& e) {
      r.message = "Backup copy failed: " + e.message() + ". The new copy was left in " + fileio::utf8_of(staging) + ".";
      return r;
    };
    std::optional<std::string> preserved_name;
    std::optional<fs::path> aside;
    if (exists_quietly(dest)) {
      if (_dir_size(fileio::utf8_of(staging)) < _dir_size(fileio::utf8_of(dest))) {
        preserved_name = _unique_prev_name(fileio::utf8_of(root), dest_name);
        aside = root / fileio::path_of(*preserved_name);
      } else {
        aside = replaced;
      }
      fs::rename(dest, *aside, ec);
      if (ec) return kept_failure(ec);
    }
    fs::rename(staging, dest, ec);
    if (ec) {
      std::error_code back;
      if (aside) fs::rename(*aside, dest, back);
      return kept_failure(ec);
    }
    if (aside && !preserved_name) remove_quietly(*aside);
    r.ok = true;
    r.dest = fileio::utf8_of(dest);
    if (preserved_name) {
      r.preserved = aside->string();
      r.message = "Backed up to " + fileio::utf8_of(dest) +
                  ". The data folder was smaller than the previous backup, so that one was kept as \"" +
                  *preserved_name + "\" to avoid losing data.";
    } else {
      r.message = "Backed up to " + fileio::utf8_of(dest) + ".";
    }
    return r;
  });
}

}  // namespace velmo::backup
