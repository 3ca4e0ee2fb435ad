/*
 * Drives the debug log against real files in a temporary folder and checks the text that lands
 * there. LogFixture opens the log on one path before a test and shuts it down afterwards, and its
 * count method reads the result back. Widget nests three log_errors wrappers around one throw,
 * while the rotation tests either replace the clock or age the file. The log is shared by the
 * whole process, so a test that changes the clock, the paths or the debug setting has to leave it
 * restored.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "core/util/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace velmo;
using velmo::test::read_file;
using velmo::test::TempDir;
using velmo::test::write_file;

namespace {

struct LogFixture : ::testing::Test {
  TempDir dir;
  fs::path path = dir / "velmo.log";
  void SetUp() override { debuglog::init_with_paths({path.string()}); }
  void TearDown() override {
    // A replaced clock would outlive its test and date the records of later ones, so it is put
    // back before the log closes.
    debuglog::set_clock_for_testing(nullptr);
    debuglog::shutdown();
  }
  // Reads the file afresh on each call, so a record must have reached the disk by the time the
  // logging call returns. The search resumes one character after a hit, which also counts
  // overlapping matches.
  int count(const std::string& needle) {
    std::string text = read_file(path);
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
};

struct Widget {
  int inner() {
    return log_errors("Widget.inner", []() -> int { throw std::runtime_error("gear slipped"); });
  }
  int middle() {
    return log_errors("Widget.middle", [this] { return inner(); });
  }
  int outer() {
    return log_errors("Widget.outer", [this] { return middle(); });
  }
};

TEST_F(LogFixture, FailureThroughThreeWrappersIsLoggedOnceNamingTheInnermost) {
  Widget w;
  try {
    w.outer();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gear slipped");  // passed on unchanged
    debuglog::log_uncaught(std::current_exception());
  }
  EXPECT_EQ(count(" - ERROR - "), 1);
  EXPECT_EQ(count(" - ERROR - in Widget.inner\n"), 1);
  // Once from the ERROR record of the innermost wrapper and once from the UNCAUGHT record; a
  // wrapper that logged again on the way out would raise this.
  EXPECT_EQ(count("gear slipped"), 2);
  EXPECT_EQ(count(" - CRITICAL - UNCAUGHT: "), 1);
  // Record format: local time with milliseconds, level, message.
  std::regex rec(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - ERROR - in Widget\.inner)");
  EXPECT_TRUE(std::regex_search(read_file(path), rec));
}

TEST_F(LogFixture, ErrorOutsideAHandlerWithNoMessage) {
  debuglog::error("");
  EXPECT_EQ(count(" - ERROR - (no message)\n"), 1);
}

TEST_F(LogFixture, DebugLinesFollowTheSetting) {
  // The environment override is read once per process; this test runs without it.
  if (std::getenv("VELMOIDENTA_DEBUG_LOG")) GTEST_SKIP();
  debuglog::set_debug_file_logging(false);
  debuglog::debug("hidden");
  debuglog::set_debug_file_logging(true);
  debuglog::debug("shown");
  debuglog::set_debug_file_logging(false);
  EXPECT_EQ(count("hidden"), 0);
  EXPECT_EQ(count(" - DEBUG - shown"), 1);
}

TEST_F(LogFixture, RotatesAfterThirtyDaysKeepingTwelveFiles) {
  for (int m = 1; m <= 12; ++m) {
    char name[32];
    std::snprintf(name, sizeof name, "velmo.log.2020-%02d-01", m);
    write_file(dir / name, "old");
  }
  debuglog::error("before");
  auto start = debuglog::Clock::now();
  debuglog::set_clock_for_testing([start] { return start + std::chrono::hours(24 * 31); });
  debuglog::error("after");
  int rotated = 0;
  bool oldest_gone = true;
  for (auto& e : fs::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    // Twelve seeded files plus the one just rotated make 13, so one has to go. The active
    // velmo.log lacks the trailing dot and is not counted.
    if (n.rfind("velmo.log.", 0) == 0) ++rotated;
    if (n == "velmo.log.2020-01-01") oldest_gone = false;
  }
  EXPECT_EQ(rotated, 12);
  EXPECT_TRUE(oldest_gone);
  EXPECT_EQ(count("before"), 0);
  EXPECT_EQ(count("after"), 1);
}

TEST_F(LogFixture, OpeningAFileOlderThanThePeriodRotatesOnFirstWrite) {
  // The fixture already opened this path, so the log is closed before the file is replaced and
  // aged, then opened again to meet the old file.
  debuglog::shutdown();
  write_file(path, "ancient\n");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  debuglog::init_with_paths({path.string()});
  debuglog::error("fresh");
  EXPECT_EQ(read_file(path).find("ancient"), std::string::npos);
  EXPECT_EQ(count("fresh"), 1);
}

TEST(LogInit, UnwritablePrimaryFallsBackThenConsoleOnly) {
  TempDir d;
  // A regular file in the place of a folder makes the first path impossible to create.
  write_file(d / "blocker", "x");
  std::string bad = (d / "blocker" / "velmo.log").string();
  std::string good = (d / "tmp" / "VelmoIdenta" / "velmo.log").string();
  debuglog::init_with_paths({bad, good});
  EXPECT_EQ(debuglog::active_log_path(), good);
  debuglog::init_with_paths({bad, ""});
  EXPECT_EQ(debuglog::active_log_path(), "");
  debuglog::error("console only");  // must not fail
  debuglog::shutdown();
}

}  // namespace
