// ONNX Runtime's telemetry stays off in the shipped programs: loading the
// model writes nothing into the home or temporary folders, and a long command
// line (which the telemetry start-up walks recursively) no longer crashes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmo::test::bin_path;
using velmo::test::run_process;
using velmo::test::TempDir;

namespace {

std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(e.path().string());
  return out;
}

TEST(RuntimeTelemetry, ModelLoadLeavesNoTraceFiles) {
  for (std::vector<std::string> cmd : {std::vector<std::string>{"velmoidenta", "--selftest"},
                                       std::vector<std::string>{"velmoidenta-cli", "selftest"}}) {
    TempDir home("velmo-home"), tmp("velmo-tmp"), data;
    auto r = run_process(bin_path(cmd[0]), {cmd[1]},
                         {{"VELMOIDENTA_DATA_DIR", data.str()},
                          {"HOME", home.str()},
                          {"TMPDIR", tmp.str()},
                          {"XDG_CACHE_HOME", std::nullopt}});
    ASSERT_EQ(r.exit_code, 0) << cmd[0] << r.out << r.err;
    ASSERT_NE(r.out.find("RESULT: PASS"), std::string::npos) << r.out;
    // The runtime would leave mat-debug-<pid>.log and .ses in the temporary
    // folder and a device id and event store under ~/.cache/Microsoft.
    EXPECT_EQ(files_under(home.path()), std::vector<std::string>{}) << cmd[0];
    EXPECT_EQ(files_under(tmp.path()), std::vector<std::string>{}) << cmd[0];
  }
}

TEST(RuntimeTelemetry, IdentifyTakesEightHundredPaths) {
  TempDir data, home("velmo-home"), tmp("velmo-tmp");
  // Over 40 KB of arguments: the same small picture under a long name.
  fs::path photo = data / "photo-of-one-spare-part-on-the-tray.png";
  fs::copy_file(bin_path("assets/velmoidenta_logo.png"), photo);
  std::vector<std::string> args = {"--json", "identify"};
  for (int i = 0; i < 800; ++i) args.push_back(photo.string());
  auto r = run_process(bin_path("velmoidenta-cli"), args,
                       {{"VELMOIDENTA_DATA_DIR", data.str()}, {"HOME", home.str()}, {"TMPDIR", tmp.str()}});
  // Nothing is enrolled, so nothing is identified (exit 1), but every
  // path gets its result.
  ASSERT_EQ(r.exit_code, 1) << r.err.substr(0, 2000);
  auto results = nlohmann::json::parse(r.out)["results"];
  EXPECT_EQ(results.size(), 800u);
  EXPECT_EQ(files_under(home.path()), std::vector<std::string>{});
}

}  // namespace
