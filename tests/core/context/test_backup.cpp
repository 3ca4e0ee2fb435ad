#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "core/context/backup.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velmo::backup;
using velmo::test::read_file;
using velmo::test::TempDir;
using velmo::test::write_file;

namespace {

std::vector<std::string> prev_folders(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().find(".prev-") != std::string::npos) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Backup, FirstGrowingAndShrinkingCopies) {
  TempDir t;
  fs::path data = t / "data", root = t / "backups";
  write_file(data / "velmoidenta.sqlite3", std::string(1000, 'x'));
  write_file(data / "training" / "1_A" / "angle_01.jpg", "jpeg");

  BackupResult first = backup_data(data.string(), root.string());
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.message, "Backed up to " + (root / "VelmoIdenta_data").string() + ".");
  EXPECT_EQ(read_file(root / "VelmoIdenta_data" / "training" / "1_A" / "angle_01.jpg"), "jpeg");
  EXPECT_EQ(fs::last_write_time(root / "VelmoIdenta_data" / "velmoidenta.sqlite3"),
            fs::last_write_time(data / "velmoidenta.sqlite3"));

  write_file(data / "velmoidenta.sqlite3", std::string(2000, 'y'));  // grows: plain replace
  BackupResult grown = backup_data(data.string(), root.string());
  ASSERT_TRUE(grown.ok);
  EXPECT_FALSE(grown.preserved);
  EXPECT_TRUE(prev_folders(root).empty());
  EXPECT_EQ(read_file(root / "VelmoIdenta_data" / "velmoidenta.sqlite3").size(), 2000u);

  write_file(data / "velmoidenta.sqlite3", "tiny");  // shrinks twice within a second
  BackupResult s1 = backup_data(data.string(), root.string());
  write_file(data / "velmoidenta.sqlite3", "t");
  BackupResult s2 = backup_data(data.string(), root.string());
  ASSERT_TRUE(s1.ok && s2.ok);
  ASSERT_TRUE(s1.preserved.has_value());
  std::string name1 = fs::path(*s1.preserved).filename().string();
  EXPECT_EQ(s1.message, "Backed up to " + (root / "VelmoIdenta_data").string() +
                            ". The data folder was smaller than the previous backup, so that one was kept as \"" +
                            name1 + "\" to avoid losing data.");
  auto prevs = prev_folders(root);
  ASSERT_EQ(prevs.size(), 2u);
  EXPECT_EQ(read_file(root / name1 / "velmoidenta.sqlite3").size(), 2000u);  // the large one survived
  // Within the same second the second preserved copy takes the "-1" name.
  std::string name2 = fs::path(*s2.preserved).filename().string();
  if (name2.substr(0, name1.size()) == name1) {
    EXPECT_EQ(name2, name1 + "-1");
  }
  EXPECT_FALSE(fs::exists(root / "VelmoIdenta_data.incoming"));
}

TEST(Backup, FailuresLeaveThePreviousBackupAlone) {
  TempDir t;
  fs::path data = t / "data", root = t / "backups";
  write_file(data / "a.bin", "abc");
  ASSERT_TRUE(backup_data(data.string(), root.string()).ok);

  BackupResult missing = backup_data((t / "nope").string(), root.string());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "Nothing to back up — " + (t / "nope").string() + " doesn't exist.");

  write_file(t / "blocker", "x");
  BackupResult bad_root = backup_data(data.string(), (t / "blocker" / "sub").string());
  EXPECT_FALSE(bad_root.ok);
  EXPECT_EQ(bad_root.message.rfind("Can't create the backup folder: ", 0), 0u);

  // A file the copy cannot write (over the process's file-size limit, which
  // holds even for root) makes the copy fail midway.
  write_file(data / "big.bin", std::string(256 * 1024, 'b'));
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  BackupResult failed = backup_data(data.string(), root.string());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message.rfind("Backup copy failed: ", 0), 0u) << failed.message;
  EXPECT_EQ(read_file(root / "VelmoIdenta_data" / "a.bin"), "abc");
  EXPECT_FALSE(fs::exists(root / "VelmoIdenta_data.incoming"));
}

TEST(Backup, LeftoverStagingIsReplacedAndBackupInsideDataFolderIsRefused) {
  TempDir t;
  fs::path data = t / "data";
  write_file(data / "a.bin", "abc");
  write_file(t / "b" / "VelmoIdenta_data.incoming" / "stale.bin", "old");
  ASSERT_TRUE(backup_data(data.string(), (t / "b").string()).ok);
  EXPECT_FALSE(fs::exists(t / "b" / "VelmoIdenta_data" / "stale.bin"));
  EXPECT_FALSE(fs::exists(t / "b" / "VelmoIdenta_data.incoming"));

  BackupResult inside = backup_data(data.string(), (data / "backups").string());
  EXPECT_FALSE(inside.ok);
  EXPECT_EQ(inside.message.rfind("Backup copy failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(data / "backups" / "VelmoIdenta_data"));
}

}  // namespace
