#include "core/context/backup.h"

#include <filesystem>

#include "core/util/log.h"
#include "core/util/timefmt.h"

namespace fs = std::filesystem;

namespace velmo::backup {
namespace {

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_within(const fs::path& child, const fs::path& parent) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(child, ec);
  fs::path p = fs::weakly_canonical(parent, ec);
  auto [pe, ce] = std::mismatch(p.begin(), p.end(), c.begin(), c.end());
  return pe == p.end();
}

// Copies the tree file by file, keeping timestamps.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path src = entry.path();
    const fs::path dst = to / src.filename();
    if (entry.is_directory() && !entry.is_symlink()) {
      copy_tree(src, dst);
    } else if (entry.is_regular_file()) {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      fs::last_write_time(dst, fs::last_write_time(src));
    }
  }
}

std::string local_stamp() { return format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S"); }

// Moves a tree; across volumes falls back to copy and delete.
void move_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  copy_tree(from, to);
  remove_quietly(from);
}

}  // namespace

std::uintmax_t _dir_size(const std::string& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto s = it->file_size(e2);
      if (!e2) total += s;
    }
  }
  return total;
}

std::string _unique_prev_name(const std::string& backup_root, const std::string& dest_name) {
  std::string base = dest_name + ".prev-" + local_stamp();
  if (!fs::exists(fs::path(backup_root) / base)) return base;
  for (int n = 1;; ++n) {
    std::string cand = base + "-" + std::to_string(n);
    if (!fs::exists(fs::path(backup_root) / cand)) return cand;
  }
}

BackupResult backup_data(const std::string& data_dir, const std::string& backup_root,
                         const std::string& dest_name) {
  return log_errors("backup_data", [&]() -> BackupResult {
    BackupResult r;
    const fs::path data(data_dir), root(backup_root);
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
    const fs::path dest = root / dest_name;
    // A backup root inside the data folder would copy itself into itself.
    if (is_within(root, data)) {
      r.message = "Backup copy failed: the backup folder " + root.string() + " lies inside the data folder " +
                  data.string();
      return r;
    }
    fs::path staging = root / (dest_name + ".incoming");
    remove_quietly(staging);
    try {
      copy_tree(data, staging);
    } catch (const std::exception& e) {
      remove_quietly(staging);
      r.message = std::string("Backup copy failed: ") + e.what();
      return r;
    }
    std::optional<std::string> preserved_name;
    if (fs::exists(dest, ec)) {
      if (_dir_size(staging.string()) < _dir_size(dest.string())) {
        preserved_name = _unique_prev_name(root.string(), dest_name);
        try {
          move_tree(dest, root / *preserved_name);
        } catch (const std::exception& e) {
          // Keep the old backup where it is rather than losing it.
          remove_quietly(staging);
          r.message = std::string("Backup copy failed: ") + e.what();
          return r;
        }
      } else {
        remove_quietly(dest);
      }
    }
    try {
      move_tree(staging, dest);
    } catch (const std::exception& e) {
      remove_quietly(staging);
      r.message = std::string("Backup copy failed: ") + e.what();
      return r;
    }
    r.ok = true;
    r.dest = dest.string();
    if (preserved_name) {
      r.preserved = (root / *preserved_name).string();
      r.message = "Backed up to " + dest.string() +
                  ". The data folder was smaller than the previous backup, so that one was kept as \"" +
                  *preserved_name + "\" to avoid losing data.";
    } else {
      r.message = "Backed up to " + dest.string() + ".";
    }
    return r;
  });
}

}  // namespace velmo::backup
