// The command-line tool and the desktop program write the same config.json:
// changes made at the same time by two processes all land, and the file is
// whole and present at every moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/util/settings.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmo::Json;
using velmo::Settings;
using velmo::test::bin_path;
using velmo::test::ProcessResult;
using velmo::test::run_process;
using velmo::test::TempDir;

namespace {

TEST(SharedSettings, ConcurrentConfigSetsBothLandAndTheFileStaysReadable) {
  TempDir data;
  auto cli = [&](std::vector<std::string> args) {
    return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
  };
  ASSERT_EQ(cli({"config", "set", "theme", "\"dark\""}).exit_code, 0);

  // A reader in this process, as the desktop program would be.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream f(data / "config.json", std::ios::binary);
      std::stringstream text;
      text << f.rdbuf();
      bool ok = f.is_open() && Json::accept(text.str());
      bad_reads += ok ? 0 : 1;
      ++reads;
    }
  });

  for (int round = 1; round <= 12; ++round) {
    ProcessResult a, b;
    std::thread ta([&] { a = cli({"config", "set", "camera_index", std::to_string(round)}); });
    std::thread tb([&] { b = cli({"config", "set", "backup_path", "\"/backups/" + std::to_string(round) + "\""}); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    Settings now = Settings::load((data / "config.json").string());
    EXPECT_EQ(now.camera_index, round);
    EXPECT_EQ(now.backup_path, "/backups/" + std::to_string(round));
    EXPECT_EQ(now.theme, "dark");
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);

  // Nothing conflicted, and no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.bak", "config.json.lock", "velmo.log"}));
}

}  // namespace
