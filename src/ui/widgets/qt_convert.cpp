/*
 * Turns OpenCV pictures into QImages by way of RGB, and rounds lengths for display.
 */
#include "ui/widgets/qt_convert.h"
#include <opencv2/imgproc.hpp>
#include "core/util/rounding.h"

namespace velmo {

QString mm(double v) { return QString::number(round_half_even(v)); }

QImage rgb_to_qimage(const cv::Mat& rgb) {
  if (rgb.empty()) return {};
  // A view into a larger picture has gaps between its rows; clone packs them.
  const cv::Mat m = rgb.isContinuous() ? rgb : rgb.clone();
  // The QImage only borrows m's pixels, so copy must run before m goes.
  return QImage(m.data, m.cols, m.rows, static_cast<qsizetype>(m.step), QImage::Format_RGB888).copy();
}

QImage bgr_to_qimage(const cv::Mat& bgr) {
  if (bgr.empty()) return {};
  cv::Mat rgb;
  if (bgr.channels() == 1)
    cv::cvtColor(bgr, rgb, cv::COLOR_GRAY2RGB);
  else if (bgr.channels() == 4)
    cv::cvtColor(bgr, rgb, cv::COLOR_BGRA2RGB);
  else
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb_to_qimage(rgb);
}

}  // namespace velmo
