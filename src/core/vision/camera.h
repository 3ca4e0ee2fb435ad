#pragma once
// A thin layer over OpenCV's video capture: find the cameras that really
// deliver frames, read BGR frames, apply the focus policy. No GUI types; the
// preview widget and the dialogs poll it from timers.
//
// For demonstrations and end-to-end runs on machines without a camera, the
// environment variable VELMOIDENTA_CAMERA overrides the device index with a
// video file, an image-sequence pattern ("/path/frame_%04d.png") or a network
// stream URL; a file source loops at its end.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace velmo {

inline constexpr const char* CAMERA_ENV = "VELMOIDENTA_CAMERA";

// The capture back end: Media Foundation on Windows (DirectShow can report a
// device open and then corrupt the heap on the first read), automatic elsewhere.
int _backend();

// The source override from VELMOIDENTA_CAMERA, absent when unset or empty.
std::optional<std::string> camera_source_override();

// Ascending list of device indices that open and deliver a first frame. With
// a source override that delivers a frame, that source is listed as index 0.
std::vector<int> list_cameras(int probe_count = 5);

class Camera {
 public:
  explicit Camera(int index = 0, std::optional<int> focus = std::nullopt);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  int index = 0;
  std::optional<int> focus;  // locked focus value 0-255, absent = autofocus

  // Creates the capture on first use and applies the focus policy. A capture
  // that failed to open stays in place until release().
  bool open();
  // One BGR frame, or absent (no camera, busy camera, failed read).
  std::optional<cv::Mat> read();
  // Changes the focus policy on the open capture without reopening it.
  void set_focus(std::optional<int> value);
  bool is_opened() const;
  void release();

 private:
  void _apply_focus();
  bool _reopen_file_source();
  bool _at_end_of_sequence() const;

  std::optional<cv::VideoCapture> capture_;
  std::optional<std::string> source_;  // the override in effect for this capture
};

}  // namespace velmo
