#pragma once
// The calibration check: a live view with the detected tray markers outlined
// and the effective scale, so the operator can see that all four corner
// markers are in view before capturing the empty tray or enrolling parts.
#include <QDialog>
#include <QTimer>

#include <memory>

#include <opencv2/core.hpp>

class QLabel;

namespace velmo {

class AppContext;
class Camera;

inline constexpr int LIVE_VIEW_MS = 66;

// A modal dialog with its own camera, polled every LIVE_VIEW_MS into a
// 480 x 320 view; closing it in any way releases the camera.
class LiveViewDialog : public QDialog {
  Q_OBJECT
 public:
  LiveViewDialog(AppContext& ctx, QWidget* parent);
  ~LiveViewDialog() override;
  void done(int result) override;
  // Handles one frame as a tick would (frames from tests and tools).
  void feed(const cv::Mat& frame);
  QLabel* view() const { return view_; }
  QTimer& timer() { return timer_; }

 protected:
  // The picture to show for a frame read from the camera.
  virtual cv::Mat _present(const cv::Mat& frame) { return frame; }
  QLabel* _make_view();
  AppContext& ctx_;
  std::unique_ptr<Camera> camera_;

 private:
  void _tick();
  void _show(const cv::Mat& frame);
  QLabel* view_ = nullptr;
  QTimer timer_;
};

class CalibrationCheckDialog : public LiveViewDialog {
  Q_OBJECT
 public:
  explicit CalibrationCheckDialog(AppContext& ctx, QWidget* parent = nullptr);
  QLabel* status() const { return status_; }

 protected:
  cv::Mat _present(const cv::Mat& frame) override;

 private:
  QLabel* status_ = nullptr;
};

}  // namespace velmo
