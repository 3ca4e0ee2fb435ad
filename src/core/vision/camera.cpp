#include "core/vision/camera.h"

#include <cstdlib>

#include <opencv2/core/utils/logger.hpp>

#include "core/util/log.h"

namespace velmo {
namespace {

bool is_stream_url(const std::string& s) { return s.find("://") != std::string::npos; }

// "2" in the override means device 2, not a file named "2".
std::optional<int> as_device_index(const std::string& s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoi(s);
}

// Image sequences go to OpenCV's own image reader (exact frame positions and
// cheap rewinds); files to FFmpeg first, since the automatic choice may try a
// GStreamer pipeline that costs a second before it gives up.
bool open_file_source(cv::VideoCapture& cap, const std::string& source) {
  if (source.find('%') != std::string::npos && cap.open(source, cv::CAP_IMAGES)) return true;
  if (!is_stream_url(source) && cap.open(source, cv::CAP_FFMPEG)) return true;
  return cap.open(source, cv::CAP_ANY);
}

// OpenCV's own warnings (a backend that declines a source, a probe that
// finds nothing) are not ours to print on every frame; its errors still are.
void quiet_opencv_console() {
  static const bool once = [] {
    if (cv::utils::logging::getLogLevel() > cv::utils::logging::LOG_LEVEL_ERROR)
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    return true;
  }();
  (void)once;
}

}  // namespace

int _backend() {
#ifdef _WIN32
  return cv::CAP_MSMF;
#else
  return cv::CAP_ANY;
#endif
}

std::optional<std::string> camera_source_override() {
  const char* v = std::getenv(CAMERA_ENV);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::vector<int> list_cameras(int probe_count) {
  return log_errors("camera.list_cameras", [&] {
    std::vector<int> found;
    if (camera_source_override()) {
      Camera cam(0);
      if (cam.read()) found.push_back(0);
      return found;
    }
    for (int i = 0; i < probe_count; ++i) {
      cv::VideoCapture cap;
      try {
        if (cap.open(i, _backend())) {
          cv::Mat frame;
          if (cap.read(frame) && !frame.empty()) found.push_back(i);
        }
      } catch (const cv::Exception&) {
        // a probe that throws is simply not a working camera
      }
      cap.release();
    }
    return found;
  });
}

Camera::Camera(int index_, std::optional<int> focus_) : index(index_), focus(focus_) {}

Camera::~Camera() {
  try {
    release();
  } catch (...) {
  }
}

bool Camera::open() {
  return log_errors("Camera.open", [&] {
    if (!capture_) {
      quiet_opencv_console();
      capture_.emplace();
      source_ = camera_source_override();
      try {
        if (source_ && as_device_index(*source_)) {
          capture_->open(*as_device_index(*source_), _backend());
          source_.reset();
        } else if (source_)
          open_file_source(*capture_, *source_);
        else
          capture_->open(index, _backend());
      } catch (const cv::Exception& e) {
        debuglog::debug(std::string("Camera could not be opened: ") + e.what());
      }
      _apply_focus();
    }
    return capture_->isOpened();
  });
}

bool Camera::_reopen_file_source() {
  // Seeking back works for most containers; some codecs only restart
  // reliably when reopened. An image sequence is always reopened: its reader
  // counts the files once, when opened, so frames written into the folder
  // since (a sequence that grows while it plays) would never be shown.
  const bool images = capture_->getBackendName() == "CV_IMAGES";
  if (!images && capture_->set(cv::CAP_PROP_POS_FRAMES, 0)) return true;
  capture_->release();
  return open_file_source(*capture_, *source_);
}

bool Camera::_at_end_of_sequence() const {
  // Only OpenCV's image reader counts its frames exactly; asking it for the
  // one after the last makes it try to open a file that is not there, and it
  // says so on the console at every loop.
  if (!source_ || capture_->getBackendName() != "CV_IMAGES") return false;
  const double count = capture_->get(cv::CAP_PROP_FRAME_COUNT);
  return count > 0 && capture_->get(cv::CAP_PROP_POS_FRAMES) >= count;
}

std::optional<cv::Mat> Camera::read() {
  return log_errors("Camera.read", [&]() -> std::optional<cv::Mat> {
    if (!open()) return std::nullopt;
    cv::Mat frame;
    bool ok = false;
    try {
      if (_at_end_of_sequence()) _reopen_file_source();
      ok = capture_->read(frame) && !frame.empty();
      // A file source loops; a network stream that ends is simply over.
      if (!ok && source_ && !is_stream_url(*source_) && _reopen_file_source())
        ok = capture_->read(frame) && !frame.empty();
    } catch (const cv::Exception& e) {
      debuglog::debug(std::string("Camera read failed: ") + e.what());
      ok = false;
    }
    if (!ok) return std::nullopt;
    return frame;
  });
}

void Camera::set_focus(std::optional<int> value) {
  log_errors("Camera.set_focus", [&] {
    focus = value;
    _apply_focus();
  });
}

void Camera::_apply_focus() {
  if (!capture_) return;
  // Drivers that do not expose focus keep their own; their refusals are not errors.
  try {
    if (!focus) {
      capture_->set(cv::CAP_PROP_AUTOFOCUS, 1);
    } else {
      capture_->set(cv::CAP_PROP_AUTOFOCUS, 0);
      capture_->set(cv::CAP_PROP_FOCUS, static_cast<double>(*focus));
    }
  } catch (const cv::Exception&) {
  }
}

bool Camera::is_opened() const { return capture_ && capture_->isOpened(); }

void Camera::release() {
  log_errors("Camera.release", [&] {
    if (capture_) capture_->release();
    capture_.reset();
    source_.reset();
  });
}

}  // namespace velmo
