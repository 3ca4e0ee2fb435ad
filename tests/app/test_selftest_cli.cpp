/*
 * Runs the built desktop program and the command-line tool as child processes and judges them by
 * exit code, printed text and the files they leave behind. Each test points its children at its
 * own temporary folder through VELMOIDENTA_DATA_DIR. The self-test is run once with the model in
 * place and once from a copy without it. The config test is one sequence: its later checks rely on
 * what earlier commands saved.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmo::test::bin_path;
using velmo::test::read_file;
using velmo::test::run_process;
using velmo::test::TempDir;

namespace {

TEST(SelfTest, HealthyBuildPasses) {
  TempDir data;
  for (const char* prog : {"velmoidenta", "velmoidenta-cli"}) {
    std::vector<std::string> args = {std::string(prog) == "velmoidenta" ? "--selftest" : "selftest"};
    auto r = run_process(bin_path(prog), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
    EXPECT_EQ(r.exit_code, 0) << prog << r.out << r.err;
    EXPECT_NE(r.out.find("backend: OnnxEmbedder\n"), std::string::npos) << r.out;
    // The closing newline is part of the match, so a norm printed as 1.000001 fails.
    EXPECT_NE(r.out.find("vector: dim=576 dtype=float32 norm=1.000000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RESULT: PASS\n"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::exists(data / "velmo.log"));
}

TEST(SelfTest, MissingModelFailsWithExitCodeOne) {
  // A copy of the program whose resources folder has no model.
  TempDir install, data;
  fs::copy_file(bin_path("velmoidenta"), install / "velmoidenta");
  // Linked beside the copy so that the run can get as far as looking for the model.
  fs::create_symlink(bin_path("libonnxruntime.so.1"), install / "libonnxruntime.so.1");
  auto r = run_process((install / "velmoidenta").string(), {"--allow-multiple", "--selftest"},
                       {{"VELMOIDENTA_DATA_DIR", data.str()}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The assets folder is never created here; its path in the message shows that the lookup follows
  // the copied executable, not the build folder.
  std::string expected = "FAIL: embedder failed: ONNX model not found at " + (install / "assets").string();
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RESULT: FAIL\n"), std::string::npos) << r.out;
  std::string log = read_file(data / "velmo.log");
  EXPECT_NE(log.find(" - ERROR - selftest: embedder failed: ONNX model not found"), std::string::npos) << log;
  EXPECT_NE(log.find(" - ERROR - selftest: embedder failed: ONNX model not found"), std::string::npos) << log;
}

TEST(Cli, ConfigGetAndSet) {
  TempDir data;
  std::map<std::string, std::optional<std::string>> env{{"VELMOIDENTA_DATA_DIR", data.str()}};
  // Every call is a new process, so a value carries over only through the data folder.
  auto cli = [&](std::vector<std::string> args) { return run_process(bin_path("velmoidenta-cli"), args, env); };

  // Nothing has been saved yet, so this reads the default.
  auto r = cli({"--json", "config", "get", "calibration.enabled"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"value\": true"), std::string::npos) << r.out;

  r = cli({"config", "set", "calibration.px_per_mm", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The argument 3 is stored as 3.0: the setting stays a floating-point number.
  EXPECT_NE(read_file(data / "config.json").find("\"px_per_mm\": 3.0"), std::string::npos);
  std::string saved = read_file(data / "config.json");

  // In order: an unknown key, a string for a boolean, a bare word that is not valid JSON, and an
  // unknown key on reading.
  for (std::vector<std::string> bad : {std::vector<std::string>{"config", "set", "calibration.nope", "1"},
                                        {"config", "set", "calibration.enabled", "\"yes\""},
                                        {"config", "set", "theme", "dark"},
                                        {"config", "get", "nope"}}) {
    r = cli(bad);
    EXPECT_NE(r.exit_code, 0) << bad[2];
    EXPECT_FALSE(r.err.empty());
  }
  // A refused command must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(data / "config.json"), saved);

  r = cli({"config", "set", "theme", "\"dark\""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = cli({"config", "get", "theme"});
  EXPECT_EQ(r.out, "\"dark\"\n");
}

}  // namespace
