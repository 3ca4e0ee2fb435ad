#pragma once
// Copies the data folder into a backup folder without ever letting a smaller
// copy silently replace a larger earlier backup.
#include <cstdint>
#include <optional>
#include <string>

namespace velmo::backup {

inline constexpr const char* BACKUP_DIR_NAME = "VelmoIdenta_data";

struct BackupResult {
  bool ok = false;
  std::string message;
  std::optional<std::string> dest;
  std::optional<std::string> preserved;
};

// Never throws for the ordinary failures (missing source, unwritable root,
// copy error): they come back with ok false.
BackupResult backup_data(const std::string& data_dir, const std::string& backup_root,
                         const std::string& dest_name = BACKUP_DIR_NAME);

std::uintmax_t _dir_size(const std::string& folder);
// "{dest_name}.prev-{stamp}" or, when taken, "...-{n}" with the first free n.
std::string _unique_prev_name(const std::string& backup_root, const std::string& dest_name);

}  // namespace velmo::backup
