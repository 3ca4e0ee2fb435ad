#pragma once
// Fast operations on binary masks (8-bit, zero is background, anything else
// is set), giving what OpenCV's own give but worked out on rows of bits and
// runs of pixels: segmentation runs dozens of them per frame on masks of a
// few hundred pixels square, where the general routines spend most of their
// time on set-up and on the pixels that do not matter.
#include <vector>

#include <opencv2/core.hpp>

namespace velmo::mask_ops {

// `cv::dilate(src, dst, kernel)` and `cv::erode(...)` with the default
// anchor, one iteration and the default border (outside the image neither
// adds to a dilation nor takes from an erosion). Of a view into a larger
// image, what lies around it is read, as OpenCV reads it. `dst` may be
// `src`. Of a mask of 0 and 255 so is the result. Kernels under 9 x 9, and
// those whose rows are not each one unbroken span, go to OpenCV.
void dilate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel);
void erode(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel);
// `cv::morphologyEx` with `cv::MORPH_OPEN` or `cv::MORPH_CLOSE`.
void morphology(const cv::Mat& src, cv::Mat& dst, int op, const cv::Mat& kernel);

// The 8-connected components of a mask, as `cv::connectedComponentsWithStats`
// finds them, numbered 1 to `count()` in the order their first pixel comes in
// a row-by-row reading (OpenCV may number them otherwise).
class Components {
 public:
  explicit Components(const cv::Mat& mask);
  int count() const { return static_cast<int>(areas_.size()) - 1; }
  int area(int k) const { return areas_[static_cast<size_t>(k)]; }
  const cv::Rect& box(int k) const { return boxes_[static_cast<size_t>(k)]; }
  // The component a pixel belongs to; 0 for the background.
  int label_at(cv::Point p) const;
  // Component `k` as a mask of its box (255 on its pixels).
  cv::Mat mask_of(int k) const;
  // Per component (index 0 unused), whether it holds a set pixel of `marks`:
  // of the mask's size, or the mask lies at `offset` in it.
  std::vector<bool> holding(const cv::Mat& marks, cv::Point offset = {}) const;
  // Sets `value` on the pixels of every component `keep` holds true for, in
  // `out` (the size of the mask looked at, or `offset` into a larger one).
  template <class Keep>
  void paint(cv::Mat& out, Keep keep, uchar value = 255, cv::Point offset = {}) const {
    for (const Run& r : runs_)
      if (keep(r.label)) fill(out, r, value, offset);
  }

 private:
  struct Run {
    int y, x0, x1;  // x1 one past the end
    int label;
  };
  static void fill(cv::Mat& out, const Run& r, uchar value, cv::Point offset);
  std::vector<Run> runs_;       // row by row, left to right
  std::vector<int> row_start_;  // per row, its first run; then the run count
  std::vector<int> first_run_;  // per component, its runs follow in `order_`
  std::vector<int> order_;
  std::vector<int> areas_;
  std::vector<cv::Rect> boxes_;
};

}  // namespace velmo::mask_ops
