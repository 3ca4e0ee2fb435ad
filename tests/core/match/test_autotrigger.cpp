#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/match/autotrigger.h"

using namespace velmo;

namespace {

constexpr int W = 64, H = 48;  // 3072 pixels

cv::Mat tray(int grey = 100) { return cv::Mat(H, W, CV_8UC1, cv::Scalar(grey)); }

// A part is a bright rectangle on the tray floor.
cv::Mat with_part(cv::Rect r, int grey = 200) {
  cv::Mat m = tray();
  m(r).setTo(cv::Scalar(grey));
  return m;
}

const cv::Rect kPart{10, 10, 32, 10};     // 320 px, 10.4 % of the thumbnail
const cv::Rect kRotated{20, 5, 10, 32};   // the same part turned a quarter

struct Transition {
  std::string from, to, reason;
  double motion, vs_empty;
};

struct Recorder {
  std::vector<Transition> log;
  PlacementWatcher::TransitionCallback cb() {
    return [this](const std::string& f, const std::string& t, const std::string& r,
                  const PlacementWatcher::Ratios& ratios) {
      log.push_back({f, t, r, ratios.at("motion"), ratios.at("vs_empty")});
    };
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& t : log) out.push_back(t.reason);
    return out;
  }
};

// Feeds frames and returns the indexes of the frames that fired.
std::vector<int> feed(PlacementWatcher& w, const std::vector<cv::Mat>& frames) {
  std::vector<int> fired;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    auto ev = w.update(frames[i]);
    if (ev) {
      EXPECT_EQ(*ev, "trigger");
      fired.push_back(i);
    }
  }
  return fired;
}

std::vector<cv::Mat> repeat(const cv::Mat& m, int n) { return std::vector<cv::Mat>(n, m); }

TEST(DiffRatio, CountsPixelsBeyondTheTolerance) {
  cv::Mat a = tray(100), b = tray(100);
  b.at<uchar>(0, 0) = 125;  // exactly the tolerance: unchanged
  b.at<uchar>(0, 1) = 126;
  b.at<uchar>(0, 2) = 74;   // darker counts too
  EXPECT_DOUBLE_EQ(diff_ratio(a, b, 25), 2.0 / (W * H));
  EXPECT_EQ(diff_ratio(a, cv::Mat(H, W + 1, CV_8UC1, cv::Scalar(100)), 25), 1.0);
  EXPECT_EQ(diff_ratio(a, cv::Mat(), 25), 1.0);
  EXPECT_EQ(diff_ratio(cv::Mat(), cv::Mat(), 25), 1.0);
}

TEST(PlacementWatcher, FiresOnceWhenAPlacementSettles) {
  Recorder rec;
  PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
  EXPECT_FALSE(w.update(tray()));  // bootstrap only
  EXPECT_EQ(w.state(), "EMPTY");
  EXPECT_EQ(w.status_text(), "Waiting");
  EXPECT_TRUE(rec.log.empty());

  cv::Mat part = with_part(kPart);
  EXPECT_FALSE(w.update(part));
  EXPECT_EQ(w.state(), "SETTLING");
  EXPECT_EQ(w.status_text(), "Settling");
  // Fires on the fourth calm frame after the placement, and only then.
  EXPECT_EQ(feed(w, repeat(part, 10)), std::vector<int>{3});
  EXPECT_EQ(w.state(), "HOLD");
  EXPECT_EQ(w.status_text(), "Part present");
  EXPECT_EQ(rec.reasons(), (std::vector<std::string>{"placement", "settled-fire"}));
  EXPECT_EQ(rec.log[0].from, "EMPTY");
  EXPECT_EQ(rec.log[0].to, "SETTLING");
  EXPECT_NEAR(rec.log[0].vs_empty, 320.0 / (W * H), 1e-12);
}

TEST(PlacementWatcher, HandPassingOverHeldPartDoesNotFireButRotationDoes) {
  Recorder rec;
  PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
  cv::Mat part = with_part(kPart);
  w.update(tray());
  ASSERT_EQ(feed(w, repeat(part, 5)), std::vector<int>{4});

  // A hand sweeps across (a dark band moving every frame), then withdraws.
  std::vector<cv::Mat> frames;
  for (int x = 0; x < 40; x += 10) {
    cv::Mat f = part.clone();
    f(cv::Rect(x, 0, 20, H)).setTo(cv::Scalar(20));
    frames.push_back(f);
  }
  for (int i = 0; i < 6; ++i) frames.push_back(part);
  EXPECT_TRUE(feed(w, frames).empty());
  EXPECT_EQ(w.state(), "HOLD");
  EXPECT_EQ(rec.reasons(), (std::vector<std::string>{"placement", "settled-fire", "reposition",
                                                     "unchanged"}));

  // Turned in place: a new settled scene, so a new scan.
  cv::Mat rotated = with_part(kRotated);
  EXPECT_EQ(feed(w, repeat(rotated, 6)), std::vector<int>{4});
  EXPECT_EQ(rec.reasons().back(), "settled-fire");
}

TEST(PlacementWatcher, RemovalReturnsToEmpty) {
  Recorder rec;
  PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
  cv::Mat part = with_part(kPart);
  w.update(tray());
  feed(w, {part, part, tray()});  // taken away before it settled
  EXPECT_EQ(w.state(), "EMPTY");
  feed(w, repeat(part, 5));
  ASSERT_EQ(w.state(), "HOLD");
  w.update(tray());
  EXPECT_EQ(w.state(), "EMPTY");
  EXPECT_EQ(rec.reasons(), (std::vector<std::string>{"placement", "removed-before-settle",
                                                     "placement", "settled-fire", "removed"}));
  EXPECT_TRUE(w.hold_reference().empty());
  // Put back where it was: the hold snapshot was dropped, so it scans again.
  EXPECT_EQ(feed(w, repeat(part, 5)), std::vector<int>{4});
}

TEST(PlacementWatcher, EmptyReferenceIsARunningAverageInFloatingPoint) {
  struct Case {
    int seen;
    double want;
  } cases[] = {{90, 99.8}, {110, 100.2}, {150, 101.0}};
  for (auto c : cases) {
    PlacementWatcher w(AutoTriggerConfig{});
    w.update(tray(100));
    w.update(tray(c.seen));
    cv::Mat ref = w.empty_reference();
    EXPECT_EQ(ref.type(), CV_64F);
    EXPECT_NEAR(ref.at<double>(0, 0), c.want, 1e-9) << "thumbnail " << c.seen;
  }
  // Only while EMPTY: a held part never bleeds into the reference.
  PlacementWatcher w(AutoTriggerConfig{});
  cv::Mat part = with_part(kPart, 255);
  w.update(tray());
  feed(w, repeat(part, 30));
  ASSERT_EQ(w.state(), "HOLD");
  EXPECT_NEAR(w.empty_reference().at<double>(kPart.y, kPart.x), 103.1, 1e-9);  // moved once, on placement
  EXPECT_NEAR(w.empty_reference().at<double>(0, 0), 100.0, 1e-9);
}

// Lighting that drifts on an empty tray, up or down, is followed by the
// reference and never taken for a placement; a part put down afterwards
// still fires once.
TEST(PlacementWatcher, SlowLightingDriftNeverFiresButAPartStillDoes) {
  struct Ramp {
    int from, to, samples_per_level;
  } ramps[] = {{100, 130, 1}, {130, 100, 1}, {100, 160, 3}, {160, 90, 3}};
  for (auto r : ramps) {
    Recorder rec;
    PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
    std::vector<cv::Mat> frames;
    const int step = r.to > r.from ? 1 : -1;
    for (int g = r.from; g != r.to + step; g += step)
      for (int i = 0; i < r.samples_per_level; ++i) frames.push_back(tray(g));
    for (int i = 0; i < 100; ++i) frames.push_back(tray(r.to));  // then steady
    EXPECT_TRUE(feed(w, frames).empty()) << r.from << " -> " << r.to;
    EXPECT_TRUE(rec.log.empty()) << r.from << " -> " << r.to;

    cv::Mat part = tray(r.to);
    part(kPart).setTo(cv::Scalar(r.to > 128 ? 20 : 230));
    EXPECT_EQ(feed(w, repeat(part, 6)), std::vector<int>{4}) << r.from << " -> " << r.to;
  }
}

TEST(PlacementWatcher, ConfinedThumbnailsSeeSmallParts) {
  cv::Mat small = with_part(cv::Rect(0, 0, 4, 4));  // 16 px, 0.52 %
  for (bool confined : {false, true}) {
    PlacementWatcher w(AutoTriggerConfig{});
    w.confined = confined;
    w.update(tray());
    w.update(small);
    EXPECT_EQ(w.state(), confined ? "SETTLING" : "EMPTY");
  }
  PlacementWatcher w(AutoTriggerConfig{});
  EXPECT_EQ(w.presence_bar(), 0.03);
  w.confined = true;
  EXPECT_EQ(w.presence_bar(), 0.0025);
  EXPECT_EQ(w.reposition_bar(), 0.01);
}

TEST(PlacementWatcher, ManualScanHoldsUntilThePartMoves) {
  Recorder rec;
  PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
  cv::Mat part = with_part(kPart);
  w.update(tray());
  w.update(part);
  w.mark_scanned();
  w.mark_scanned();  // no change of state, no second callback
  EXPECT_EQ(w.state(), "HOLD");
  EXPECT_TRUE(w.hold_reference().empty());
  EXPECT_TRUE(feed(w, repeat(part, 8)).empty());
  EXPECT_FALSE(w.hold_reference().empty());  // taken from the first calm frame
  EXPECT_EQ(rec.reasons(), (std::vector<std::string>{"placement", "manual-scan"}));
  EXPECT_EQ(rec.log[1].motion, 0.0);

  EXPECT_EQ(feed(w, repeat(with_part(kRotated), 6)), std::vector<int>{4});

  // Scanned by hand while something big was still moving: large motion re-arms.
  PlacementWatcher m(AutoTriggerConfig{});
  m.update(tray());
  m.update(part);
  m.mark_scanned();
  cv::Mat hand = part.clone();
  hand(cv::Rect(0, 0, W, H / 2)).setTo(cv::Scalar(10));
  m.update(hand);  // motion 0.5 > 0.25
  EXPECT_EQ(m.state(), "SETTLING");

  // Scanned by hand with nothing on the tray: the next empty frame re-arms.
  PlacementWatcher e(AutoTriggerConfig{});
  e.update(tray());
  e.mark_scanned();
  e.update(tray());
  EXPECT_EQ(e.state(), "EMPTY");
}

TEST(PlacementWatcher, ReferenceResetRearms) {
  Recorder rec;
  PlacementWatcher w(AutoTriggerConfig{}, rec.cb());
  cv::Mat part = with_part(kPart);
  w.update(tray());
  feed(w, repeat(part, 5));
  // The operator recaptures the background with the part lying there.
  w.reset_empty_reference(part);
  EXPECT_EQ(w.state(), "EMPTY");
  ASSERT_EQ(rec.log.back().reason, "reference-reset");
  EXPECT_EQ(rec.log.back().vs_empty, 0.0);
  EXPECT_TRUE(feed(w, repeat(part, 6)).empty());
  EXPECT_EQ(w.state(), "EMPTY");

  // Cleared: the next thumbnail is the new empty tray.
  w.reset_empty_reference();
  EXPECT_TRUE(w.empty_reference().empty());
  EXPECT_FALSE(w.update(tray()));
  EXPECT_EQ(feed(w, repeat(part, 5)), std::vector<int>{4});
}

TEST(PlacementWatcher, RejectsThumbnailsItCannotCompare) {
  PlacementWatcher w(AutoTriggerConfig{});
  EXPECT_THROW(w.update(cv::Mat(H, W, CV_8UC3, cv::Scalar(1, 2, 3))), std::invalid_argument);
  w.update(tray());
  EXPECT_THROW(w.update(cv::Mat(H / 2, W / 2, CV_8UC1, cv::Scalar(100))), std::invalid_argument);
}

}  // namespace
