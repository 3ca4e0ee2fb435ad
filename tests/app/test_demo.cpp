// bash scripts/run.sh --demo, as a newcomer without a camera runs it: on a
// private X server the demo ends with a confident match, and a screenshot of
// it is left in the build folder (demo-scan.png).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/platform/x_session.h"
#include "core/store/db.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace velmo::test {
namespace {

// The whole screen of `display` as a BGR image.
cv::Mat screenshot(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {};
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  cv::Mat out;
  if (img) {
    out.create(a.height, a.width, CV_8UC3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        out.at<cv::Vec3b>(y, x) = cv::Vec3b(p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff);
      }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

TEST(Demo, ScansTheRenderedPartToAConfidentMatch) {
  TempDir work("velmo-demo");
  Xvfb x((work / "xvfb.log").string());
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start (is it installed?)";
  const fs::path build = fs::path(VELMO_BIN_DIR).parent_path();
  const std::string log = (work / "demo.log").string();
  Child demo({"/bin/bash", std::string(VELMO_SOURCE_DIR) + "/scripts/run.sh", "--demo", "--allow-multiple"},
             {{"DISPLAY", x.display()},
              {"QT_QPA_PLATFORM", "xcb"},
              {"VELMO_SKIP_SETUP", "1"},
              {"VELMO_BUILD_DIR", build.string()},
              {"VELMO_DEMO_DIR", (work / "demo").string()}},
             log);

  // The match is recorded in the scan history the moment it is shown.
  const std::string db_path = (work / "demo" / "data" / "velmoidenta.sqlite3").string();
  std::optional<RecentScanRow> seen;
  bool matched = wait_for(
      [&] {
        if (!demo.running() || !fs::exists(db_path)) return false;
        try {
          Database db(db_path);
          for (const auto& row : db.recent_scans(5))
            if (row.sku_number == "HB-70") seen = row;
        } catch (const std::exception&) {
          // the demo is still setting the catalog up
        }
        return seen.has_value();
      },
      180s);
  ASSERT_TRUE(matched) << read_file(log);
  EXPECT_GE(seen->score, 0.85);

  std::this_thread::sleep_for(1s);  // the result card is painted
  cv::Mat shot = screenshot(x.display());
  ASSERT_FALSE(shot.empty());
  const std::string out = (build / "demo-scan.png").string();
  cv::imwrite(out, shot);
  cv::Scalar mean, dev;
  cv::meanStdDev(shot, mean, dev);
  EXPECT_GT(dev[0], 10.0) << "the screenshot is blank: " << out;
  std::cout << "screenshot: " << out << std::endl;
}

}  // namespace
}  // namespace velmo::test
