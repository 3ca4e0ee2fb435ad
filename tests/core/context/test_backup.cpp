#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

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

// Every file below `folder` with its content, by relative path.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(folder).string()] = read_file(it->path());
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` in a forked child and returns its pid; the child never returns.
template <typename F>
pid_t fork_child(F&& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  return pid;
}

void exec_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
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

TEST(Backup, DataFolderBelowTheBackupFolderIsRefusedOnlyWhereTheBackupGoes) {
  // First the reproduced restore: the data folder is the backup copy itself,
  // its settings still naming the folder it came from; then the other folders
  // a run replaces, one of them reached through a link. Anywhere else below
  // the backup folder (the temp or home folder chosen as backup folder, an
  // older preserved backup restored) the copy lands beside the data folder.
  struct Case {
    std::string inner;
    bool via_link;
    bool refused;
  };
  for (const Case& c : {Case{"VelmoIdenta_data", false, true}, Case{"VelmoIdenta_data.incoming", false, true},
                        Case{"VelmoIdenta_data.old", false, true}, Case{"VelmoIdenta_data", true, true},
                        Case{"VelmoIdenta_data.prev-20260305-140709", false, false}, Case{"mine/data", false, false},
                        Case{".local/share/VelmoIdenta", true, false}}) {
    SCOPED_TRACE(c.inner + (c.via_link ? " via link" : ""));
    TempDir t;
    fs::path root = t / "backups";
    write_file(root / c.inner / "velmoidenta.sqlite3", "live catalog");
    write_file(root / c.inner / "training" / "1_A" / "angle_01.jpg", "jpeg");
    write_file(root / "VelmoIdenta_data.prev-20260101-000000" / "velmoidenta.sqlite3", "an older, larger backup");
    fs::path data = root / c.inner;
    if (c.via_link) {
      fs::create_directory_symlink(root, t / "link");
      data = t / "link" / c.inner;
    }
    const auto before = tree_of(root);
    const auto data_before = tree_of(data);

    BackupResult r = backup_data(data.string(), root.string());
    if (c.refused) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, "Backup copy failed: the data folder " + data.string() + " lies inside " +
                               (root / fs::path(c.inner).begin()->string()).string() +
                               ", which the backup replaces; choose another backup folder");
      EXPECT_EQ(tree_of(root), before);
    } else {
      ASSERT_TRUE(r.ok) << r.message;
      EXPECT_EQ(tree_of(data), data_before);
      EXPECT_EQ(tree_of(root / "VelmoIdenta_data"), data_before);
      EXPECT_EQ(read_file(root / "VelmoIdenta_data.prev-20260101-000000" / "velmoidenta.sqlite3"),
                "an older, larger backup");
    }
  }
}

TEST(Backup, AKillAtAnyPointLeavesOneCompleteBackup) {
  TempDir t;
  // The previous backup holds many small photos; the data folder now holds
  // one larger file, so a run replaces the backup and most of its time goes
  // into taking the old one apart: the moment a kill must not hurt.
  fs::path old_backup = t / "old", data = t / "data";
  for (int i = 0; i < 1000; ++i) write_file(old_backup / "training" / std::to_string(i % 10) / std::to_string(i), "");
  write_file(data / "velmoidenta.sqlite3", std::string(64 * 1024, 'n'));
  const auto v1 = tree_of(old_backup), v2 = tree_of(data);
  const auto start_from_old_backup = [&](const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(old_backup, root / "VelmoIdenta_data", fs::copy_options::recursive | fs::copy_options::create_hard_links);
  };

  start_from_old_backup(t / "timing");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(backup_data(data.string(), (t / "timing").string()).ok);
  const auto run = std::chrono::steady_clock::now() - t0;

  const fs::path root = t / "backups", dest = root / "VelmoIdenta_data", aside = root / "VelmoIdenta_data.old";
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> percent(0, 110);
  for (int k = 0; k < 10; ++k) {
    const int at = percent(rng);
    SCOPED_TRACE("kill at " + std::to_string(at) + "% of a run");
    start_from_old_backup(root);
    pid_t pid = fork_child([&] { backup_data(data.string(), root.string()); });
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(run * at / 100);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // Either the current backup is whole, or the run was stopped between
    // moving it aside and moving the new one in, and the old one is whole.
    const auto whole = [&](const fs::path& p) {
      const auto tree = tree_of(p);
      return tree == v1 || tree == v2;
    };
    EXPECT_TRUE(fs::exists(dest) ? whole(dest) : whole(aside)) << testing::PrintToString(names_in(root));

    // The next run picks up the pieces.
    BackupResult next = backup_data(data.string(), root.string());
    ASSERT_TRUE(next.ok) << next.message;
    EXPECT_EQ(tree_of(dest), v2);
    EXPECT_EQ(names_in(root), std::vector<std::string>{"VelmoIdenta_data"});
  }
}

TEST(Backup, DatabaseIsCopiedWholeWhileAnotherProcessWrites) {
  TempDir t;
  fs::path data = t / "data", root = t / "backups";
  fs::create_directories(data);
  const std::string db_path = (data / "velmoidenta.sqlite3").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    exec_sql(db,
             "PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB); CREATE TABLE meta (n INTEGER);"
             "INSERT INTO meta VALUES (0)");
    sqlite3_close(db);
  }
  // The writer keeps a row count beside the rows and checkpoints often, so
  // the database file and its log both change under the copy.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork_child([&] {
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    exec_sql(db, "PRAGMA wal_autocheckpoint = 4");
    if (write(ready[1], "R", 1) != 1) _exit(2);
    for (;;)
      exec_sql(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (randomblob(3000)); UPDATE meta SET n = n + 1; COMMIT");
  });
  char ch = 0;
  ASSERT_EQ(read(ready[0], &ch, 1), 1);

  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("backup " + std::to_string(i));
    BackupResult r = backup_data(data.string(), root.string());
    ASSERT_TRUE(r.ok) << r.message;
    // The copy stands alone: no log or index taken at another moment.
    EXPECT_EQ(names_in(root / "VelmoIdenta_data"), std::vector<std::string>{"velmoidenta.sqlite3"});
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open((root / "VelmoIdenta_data" / "velmoidenta.sqlite3").string().c_str(), &copy), SQLITE_OK);
    EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_text(copy, "SELECT COUNT(*) FROM t"), query_text(copy, "SELECT n FROM meta"));
    sqlite3_close(copy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the writer stopped early";
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
}

TEST(Backup, SizeCountSkipsAFolderItCannotOpenAndGoesOn) {
  TempDir t;
  std::uintmax_t reachable = 0;
  for (int k = 0; k < 6; ++k) {
    fs::path d = t / ("d" + std::to_string(k));
    write_file(d / "f", "12345");
    write_file(d / "deeper" / "g", "1");
    write_file(t / ("top" + std::to_string(k)), "abc");
    reachable += 5 + 3;
  }
  // With room for only two more open files, the count reaches the first
  // level of folders but cannot open any "deeper" one.
  int lowest_free = dup(0);
  close(lowest_free);
  struct rlimit old_limit {};
  getrlimit(RLIMIT_NOFILE, &old_limit);
  struct rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 2);
  setrlimit(RLIMIT_NOFILE, &tight);
  const std::uintmax_t counted = _dir_size(t.str());
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_EQ(counted, reachable);
  EXPECT_EQ(_dir_size(t.str()), reachable + 6);
  EXPECT_EQ(_dir_size((t / "missing").string()), 0u);
}

}  // namespace
