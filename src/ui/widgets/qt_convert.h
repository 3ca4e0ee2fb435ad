#pragma once
// Small conversions every screen needs: text between std::string and QString,
// millimetres for display, OpenCV images as QImage, and running a slot's body
// so that a failure is logged and never unwinds into the event loop.
#include <QImage>
#include <QString>
#include <functional>
#include <string>
#include <utility>
#include <opencv2/core.hpp>
#include "core/util/log.h"

namespace velmo {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Whole millimetres, halves to even (as the catalog stores footprints).
QString mm(double v);

// A BGR, BGRA or single-channel picture as an RGB QImage owning its pixels;
// empty for an empty input.
QImage bgr_to_qimage(const cv::Mat& bgr);
// An RGB picture as a QImage owning its pixels.
QImage rgb_to_qimage(const cv::Mat& rgb);

// Runs a slot's body. A failure is logged once by log_errors; `shown`, when
// given, gets its text so the screen can tell the user. True when it ran through.
template <typename F>
bool guarded(const char* name, F&& op, const std::function<void(const QString&)>& shown = {}) {
  try {
    log_errors(name, std::forward<F>(op));
    return true;
  } catch (const std::exception& e) {
    if (shown) shown(QString::fromUtf8(e.what()));
  } catch (...) {
    if (shown) shown(QStringLiteral("unexpected failure"));
  }
  return false;
}

}  // namespace velmo
