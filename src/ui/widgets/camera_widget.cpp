/*
 * Turns camera frames into a preview picture with the zone, the tray outline and a crosshair drawn
 * over it. A timer tick or an injected frame replaces latest_ and calls _render, which asks the
 * throttled zone provider, scales the picture, paints the overlays and hands it to the label. Fit
 * mode shows the whole frame with bars and crop mode its central square; picture and overlays take
 * their geometry from the same helpers, so outlines stay on what they mark. The zone cache carries
 * an answer from frame to frame, and stop() clears it.
 */
#include "ui/widgets/camera_widget.h"
#include "ui/widgets/qt_convert.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "core/util/log.h"
#include "core/util/rounding.h"
#include "ui/widgets/theme.h"

namespace velmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

int rnd(double v) { return static_cast<int>(round_half_even(v)); }

int floor_div2(int v) { return static_cast<int>(std::floor(v / 2.0)); }

// Crop-mode geometry shared by rendering and the mappings.
struct CropGeom {
  // `x0` and `y0` are the square's corner in frame pixels. `scale` is frame pixels per preview
  // pixel, so mappings divide by it; FitGeom holds the inverse ratio and its mappings multiply.
  int side, x0, y0;
  double scale;
};
// A 640 x 480 frame on a 300 pixel preview gives side 480, x0 80, y0 0 and scale 1.6.
std::optional<CropGeom> crop_geom(cv::Size shape, int size) {
  const int side = std::min(shape.height, shape.width);
  if (side <= 0 || size <= 0) return std::nullopt;
  return CropGeom{side, floor_div2(shape.width - side), floor_div2(shape.height - side),
                  static_cast<double>(side) / size};
}

struct FitGeom {
  double scale;
  int nw, nh, ox, oy;
};
// The smaller ratio wins, so the whole frame fits. 640 x 480 in 480 x 320 takes 0.667 over 0.75,
// which gives a 427 x 320 picture placed at ox = 26. The minimum of 1 keeps a very thin frame from
// shrinking to a zero size, which cv::resize rejects.
std::optional<FitGeom> fit_geom(cv::Size shape, int width, int height) {
  if (shape.width <= 0 || shape.height <= 0) return std::nullopt;
  const double scale = std::min(static_cast<double>(width) / shape.width, static_cast<double>(height) / shape.height);
  const int nw = std::max(1, rnd(shape.width * scale)), nh = std::max(1, rnd(shape.height * scale));
  return FitGeom{scale, nw, nh, floor_div2(width - nw), floor_div2(height - nh)};
}

const QColor MARK_GREEN(0x2e, 0xc2, 0x6a);

}  // namespace

QColor _zone_color(const std::string& status) {
  if (status == "edge") return QColor(0xe5, 0x48, 0x4d);
  if (status == "multiple" || status == "stale") return QColor(0xe0, 0x8a, 0x1e);
  if (status == "idle") return QColor(0x8a, 0xa0, 0xb8);
  return QColor(0x2e, 0xc2, 0x6a);  // ok, empty and anything else
}

// A missing frame, or a change of size or type, counts as not close, so the callers start counting
// again. Channel means of 2, 3 and 3 average 2.67 and pass; an average of exactly 3.0 does not.
bool frames_close(const std::optional<cv::Mat>& a, const std::optional<cv::Mat>& b) {
  if (!a || !b || a->empty() || b->empty()) return false;
  if (a->size() != b->size() || a->type() != b->type()) return false;
  cv::Mat sa, sb;
  cv::resize(*a, sa, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
  cv::resize(*b, sb, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
  cv::Mat diff;
  cv::absdiff(sa, sb, diff);
  const cv::Scalar per_channel = cv::mean(diff);
  double total = 0;
  for (int c = 0; c < diff.channels(); ++c) total += per_channel[c];
  return total / diff.channels() < FRAME_STABLE_TOL;
}

// Waits for STABLE_FRAMES close pairs in a row, which takes at least seven frames, since the first
// has nothing to be compared with. By default the limit is 3.5 s times 2.0, so 7 s, checked
// between reads.
std::optional<cv::Mat> grab_settled_frame(int camera_index, std::optional<int> focus, double timeout_scale) {
  return log_errors("camera_widget.grab_settled_frame", [&]() -> std::optional<cv::Mat> {
    Camera cam(camera_index, focus);
    std::optional<cv::Mat> last;
    try {
      const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                     std::chrono::duration<double>(SETTLE_TIMEOUT * timeout_scale));
      int stable = 0;
      while (SteadyClock::now() < deadline) {
        auto frame = cam.read();
        if (!frame) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        stable = frames_close(last, frame) ? stable + 1 : 0;
        last = std::move(frame);
        if (stable >= STABLE_FRAMES) break;
      }
    } catch (...) {
      cam.release();
      throw;
    }
    cam.release();
    return last;
  });
}

// The centre (320, 240) of a 640 x 480 frame lands on (150, 150) at size 300. Points outside the
// crop are not clamped: x = 0 gives -50.
std::optional<QPoint> _frame_point_to_preview(cv::Point2d point, cv::Size frame_shape, int size) {
  const auto g = crop_geom(frame_shape, size);
  if (!g) return std::nullopt;
  return QPoint(rnd((point.x - g->x0) / g->scale), rnd((point.y - g->y0) / g->scale));
}

std::optional<QRect> region_to_preview(const std::vector<int>& region, cv::Size frame_shape, int size) {
  if (region.size() != 4) return std::nullopt;
  const auto g = crop_geom(frame_shape, size);
  if (!g) return std::nullopt;
  int sx = rnd((region[0] - g->x0) / g->scale), sy = rnd((region[1] - g->y0) / g->scale);
  int sw = rnd(region[2] / g->scale), sh = rnd(region[3] / g->scale);
  // The corner is clamped before the extent, so that size - sx cannot be negative and std::clamp
  // gets a valid range. In a 640 x 480 frame at size 300, region {480, 120, 160, 240} maps to x
  // 250 and width 100, and the width is cut to 50.
  sx = std::clamp(sx, 0, size);
  sy = std::clamp(sy, 0, size);
  sw = std::clamp(sw, 0, size - sx);
  sh = std::clamp(sh, 0, size - sy);
  if (sw < 1 || sh < 1) return std::nullopt;
  return QRect(sx, sy, sw, sh);
}

// ------------------------------------------------------------------ widget

CameraWidget::CameraWidget(int size, int fps, bool fit, std::optional<int> height, QWidget* parent)
    : QLabel(parent), width_(size), height_(height.value_or(size)), size_(size), fit_(fit) {
  setFixedSize(width_, height_);
  setAlignment(Qt::AlignCenter);
  setStyleSheet(QStringLiteral("background:%1; color:%2; border-radius:10px;")
                    .arg(theme::color("VIDEO_BG"), theme::color("VIDEO_PLACEHOLDER")));
  setText(QStringLiteral("📷 camera off"));
  // 20 fps gives 50 ms. A rate of 0 or less counts as 1, and rates above 1000 still give 1 ms
  // rather than 0.
  timer_.setInterval(std::max(1, static_cast<int>(std::floor(1000.0 / std::max(1, fps)))));
  connect(&timer_, &QTimer::timeout, this, &CameraWidget::_tick);
}

CameraWidget::~CameraWidget() {
  timer_.stop();
  if (camera_) camera_->release();
}

// Releases the previous camera before opening the next, so the same device can be reopened.
// settled_ is cleared here, which makes wait_settled wait again for the new run.
void CameraWidget::start(int index, std::optional<int> focus) {
  log_errors("CameraWidget.start", [&] {
    stop();
    settled_ = false;
    camera_ = std::make_unique<Camera>(index, focus);
    if (camera_->open()) {
      timer_.start();
      _tick();
    } else {
      setText(QStringLiteral("📷 no camera"));
    }
  });
}

void CameraWidget::stop() {
  log_errors("CameraWidget.stop", [&] {
    timer_.stop();
    if (camera_) camera_->release();
    camera_.reset();
    latest_.reset();
    // The zone seen in this run says nothing about the next one: kept, the
    // first frames after a restart would draw the old outline and hand the old
    // status (possibly "ok") to hands-free scanning.
    zone_cache_.reset();
    zone_computed_ = false;
    zone_tick_ = 0;
    last_zone_centre_.reset();
  });
}

bool CameraWidget::is_live() const { return camera_ && camera_->is_opened(); }

std::optional<cv::Mat> CameraWidget::current_frame() const {
  if (!latest_) return std::nullopt;
  return latest_->clone();
}

void CameraWidget::set_frame(const cv::Mat& frame) {
  if (frame.empty()) return;
  latest_ = frame.clone();
  try {
    log_errors("CameraWidget.set_frame", [&] { _render(); });
  } catch (...) {
    // Logged; like a polled frame, this one is simply not shown.
  }
}

void CameraWidget::_tick() {
  if (!camera_) return;
  try {
    auto frame = camera_->read();
    if (!frame) return;  // a failed read just skips this tick
    latest_ = std::move(frame);
    log_errors("CameraWidget._render", [&] { _render(); });
  } catch (...) {
    // Already logged; the timer keeps polling and the next frame tries again.
  }
}

std::optional<QPoint> CameraWidget::_frame_to_preview(cv::Point2d point, cv::Size frame_shape) const {
  if (frame_shape.width <= 0 || frame_shape.height <= 0) return std::nullopt;
  if (fit_) {
    const auto g = fit_geom(frame_shape, width_, height_);
    if (!g) return std::nullopt;
    return QPoint(rnd(g->ox + point.x * g->scale), rnd(g->oy + point.y * g->scale));
  }
  return _frame_point_to_preview(point, frame_shape, size_);
}

std::optional<QPoint> CameraWidget::_map_point(cv::Point2d p, cv::Size shape) const {
  return fit_ ? _frame_to_preview(p, shape) : _frame_point_to_preview(p, shape, size_);
}

// Fit mode maps two opposite corners: {0, 0, 640, 480} on a 480 x 320 preview gives (26, 0) and
// (453, 320). Unlike crop mode it neither clamps nor drops small rectangles.
std::optional<QRect> CameraWidget::_map_region(const std::vector<int>& region, cv::Size shape) const {
  if (!fit_) return region_to_preview(region, shape, size_);
  if (region.size() != 4) return std::nullopt;
  const auto a = _frame_to_preview(cv::Point2d(region[0], region[1]), shape);
  const auto b = _frame_to_preview(cv::Point2d(region[0] + region[2], region[1] + region[3]), shape);
  if (!a || !b) return std::nullopt;
  return QRect(*a, *b).normalized();
}

QImage CameraWidget::_picture(const cv::Mat& frame) const {
  const cv::Size shape = frame.size();
  if (fit_) {
    const auto g = fit_geom(shape, width_, height_);
    cv::Mat small;
    cv::resize(frame, small, cv::Size(g->nw, g->nh), 0, 0, cv::INTER_AREA);
    QImage canvas(width_, height_, QImage::Format_RGB888);
    canvas.fill(theme::qcolor(QStringLiteral("VIDEO_BG")));
    QPainter p(&canvas);
    p.drawImage(QPoint(g->ox, g->oy), bgr_to_qimage(small));
    return canvas;
  }
  const auto g = crop_geom(shape, size_);
  cv::Mat square = frame(cv::Rect(g->x0, g->y0, g->side, g->side)), small;
  cv::resize(square, small, cv::Size(size_, size_), 0, 0, cv::INTER_AREA);
  return bgr_to_qimage(small);
}

std::optional<ZoneResult> CameraWidget::_zone_result() {
  if (!zone_provider || !latest_) {
    zone_cache_.reset();
    zone_computed_ = false;
    return std::nullopt;
  }
  ++zone_tick_;
  // After a start() with ZONE_THROTTLE at 4, the provider runs on ticks 1, 4, 8, 12 and so on, and
  // the frames between reuse its answer. The flag is needed because "no zone" is an answer too: an
  // empty cache alone would make each frame ask again.
  if (!zone_computed_ || zone_tick_ % ZONE_THROTTLE == 0) {
    // A throwing provider leaves the old cache and the computed flag alone,
    // so a provider that never answered is asked again on the next frame.
    zone_cache_ = zone_provider(*latest_);
    zone_computed_ = true;
  }
  return zone_cache_;
}

// Averages the outline's corners in preview pixels. When no zone is seen the last centre is
// returned, so the crosshair does not jump to the middle whenever detection drops out; it is
// forgotten when the provider goes or the camera stops.
std::optional<QPoint> CameraWidget::_zone_centre() {
  if (!zone_provider) {
    last_zone_centre_.reset();
    return std::nullopt;
  }
  if (zone_cache_ && latest_ && !zone_cache_->first.empty()) {
    double sx = 0, sy = 0;
    bool all = true;
    for (const cv::Point& pt : zone_cache_->first) {
      const auto m = _frame_to_preview(cv::Point2d(pt.x, pt.y), latest_->size());
      if (!m) {
        all = false;
        break;
      }
      sx += m->x();
      sy += m->y();
    }
    if (all) {
      const double n = static_cast<double>(zone_cache_->first.size());
      last_zone_centre_ = QPoint(rnd(sx / n), rnd(sy / n));
    }
  }
  return last_zone_centre_;
}

void CameraWidget::_render() {
  if (!latest_ || latest_->empty()) return;
  const cv::Mat& frame = *latest_;
  const cv::Size shape = frame.size();
  // The zone provider runs first: when it fails, this frame is not shown.
  const auto zone = _zone_result();
  QImage pic = _picture(frame);
  QPainter p(&pic);
  p.setRenderHint(QPainter::Antialiasing, true);

  std::optional<QPoint> target;
  QPen dashed(MARK_GREEN, 2, Qt::DashLine);
  bool drew_polygon = false;
  if (overlay_polygon && !overlay_polygon->empty()) {
    QPolygon poly;
    bool all = true;
    for (const auto& pt : *overlay_polygon) {
      const auto m = _map_point(cv::Point2d(pt[0], pt[1]), shape);
      if (!m) {
        all = false;
        break;
      }
      poly << *m;
    }
    // Fewer than three points make no outline; the region rectangle below is then drawn instead,
    // if there is one.
    if (all && poly.size() >= 3) {
      p.setPen(dashed);
      p.setBrush(Qt::NoBrush);
      p.drawPolygon(poly);
      target = poly.boundingRect().center();
      drew_polygon = true;
    }
  }
  if (!drew_polygon && overlay_region) {
    if (const auto r = _map_region(*overlay_region, shape)) {
      p.setPen(dashed);
      p.setBrush(Qt::NoBrush);
      p.drawRect(*r);
      target = r->center();
    }
  }

  if (zone && zone->first.size() >= 3) {
    QPolygon poly;
    bool all = true;
    for (const cv::Point& pt : zone->first) {
      const auto m = _frame_to_preview(cv::Point2d(pt.x, pt.y), shape);
      if (!m) {
        all = false;
        break;
      }
      poly << *m;
    }
    if (all) {
      p.setPen(QPen(_zone_color(zone->second), 3, Qt::SolidLine));
      p.setBrush(Qt::NoBrush);
      p.drawPolygon(poly);
    }
  }

  // Called even when the marker is hidden, so the remembered centre stays current for when it is
  // shown again.
  const auto zone_centre = _zone_centre();
  if (show_center_marker) {
    QPoint c = target ? *target : zone_centre ? *zone_centre : QPoint(width_ / 2, height_ / 2);
    p.setPen(QPen(MARK_GREEN, 1));
    p.drawLine(c.x() - 7, c.y(), c.x() + 7, c.y());
    p.drawLine(c.x(), c.y() - 7, c.x(), c.y() + 7);
    p.setBrush(MARK_GREEN);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(c), 2, 2);
  }
  p.end();
  rendered_ = pic;
  setPixmap(QPixmap::fromImage(pic));
}

// The widget's own timer delivers the frames, so without processEvents the picture would not
// change during the wait. `ready` is asked once STABLE_FRAMES comparisons in a row were close, and
// again on each further stable pass while it says no.
std::optional<cv::Mat> CameraWidget::wait_settled(const std::function<bool(const cv::Mat&)>& ready, double timeout) {
  return log_errors("CameraWidget.wait_settled", [&]() -> std::optional<cv::Mat> {
    if (settled_ || !is_live()) return current_frame();
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(timeout));
    std::optional<cv::Mat> prev = current_frame();
    std::optional<cv::Mat> result = prev;
    int stable = 0;
    while (SteadyClock::now() < deadline) {
      QThread::msleep(50);
      QCoreApplication::processEvents();
      auto cur = current_frame();
      if (!cur) continue;
      stable = frames_close(prev, cur) ? stable + 1 : 0;
      prev = cur;
      result = std::move(cur);
      if (stable >= STABLE_FRAMES && (!ready || ready(*result))) break;
    }
    // Set after a timeout as well, so a picture that never settles costs the wait once per
    // start(). The last frame seen is then returned.
    settled_ = true;
    return result;
  });
}

void CameraWidget::follow_settings(const Settings& s, ZoneProvider zone) {
  if (s.tray_mode)
    set_overlay_region(s.tray_region, s.tray_polygon);
  else
    set_overlay_region(std::nullopt, std::nullopt);
  zone_provider = s.calibration.enabled ? std::move(zone) : nullptr;
}

// Replaces both outlines together, so an omitted one is cleared, and redraws at once because a
// still image gets no timer tick.
void CameraWidget::set_overlay_region(std::optional<std::vector<int>> region,
                                      std::optional<std::vector<std::array<int, 2>>> polygon) {
  log_errors("CameraWidget.set_overlay_region", [&] {
    overlay_region = std::move(region);
    overlay_polygon = std::move(polygon);
    if (latest_) _render();
  });
}

// The provider is tested as well as the cache, because the cache outlives a removed provider until
// the next render.
std::optional<std::string> CameraWidget::zone_status() const {
  if (!zone_provider || !zone_cache_) return std::nullopt;
  return zone_cache_->second;
}

std::optional<std::vector<cv::Point>> CameraWidget::zone_polygon() const {
  if (!zone_provider || !zone_cache_) return std::nullopt;
  return zone_cache_->first;
}

}  // namespace velmo
