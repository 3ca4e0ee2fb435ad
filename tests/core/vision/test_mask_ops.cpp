#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/vision/mask_ops.h"

using namespace velmo;

namespace {

// Blobs, specks, thin lines and pixels on the very edge, in an image of
// `size`, returned as a view into a larger one when `view` is set: its rows
// do not follow each other in memory, and what lies around it counts.
cv::Mat mask_of_size(cv::Size size, unsigned seed, bool view) {
  cv::RNG rng(seed);
  cv::Mat big(size.height + 60, size.width + 70, CV_8UC1, cv::Scalar(0));
  cv::randu(big, 0, 256);
  big = big > 200;
  cv::Mat m = view ? big(cv::Rect(40, 30, size.width, size.height)) : cv::Mat(size, CV_8UC1, cv::Scalar(0));
  m.setTo(0);
  const int span = std::max(size.width, size.height);
  for (int i = 0; i < 6; ++i)
    cv::ellipse(m, {rng.uniform(0, size.width), rng.uniform(0, size.height)},
                {rng.uniform(1, span / 3 + 2), rng.uniform(1, span / 4 + 2)}, rng.uniform(0, 180), 0, 360,
                cv::Scalar(255), cv::FILLED);
  for (int i = 0; i < size.area() / 40 + 1; ++i)
    m.at<uchar>(rng.uniform(0, size.height), rng.uniform(0, size.width)) = rng.uniform(0, 2) ? 255 : 7;
  cv::line(m, {0, size.height - 1}, {size.width - 1, 0}, cv::Scalar(255));
  // A ring with an island in its hole, and holes in a blob.
  cv::circle(m, {size.width / 2, size.height / 2}, span / 5 + 2, cv::Scalar(255), 2);
  m.at<uchar>(size.height / 2, size.width / 2) = 255;
  return m;
}

std::string where(cv::Size size, const cv::Mat& kernel, bool view) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + " kernel " + std::to_string(kernel.cols) +
         "x" + std::to_string(kernel.rows) + (view ? " (view)" : "");
}

const std::vector<cv::Size> SIZES = {{1, 1}, {7, 13}, {8, 3}, {64, 64}, {65, 40}, {130, 97}, {300, 260}};

}  // namespace

TEST(MaskOps, MorphologyGivesWhatOpenCvGives) {
  // Rows that lie to one side of the anchor, and rows with none set.
  cv::Mat off_centre(9, 9, CV_8UC1, cv::Scalar(0));
  off_centre(cv::Rect(5, 1, 3, 4)).setTo(1);
  off_centre(cv::Rect(0, 6, 4, 2)).setTo(1);
  const std::vector<cv::Mat> kernels = {
      cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}),  cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}),
      cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}),  cv::getStructuringElement(cv::MORPH_ELLIPSE, {15, 15}),
      cv::getStructuringElement(cv::MORPH_ELLIPSE, {6, 4}),  cv::getStructuringElement(cv::MORPH_RECT, {3, 3}),
      cv::getStructuringElement(cv::MORPH_CROSS, {5, 5}),    cv::getStructuringElement(cv::MORPH_ELLIPSE, {81, 81}),
      cv::getStructuringElement(cv::MORPH_RECT, {1, 1}),     cv::getStructuringElement(cv::MORPH_ELLIPSE, {12, 10}),
      cv::getStructuringElement(cv::MORPH_CROSS, {11, 11}),  off_centre,
  };
  unsigned seed = 1;
  for (const cv::Size size : SIZES)
    for (const cv::Mat& k : kernels)
      for (const bool view : {false, true}) {
        const cv::Mat m = mask_of_size(size, seed++, view);
        cv::Mat want, got;
        // OpenCV keeps the values it takes the extreme of; ours are 0 or 255.
        cv::dilate(m, want, k);
        mask_ops::dilate(m, got, k);
        ASSERT_EQ(cv::countNonZero((want != 0) != (got != 0)), 0) << "dilate " << where(size, k, view);

        cv::erode(m, want, k);
        mask_ops::erode(m, got, k);
        ASSERT_EQ(cv::countNonZero((want != 0) != (got != 0)), 0) << "erode " << where(size, k, view);
        for (const int op : {cv::MORPH_OPEN, cv::MORPH_CLOSE}) {
          cv::morphologyEx(m, want, op, k);
          mask_ops::morphology(m, got, op, k);
          ASSERT_EQ(cv::countNonZero((want != 0) != (got != 0)), 0) << "op " << op << " " << where(size, k, view);
        }
        // In place, the view's surroundings still read (last: it changes the mask).
        cv::dilate(m, want, k);
        cv::Mat in_place = m;
        mask_ops::dilate(in_place, in_place, k);
        ASSERT_EQ(cv::countNonZero((want != 0) != (m != 0)), 0) << "in place " << where(size, k, view);
      }
}

TEST(MaskOps, ABrokenKernelRowGoesToOpenCv) {
  cv::Mat k = (cv::Mat_<uchar>(3, 3) << 1, 0, 1, 0, 1, 0, 1, 0, 1);
  const cv::Mat m = mask_of_size({50, 40}, 3, false);
  cv::Mat want, got;
  cv::dilate(m, want, k);
  mask_ops::dilate(m, got, k);
  EXPECT_EQ(cv::countNonZero(want != got), 0);
}

TEST(MaskOps, ComponentsAreOpenCvsNumberedRowByRow) {
  unsigned seed = 100;
  for (const cv::Size size : SIZES)
    for (const bool view : {false, true}) {
      const cv::Mat m = mask_of_size(size, seed++, view);
      cv::Mat labels, stats, centroids;
      const int count = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8, CV_32S);
      const mask_ops::Components c(m);
      const std::string at = where(size, cv::Mat(), view);
      ASSERT_EQ(c.count(), count - 1) << at;
      std::vector<bool> seen(static_cast<size_t>(count), false);
      for (int k = 1; k < count; ++k) {
        // The same pixels as one of OpenCV's, each of its once.
        const cv::Rect box = c.box(k);
        const cv::Mat own = c.mask_of(k);
        cv::Point first;
        cv::minMaxLoc(own, nullptr, nullptr, nullptr, &first);
        const int l = labels.at<int>(first + box.tl());
        ASSERT_GT(l, 0) << at;
        ASSERT_FALSE(seen[static_cast<size_t>(l)]) << at;
        seen[static_cast<size_t>(l)] = true;
        const cv::Rect want(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                            stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
        ASSERT_EQ(box, want) << at << " component " << k;
        ASSERT_EQ(c.area(k), stats.at<int>(l, cv::CC_STAT_AREA)) << at << " component " << k;
        ASSERT_EQ(cv::countNonZero(own != (labels(box) == l)), 0) << at << " component " << k;
        ASSERT_EQ(c.label_at(first + box.tl()), k) << at;
        // Numbered in the order their first pixels come, row by row.
        if (k > 1) {
          const cv::Rect before = c.box(k - 1);
          cv::Point p;
          cv::minMaxLoc(c.mask_of(k - 1).row(0), nullptr, nullptr, nullptr, &p);
          const cv::Point was = p + before.tl(), is = first + box.tl();
          ASSERT_TRUE(was.y < is.y || (was.y == is.y && was.x < is.x)) << at << " component " << k;
        }
      }
      // Painting the odd-numbered ones gives their pixels, in a larger image too.
      cv::Mat painted(m.rows + 4, m.cols + 4, CV_8UC1, cv::Scalar(0));
      c.paint(painted, [](int k) { return k % 2 == 1; }, 255, {2, 3});
      cv::Mat odd(m.size(), CV_8UC1, cv::Scalar(0));
      for (int k = 1; k <= c.count(); k += 2) c.mask_of(k).copyTo(odd(c.box(k)), c.mask_of(k));
      ASSERT_EQ(cv::countNonZero(painted(cv::Rect(2, 3, m.cols, m.rows)) != odd), 0) << at;
      ASSERT_EQ(cv::countNonZero(painted), cv::countNonZero(odd)) << at;
      // Which components hold a mark, and pixels off every component.
      cv::Mat marks(m.size(), CV_8UC1, cv::Scalar(0));
      marks(cv::Rect(0, 0, (m.cols + 1) / 2, m.rows)).setTo(255);
      cv::Mat larger(m.rows + 5, m.cols + 3, CV_8UC1, cv::Scalar(255));
      marks.copyTo(larger(cv::Rect(3, 5, m.cols, m.rows)));
      const std::vector<bool> held = c.holding(marks), held_at = c.holding(larger, {3, 5});
      for (int k = 1; k <= c.count(); ++k) {
        ASSERT_EQ(held[static_cast<size_t>(k)], cv::countNonZero(c.mask_of(k) & marks(c.box(k))) > 0) << at;
        ASSERT_EQ(held_at[static_cast<size_t>(k)], held[static_cast<size_t>(k)]) << at;
      }
      for (int y = 0; y < m.rows; y += 3)
        for (int x = 0; x < m.cols; x += 2)
          ASSERT_EQ(c.label_at({x, y}) == 0, m.at<uchar>(y, x) == 0) << at;
    }
  EXPECT_EQ(mask_ops::Components(cv::Mat(5, 5, CV_8UC1, cv::Scalar(0))).count(), 0);
}
