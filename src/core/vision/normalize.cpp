/*
 * Cuts a segmented part out of the canonical view and brings it to the network's input size. The
 * contour sets the crop box, while the mask decides which pixels inside it survive on the grey.
 * The letterbox works on BGR, and the change to RGB or grey comes last.
 */
#include "core/vision/normalize.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"
#include "core/util/rounding.h"

namespace velmo {

cv::Mat _letterbox(const cv::Mat& image, std::pair<int, int> output_size) {
  return log_errors("_letterbox", [&] {
    const auto [ow, oh] = output_size;
    const int type = image.empty() ? CV_8UC3 : image.type();
    cv::Mat canvas(oh, ow, type, cv::Scalar::all(GRAY));
    if (image.cols == 0 || image.rows == 0) return canvas;
    const double scale = std::min(static_cast<double>(ow) / image.cols, static_cast<double>(oh) / image.rows);
    // A very thin crop could round to 0, which resize rejects: 1000x2 into 224x224 scales by
    // 0.224, and 2 rows become 0.448.
    const int nw = std::max<int>(1, static_cast<int>(round_half_even(image.cols * scale)));
    const int nh = std::max<int>(1, static_cast<int>(round_half_even(image.rows * scale)));
    // Area interpolation also enlarges small parts: the crop carries no scale,
    // size travels in the footprint.
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
    // An odd remainder goes to the right or bottom: 300x100 becomes 224x75, with 74 grey rows
    // above and 75 below.
    resized.copyTo(canvas(cv::Rect((ow - nw) / 2, (oh - nh) / 2, nw, nh)));
    return canvas;
  });
}

cv::Mat normalize_crop(const cv::Mat& canonical, const cv::Mat& mask, const std::vector<cv::Point>& contour,
                       bool color, int margin, std::pair<int, int> output_size) {
  return log_errors("normalize_crop", [&] {
    if (canonical.empty() || mask.empty() || contour.empty())
      throw std::invalid_argument("normalize_crop requires canonical, mask, and contour");
    if (mask.size() != canonical.size() || mask.type() != CV_8UC1 || canonical.type() != CV_8UC3)
      throw std::invalid_argument("normalize_crop expects a BGR canonical image and a one-channel mask of its size");
    cv::Rect box = cv::boundingRect(contour);
    box = cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
          cv::Rect(0, 0, canonical.cols, canonical.rows);
    // The part alone on neutral grey: the tray never reaches the model, and
    // enrollment and identification see the same background.
    cv::Mat composite(box.size(), CV_8UC3, cv::Scalar::all(GRAY));
    // A contour wholly outside the image leaves an empty box; the letterbox then returns a plain
    // grey canvas.
    if (!box.empty()) canonical(box).copyTo(composite, mask(box));
    return _to_model_rgb(_letterbox(composite, output_size), color);
  });
}

}  // namespace velmo
