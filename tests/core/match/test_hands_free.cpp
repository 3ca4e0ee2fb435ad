// The hands-free decision, fed sequences of zone samples as Scan & Find
// feeds them, answered as the screen would answer: a scan marks the view
// scanned and (in most cases) leaves confident poses on screen.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/match/hands_free.h"

using namespace velmo;

namespace {

constexpr int W = 64, H = 48;

cv::Mat view(std::optional<cv::Rect> part = std::nullopt) {
  cv::Mat m(H, W, CV_8UC1, cv::Scalar(100));
  if (part) m(*part).setTo(cv::Scalar(200));
  return m;
}

const cv::Mat EMPTY = view();
const cv::Mat PART = view(cv::Rect{10, 10, 32, 10});     // about a tenth of the zone
const cv::Mat AT_EDGE = view(cv::Rect{0, 10, 32, 10});   // the same part straddling the edge

const std::optional<std::string> OK = "ok", GONE = "empty", EDGE = "edge", HIDDEN = std::nullopt;

struct Step {
  const char* what;
  cv::Mat view;
  std::optional<std::string> status;
  int ticks;
  int scans;      // scans the step must give
  int drops = 0;  // times it must drop the poses
  bool dialog_open = false;
  bool busy = false;
  std::optional<std::string> held = std::nullopt;  // the last reason a fire was held back
  const char* chip = nullptr;                       // what the chip says after the step
};

struct Case {
  const char* name;
  bool overlay;  // calibrated: the zone overlay reports a status
  std::vector<Step> steps;
  bool confident = true;  // what each scan ends in
  bool tie = false;       // a tie waits for its next capture after each scan
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::string> trail;
  HandsFree hf(AutoTriggerConfig{}, [&](const std::string& l) { trail.push_back(l); });
  if (c.overlay) hf.confine();  // the screen latches the zone's outline on the first sample
  bool confident_poses = false;
  for (const Step& st : c.steps) {
    SCOPED_TRACE(st.what);
    int scans = 0, drops = 0;
    std::optional<std::string> held;
    for (int i = 0; i < st.ticks; ++i) {
      HandsFreeSample in;
      in.thumbnail = st.view;
      in.zone_overlay = c.overlay;
      in.zone_status = c.overlay ? st.status : std::nullopt;
      in.busy = st.busy;
      in.dialog_open = st.dialog_open;
      in.holds_confident_poses = confident_poses;
      in.tie_pending = c.tie && confident_poses;
      const HandsFreeDecision d = hf.tick(in);
      if (d.drop_poses) {
        ++drops;
        confident_poses = false;
      }
      if (d.held_back) held = d.held_back;
      if (d.scan) {
        ++scans;
        hf.scanned(st.view);
        confident_poses = c.confident;
      }
    }
    EXPECT_EQ(scans, st.scans);
    EXPECT_EQ(drops, st.drops);
    EXPECT_EQ(held, st.held);
    if (st.chip) {
      EXPECT_EQ(hf.status_text(), st.chip);
    }
  }
}

TEST(HandsFree, DecisionsOverTickSequences) {
  const std::vector<Case> cases = {
      {"one placement, one scan",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0, 0, false, false, std::nullopt, "Waiting"},
        {"laid down", PART, OK, 10, 1},
        {"left lying", PART, OK, 20, 0, 0, false, false, std::nullopt, "Part present"}}},
      {"the status says empty over a part lying still",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"laid down", PART, OK, 10, 1},
        {"lost from view", PART, GONE, 8, 0},
        {"found again", PART, OK, 8, 0}}},
      {"laid down again while the status lags a refresh behind",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"laid down", PART, OK, 10, 1},
        {"taken away", EMPTY, GONE, 6, 0, 1},
        {"laid down, status behind", PART, GONE, 1, 0},
        // Scanned by the watcher, which still knows the empty zone: had it
        // learned the part as the empty zone, it would call the part gone.
        {"status caught up", PART, OK, 9, 1, 0, false, false, std::nullopt, "Part present"}}},
      {"a part already on the tray is scanned once, and again after it was away",
       true,
       {{"there from the start", PART, OK, 8, 1},
        {"left lying", PART, OK, 8, 0},
        {"taken away", EMPTY, GONE, 6, 0, 1},
        {"laid down again", PART, OK, 10, 1}}},
      {"without calibration the watcher alone tells the tray was cleared",
       false,
       {{"empty tray", EMPTY, HIDDEN, 6, 0},
        {"laid down", PART, HIDDEN, 10, 1},
        {"taken away", EMPTY, HIDDEN, 6, 0, 1},
        {"laid down again", PART, HIDDEN, 10, 1}}},
      {"a dialog or a running scan holds the decision until it is over",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"laid down behind a dialog", PART, OK, 10, 0, 0, true},
        {"still lying, scan running", PART, OK, 10, 0, 0, false, true},
        {"dialog closed", PART, OK, 6, 1}}},
      {"a hand across the zone edge or hidden markers hold the fire back",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"across the edge", AT_EDGE, EDGE, 10, 0, 0, false, false, "zone edge crossed — waiting for a clear view"},
        {"pushed inside", PART, OK, 10, 1},
        {"taken away", EMPTY, GONE, 6, 0, 1},
        {"markers covered", PART, HIDDEN, 10, 0, 0, false, false, "markers hidden — waiting for a clear view"}}},
      {"unconfident poses stay when the part is lifted",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"laid down", PART, OK, 10, 1},
        {"lifted", EMPTY, GONE, 6, 0, 0},
        {"stood again", PART, OK, 10, 1}},
       false},
      {"a pending tie keeps its poses when the part is lifted",
       true,
       {{"empty zone", EMPTY, GONE, 6, 0},
        {"laid down", PART, OK, 10, 1},
        {"lifted", EMPTY, GONE, 6, 0, 0},
        {"next capture", PART, OK, 10, 1}},
       true,
       true},
  };
  for (const Case& c : cases) run(c);
}

TEST(HandsFree, ChipSaysWhatHoldsTheFireBack) {
  HandsFree hf(AutoTriggerConfig{});
  hf.confine();
  auto feed = [&](const cv::Mat& v, const std::optional<std::string>& status, int n) {
    HandsFreeDecision last;
    for (int i = 0; i < n; ++i) {
      HandsFreeSample in;
      in.thumbnail = v;
      in.zone_overlay = true;
      in.zone_status = status;
      last = hf.tick(in);
      if (last.scan) hf.scanned(v);
    }
    return last;
  };
  EXPECT_EQ(hf.status_text(), "Waiting");
  feed(EMPTY, GONE, 6);
  feed(AT_EDGE, EDGE, 10);
  EXPECT_EQ(hf.status_text(), "zone edge crossed — waiting for a clear view");
  feed(PART, OK, 10);
  EXPECT_EQ(hf.status_text(), "Part present");
  // No frame yet, or a skipped sample, changes nothing.
  HandsFreeSample none;
  none.zone_overlay = true;
  EXPECT_FALSE(hf.tick(none).scan);
  EXPECT_EQ(hf.watcher().state(), PlacementWatcher::HOLD);
}

TEST(HandsFree, ZoneThumbnailSeesOnlyTheInsideOfTheMarkers) {
  Settings st;
  cv::Mat frame(200, 300, CV_8UC3, cv::Scalar(200, 200, 200));
  const std::vector<cv::Point> quad = {{100, 50}, {200, 50}, {220, 150}, {80, 150}};  // a trapezoid
  cv::Mat t = zone_thumbnail(frame, quad, st);
  EXPECT_EQ(t.size(), cv::Size(64, 48));
  EXPECT_EQ(t.type(), CV_8UC1);
  EXPECT_EQ(int(t.at<uchar>(0, 0)), 0);       // the box corner beside the trapezoid's top is blacked out
  EXPECT_EQ(int(t.at<uchar>(47, 32)), 200);  // inside
  // Legacy tray: the region's overlap with the frame, not the whole frame.
  frame(cv::Rect(0, 0, 150, 200)).setTo(cv::Scalar(0, 0, 0));
  st.tray_mode = true;
  st.tray_region = std::vector<int>{150, 0, 400, 200};  // runs past the right edge
  t = zone_thumbnail(frame, std::nullopt, st);
  EXPECT_EQ(cv::countNonZero(t < 200), 0);
}

}  // namespace
