/*
 * Checks how a tray is located in a camera frame, using pictures drawn with fixed random seeds so
 * that each run sees the same pixels. A saturated sheet on a dull desk exercises the colour mask,
 * and a colourless tray with a dark rim the edge mask. The candidate filter is fed bare masks.
 * region_iou is checked on hand-made regions, then used to confirm the overlap before
 * tray_in_position judges a shifted one.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/vision/tray_detect.h"

using namespace velmo;

namespace {

// A wooden desk: brownish grey with grain and knots, little saturation.
cv::Mat desk(int w = 640, int h = 480) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // One offset, between -18 and 18, is added to all three channels, so none clips and their
      // spread stays 37: at zero grain the saturation is 37 / 132, about 0.28.
      double grain = 12 * std::sin(y * 0.35 + std::sin(x * 0.01) * 3) + rng.uniform(-6, 6);
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(95 + grain), cv::saturate_cast<uchar>(112 + grain),
                                          cv::saturate_cast<uchar>(132 + grain));
    }
  return img;
}

TEST(TrayDetect, ColouredSheetIsFoundBySaturation) {
  cv::Mat frame = desk();
  const cv::Rect sheet(100, 80, 405, 303);  // 40 % of the frame
  // In BGR this is a saturation of 140 / 250 = 0.56, twice the desk's.
  cv::rectangle(frame, sheet, cv::Scalar(185, 110, 250), cv::FILLED);
  cv::Mat sat = _saturation_mask(frame);
  EXPECT_GT(cv::countNonZero(sat(sheet)), 0.98 * sheet.area());
  auto box = detect_tray(frame);
  ASSERT_TRUE(box);
  EXPECT_NEAR((*box)[0], 100, 2);
  EXPECT_NEAR((*box)[1], 80, 2);
  EXPECT_NEAR((*box)[2], 405, 3);
  EXPECT_NEAR((*box)[3], 303, 3);
}

TEST(TrayDetect, PlainTrayIsFoundByItsRim) {
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(120, 120, 120));
  cv::RNG rng(5);
  cv::Mat noise(frame.size(), CV_8UC3);
  // The upper bound is exclusive, so the noise adds 0 to 5 and the frame stays nearly colourless.
  rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
  frame += noise;
  const cv::Rect tray(150, 100, 340, 260);
  cv::rectangle(frame, tray, cv::Scalar(200, 200, 200), cv::FILLED);
  cv::rectangle(frame, tray, cv::Scalar(40, 40, 40), 4);
  EXPECT_GT(cv::countNonZero(_edge_mask(frame)), 0);
  auto box = detect_tray(frame);
  ASSERT_TRUE(box);
  // The 4 px rim straddles the edge, so a box round its outside is about 2 px larger on each side
  // and still scores 88400 / 90816 = 0.97.
  EXPECT_GT(region_iou(box, TrayRegion{tray.x, tray.y, tray.width, tray.height}), 0.9);
}

TEST(TrayDetect, CandidatesNeedSizeAndSolidity) {
  const double area = 640.0 * 480.0;
  struct Case {
    const char* name;
    cv::Rect filled;
    bool kept;
  } cases[] = {
      {"98 % of the frame", {3, 2, 634, 476}, false},
      {"2 % of the frame", {10, 10, 80, 77}, false},
      {"5 % of the frame", {10, 10, 120, 128}, true},
  };
  for (const auto& c : cases) {
    cv::Mat m(480, 640, CV_8UC1, cv::Scalar(0));
    cv::rectangle(m, c.filled, cv::Scalar(255), cv::FILLED);
    auto cands = _candidates(m, area);
    EXPECT_EQ(cands.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept) {
      EXPECT_NEAR(cands[0].second, 1.0, 0.05);
    }
  }
  // A broken ring: its outline runs round both edges, so its area is a thin band.
  cv::Mat ring(480, 640, CV_8UC1, cv::Scalar(0));
  // The gap from 340 to 20 degrees matters: a closed ring's outer outline would enclose a whole
  // disc. The band covers about 5.5 % of the frame, more than the 5 % case kept above, so it is
  // solidity that rejects it.
  cv::ellipse(ring, {320, 240}, {150, 150}, 0, 20, 340, cv::Scalar(255), 20);
  EXPECT_TRUE(_candidates(ring, area).empty());
  // A filled disc is solid enough (pi / 4).
  cv::Mat disc(480, 640, CV_8UC1, cv::Scalar(0));
  cv::circle(disc, {320, 240}, 150, cv::Scalar(255), cv::FILLED);
  ASSERT_EQ(_candidates(disc, area).size(), 1u);
  EXPECT_NEAR(_candidates(disc, area)[0].second, CV_PI / 4, 0.02);
}

TEST(TrayDetect, BadFramesYieldNothing) {
  EXPECT_FALSE(detect_tray(cv::Mat()));
  EXPECT_FALSE(detect_tray(cv::Mat(100, 100, CV_8UC1, cv::Scalar(0))));
  EXPECT_FALSE(detect_tray(cv::Mat(100, 100, CV_8UC4, cv::Scalar(0))));
}

TEST(TrayDetect, IouAndPosition) {
  EXPECT_DOUBLE_EQ(region_iou(TrayRegion{10, 10, 100, 50}, TrayRegion{10, 10, 100, 50}), 1.0);
  EXPECT_DOUBLE_EQ(region_iou(TrayRegion{0, 0, 10, 10}, TrayRegion{20, 20, 10, 10}), 0.0);
  EXPECT_DOUBLE_EQ(region_iou(TrayRegion{0, 0, 10, 10}, TrayRegion{5, 0, 10, 10}), 50.0 / 150.0);
  // A missing region, one of zero width and one given only three numbers all score 0.
  EXPECT_DOUBLE_EQ(region_iou(std::nullopt, TrayRegion{0, 0, 10, 10}), 0.0);
  EXPECT_DOUBLE_EQ(region_iou(TrayRegion{0, 0, 0, 10}, TrayRegion{0, 0, 10, 10}), 0.0);
  EXPECT_DOUBLE_EQ(region_iou(TrayRegion{0, 0, 10}, TrayRegion{0, 0, 10, 10}), 0.0);

  cv::Mat frame = desk();
  const cv::Rect sheet(100, 80, 400, 300);
  cv::rectangle(frame, sheet, cv::Scalar(185, 110, 250), cv::FILLED);
  // Without a calibrated region there is nothing to compare with, so the answer is yes and no box
  // comes back.
  auto [free_ok, free_box] = tray_in_position(frame, std::nullopt);
  EXPECT_TRUE(free_ok);
  EXPECT_FALSE(free_box);

  auto [ok, box] = tray_in_position(frame, TrayRegion{100, 80, 400, 300});
  EXPECT_TRUE(ok);
  ASSERT_TRUE(box);
  // The calibrated region is shifted so that it overlaps the tray at IoU 0.5.
  const TrayRegion shifted{100 + 133, 80, 400, 300};
  // A shift of 133 leaves 267 x 300 = 80100 in common out of 159900, and that much overlap already
  // counts as moved. The box found is still returned.
  ASSERT_NEAR(region_iou(box, shifted), 0.5, 0.02);
  auto [moved, moved_box] = tray_in_position(frame, shifted);
  EXPECT_FALSE(moved);
  EXPECT_EQ(moved_box, box);

  cv::Mat bare = desk();
  bare.setTo(cv::Scalar(120, 120, 120));
  // With a region to compare, finding no tray counts as out of position.
  auto [none_ok, none_box] = tray_in_position(bare, TrayRegion{100, 80, 400, 300});
  EXPECT_FALSE(none_ok);
  EXPECT_FALSE(none_box);
}

}  // namespace
