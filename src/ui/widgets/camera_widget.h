#pragma once
// The live camera view of the operator screens: polls a Camera on a timer,
// renders each frame fitted with bars or centre-cropped to a square, and draws
// the placement zone, the legacy tray outline and the placement crosshair.
// Safe to build with no camera present.
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QRect>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/util/settings.h"
#include "core/vision/camera.h"

namespace velmo {

inline constexpr int PREVIEW_W = 480;
inline constexpr int PREVIEW_H = 320;
inline constexpr int ZONE_THROTTLE = 4;
inline constexpr double SETTLE_TIMEOUT = 3.5;
inline constexpr int STABLE_FRAMES = 6;
inline constexpr double FRAME_STABLE_TOL = 3.0;

// Zone outline in frame pixels and its status ("ok", "edge", "multiple",
// "empty", "stale", "idle").
using ZoneResult = std::pair<std::vector<cv::Point>, std::string>;
using ZoneProvider = std::function<std::optional<ZoneResult>(const cv::Mat&)>;

QColor _zone_color(const std::string& status);

// Two frames are close when their 64 x 64 colour thumbnails differ by less than
// FRAME_STABLE_TOL on average (so exposure and white-balance ramps register).
bool frames_close(const std::optional<cv::Mat>& a, const std::optional<cv::Mat>& b);

// Opens the camera cold and returns one settled frame (or the last frame read
// at the deadline); absent when the camera never produced a frame. Blocks.
std::optional<cv::Mat> grab_settled_frame(int camera_index, std::optional<int> focus = std::nullopt,
                                          double timeout_scale = 2.0);

// Crop-mode mappings onto a square preview of side `size`.
std::optional<QRect> region_to_preview(const std::vector<int>& region, cv::Size frame_shape, int size);
std::optional<QPoint> _frame_point_to_preview(cv::Point2d point, cv::Size frame_shape, int size);

class CameraWidget : public QLabel {
  Q_OBJECT
 public:
  explicit CameraWidget(int size = 300, int fps = 20, bool fit = false, std::optional<int> height = std::nullopt,
                        QWidget* parent = nullptr);
  ~CameraWidget() override;

  void start(int index, std::optional<int> focus = std::nullopt);
  void stop();
  bool is_live() const;
  bool is_settled() const { return settled_; }

  std::optional<cv::Mat> current_frame() const;
  // The last frame itself, not a copy; valid until the next frame arrives.
  const cv::Mat* latest_frame() const { return latest_ ? &*latest_ : nullptr; }
  // Injects a frame (a still image or a test frame) and renders it.
  void set_frame(const cv::Mat& frame);
  // Blocks until the picture is stable (and ready(frame) holds, when given),
  // processing events meanwhile so the preview stays live. Runs once per
  // camera run; later calls return the current frame at once.
  std::optional<cv::Mat> wait_settled(const std::function<bool(const cv::Mat&)>& ready = {},
                                      double timeout = SETTLE_TIMEOUT);

  // What a camera screen's preview shows for the settings in force: the
  // legacy tray outline while tray mode is on, the placement zone from
  // `zone` while calibration is on.
  void follow_settings(const Settings& s, ZoneProvider zone);
  void set_overlay_region(std::optional<std::vector<int>> region,
                          std::optional<std::vector<std::array<int, 2>>> polygon = std::nullopt);

  // Cached result of the throttled zone provider; absent when the overlay is
  // off, not computed yet, or the provider saw no zone.
  std::optional<std::string> zone_status() const;
  std::optional<std::vector<cv::Point>> zone_polygon() const;

  // Mapping of the widget's rendering (fit or crop) from frame to preview pixels.
  std::optional<QPoint> _frame_to_preview(cv::Point2d point, cv::Size frame_shape) const;
  // Last picture shown (overlays included), for checks and screenshots.
  const QImage& rendered() const { return rendered_; }

  bool show_center_marker = true;
  // Frame -> zone outline and status; absent disables the zone overlay.
  ZoneProvider zone_provider;
  std::optional<std::vector<int>> overlay_region;
  std::optional<std::vector<std::array<int, 2>>> overlay_polygon;

  int preview_width() const { return width_; }
  int preview_height() const { return height_; }
  int side() const { return size_; }
  bool fit() const { return fit_; }

 private slots:
  void _tick();

 private:
  void _render();
  QImage _picture(const cv::Mat& frame) const;
  std::optional<ZoneResult> _zone_result();
  std::optional<QPoint> _zone_centre();
  std::optional<QPoint> _map_point(cv::Point2d p, cv::Size shape) const;
  std::optional<QRect> _map_region(const std::vector<int>& region, cv::Size shape) const;

  int width_, height_, size_;
  bool fit_;
  std::unique_ptr<Camera> camera_;
  std::optional<cv::Mat> latest_;
  std::optional<ZoneResult> zone_cache_;
  bool zone_computed_ = false;
  long long zone_tick_ = 0;
  std::optional<QPoint> last_zone_centre_;
  bool settled_ = false;
  QTimer timer_;
  QImage rendered_;
};

// A live camera whose picture has not changed for FRAME_STALE_SEC has
// stopped delivering (unplugged, taken by another program); its last frame is
// stale. Counted in polls of the screen's own timer, not wall time: while the
// interface thread is held up (a long training) the camera is not polled
// either and is not to blame.
inline constexpr double FRAME_STALE_SEC = 2.0;
inline constexpr int FRAME_WATCH_MS = 250;

class FrameStallWatch {
 public:
  // Starts counting afresh from the picture shown now.
  void reset(const QImage& rendered) {
    seen_key_ = rendered.cacheKey();
    stale_polls_ = 0;
  }
  // One poll: a new picture restarts the count, the same one adds to it.
  void poll(const QImage& rendered) {
    if (rendered.cacheKey() != seen_key_) reset(rendered);
    else ++stale_polls_;
  }
  // A new picture since the last poll counts as delivered at once.
  void note(const QImage& rendered) {
    if (rendered.cacheKey() != seen_key_) reset(rendered);
  }
  bool stalled() const { return stale_polls_ * FRAME_WATCH_MS >= static_cast<int>(FRAME_STALE_SEC * 1000); }

 private:
  qint64 seen_key_ = 0;
  int stale_polls_ = 0;
};

}  // namespace velmo
