// Calibration operations of the context: the empty-tray reference, the
// operating modes, the measured pipeline and the live zone overlay.
#include <cstdio>
#include <filesystem>
#include <mutex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/context/app_context.h"
#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/rounding.h"
#include "core/vision/calibrate.h"
#include "core/vision/measure.h"
#include "core/vision/normalize.h"
#include "core/vision/segment.h"

namespace fs = std::filesystem;

namespace velmo {

namespace {

// The part taken back from the canonical view to the camera frame, as a box
// with a margin. The outline's minimum-area rectangle, not the outline: a
// label the segmentation left out of a corner of the part is still on it.
cv::Rect part_in_frame(const Contour& contour, const cv::Mat& homography, const CalibrationConfig& cfg,
                       cv::Size frame) {
  // The margin is 5 mm expressed in canonical pixels, so at 4 px/mm it comes to 20 px.
  const float margin = static_cast<float>(5.0 * cfg.px_per_mm);
  cv::RotatedRect part = cv::minAreaRect(contour);
  // A rotated rectangle grows about its centre, so twice the margin on each dimension moves every
  // side out by one margin: with 20 px, a 200 x 100 part becomes 240 x 140.
  part.size += cv::Size2f(2 * margin, 2 * margin);
  cv::Point2f points[4];
  part.points(points);
  const std::vector<cv::Point2d> corners(points, points + 4);
  std::vector<cv::Point2d> mapped;
  // The homography leads from the camera frame to the canonical view, hence the inverse here. The
  // margin was added before this step, so it stays a distance on the tray and follows the
  // perspective.
  cv::perspectiveTransform(corners, mapped, homography.inv());
  std::vector<cv::Point2f> pts(mapped.begin(), mapped.end());
  // The mapped corners need not form an upright rectangle, so their bounding box is taken. The
  // intersection cuts it to the frame; a part mapped wholly outside leaves an empty box.
  return cv::boundingRect(pts) & cv::Rect(cv::Point(0, 0), frame);
}

}  // namespace

std::string AppContext::reference_path() const { return paths::reference_path(); }

// The error-code overload makes a failed lookup count as no reference instead of throwing. Only
// existence is checked, not whether the image can be read.
bool AppContext::has_empty_reference() const {
  std::error_code ec;
  return fs::exists(fileio::path_of(reference_path()), ec);
}

bool AppContext::calibration_active() const { return settings.calibration.enabled && has_empty_reference(); }

// While calibration is enabled, this and calibration_active split on whether the reference file
// exists; when it is disabled, both are false.
bool AppContext::calibration_pending() const { return settings.calibration.enabled && !has_empty_reference(); }

std::optional<AppContext::FileStamp> AppContext::_file_stamp(const std::string& path) {
#ifdef _WIN32
  std::error_code ec;
  const fs::path p = fileio::path_of(path);
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto time = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // There is no inode on this branch, so the first field stays 0 and time and size alone tell
  // files apart.
  return FileStamp{0, static_cast<std::int64_t>(time.time_since_epoch().count()), size};
#else
  // The inode as well: a new reference is moved into place as a new file,
  // which tells it apart even within the file system's time resolution.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::uintmax_t>(st.st_size)};
#endif
}

std::optional<cv::Mat> AppContext::_empty_reference() {
  // Read again whenever the file changed: another process (the CLI's
  // `reference`, a second window) may have captured a new one.
  auto stamp = _file_stamp(reference_path());
  // The cached image and its stamp change together under this lock, so no thread pairs one file's
  // image with another's stamp.
  std::lock_guard<std::mutex> lock(reference_mu_);
  if (!stamp) {
    reference_cache_.reset();
    reference_stamp_.reset();
    return std::nullopt;
  }
  if (!reference_cache_ || reference_stamp_ != stamp) {
    reference_cache_.reset();
    // The stamp was taken before the read. If the file is replaced in between, the older stamp is
    // kept with the newer image, and the next call sees a difference and reads again.
    reference_stamp_ = stamp;
    try {
      cv::Mat img = read_image(reference_path(), cv::IMREAD_COLOR);
      // An image of another type, like a failed read, leaves the cache empty; the next call then
      // tries again even if the stamp is unchanged.
      if (img.type() == CV_8UC3) reference_cache_ = img;
    } catch (const std::exception& e) {
      debuglog::error(std::string("_empty_reference: ") + e.what());
    }
  }
  // Copying a cv::Mat shares its pixels, so callers must treat the result as read-only or they
  // would alter the cached reference.
  return reference_cache_;
}

OkMessage AppContext::capture_empty_reference(const cv::Mat& frame) {
  return log_errors("AppContext.capture_empty_reference", [&]() -> OkMessage {
    CalibrationResult cal = calibrate(frame, settings.calibration);
    if (!cal.is_full() || !cal.canonical) return {false, cal.error.value_or("Tray markers not detected")};
    const std::string path = reference_path();
    // Written beside the target and moved into place, so a failed write never
    // leaves half a reference behind.
    try {
      write_image(path, *cal.canonical, {}, /*atomic=*/true);
    } catch (const std::exception& e) {
      debuglog::error(std::string("capture_empty_reference: ") + e.what());
      return {false, "Could not save the empty-tray reference to " + path};
    }
    {
      // The lock is taken only after the file is in place, so readers do not wait for the write.
      // Storing the new file's stamp with the image spares the next _empty_reference call a read.
      std::lock_guard<std::mutex> lock(reference_mu_);
      reference_cache_ = cal.canonical->clone();
      reference_stamp_ = _file_stamp(path);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", settings.calibration.px_per_mm);
    return {true, std::string("Empty-tray reference captured \u00b7 ") + buf + " px/mm"};
  });
}

MeasuredCrop AppContext::_measure_and_crop(const cv::Mat& frame) {
  return log_errors("AppContext._measure_and_crop", [&]() -> MeasuredCrop {
    const CalibrationConfig& cfg = settings.calibration;
    CalibrationResult cal = calibrate(frame, cfg);
    // Each check below returns its own status and ends the measurement, so the later steps can
    // rely on a full calibration, a reference and matching sizes.
    if (!cal.is_full() || !cal.canonical) return {std::nullopt, std::nullopt, "appearance", cal.error, std::nullopt};
    auto ref = _empty_reference();
    if (!ref) return {std::nullopt, std::nullopt, "no_reference", "No empty-tray reference captured", std::nullopt};
    const cv::Mat& canon = *cal.canonical;
    if (ref->rows != canon.rows || ref->cols != canon.cols || ref->channels() != canon.channels())
      return {std::nullopt, std::nullopt, "reference_mismatch", "Empty-tray reference size differs \u2014 recapture it",
              std::nullopt};
    SegmentResult sr = segment(canon, *ref, cfg);
    // From here a canonical view and a reference exist, so a failed segmentation also returns a
    // diagnostic picture.
    if (sr.status != seg::OK || !sr.contour || !sr.mask)
      return {std::nullopt, std::nullopt, sr.status, sr.message, diagnostic_bgr(canon, sr, cfg)};
    Dimensions fp = measure(*sr.contour, cfg);
    cv::Mat crop = normalize_crop(canon, *sr.mask, *sr.contour, settings.color_variant);
    // The crop comes from the canonical view, but the box is in pixels of the original camera
    // frame.
    return {fp, crop, "ok", std::nullopt, std::nullopt, part_in_frame(*sr.contour, *cal.homography, cfg, frame.size())};
  });
}

std::optional<ZoneOverlay> AppContext::zone_overlay(const cv::Mat& frame) {
  return log_errors("AppContext.zone_overlay", [&]() -> std::optional<ZoneOverlay> {
    const CalibrationConfig& cfg = settings.calibration;
    if (!cfg.enabled) return std::nullopt;
    CalibrationResult cal = calibrate(frame, cfg);
    if (!cal.is_full() || !cal.homography || !cal.canonical) return std::nullopt;
    auto z = cfg.zone_px();
    // The zone is x, y, width, height. {10, 20, 100, 50} gives (10,20), (110,20), (110,70),
    // (10,70), in order around the edge so that the polygon does not cross itself.
    std::vector<cv::Point2d> corners = {{double(z[0]), double(z[1])},
                                        {double(z[0] + z[2]), double(z[1])},
                                        {double(z[0] + z[2]), double(z[1] + z[3])},
                                        {double(z[0]), double(z[1] + z[3])}};
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(corners, mapped, cal.homography->inv());
    std::vector<cv::Point> poly;
    for (const auto& p : mapped)
      poly.emplace_back(static_cast<int>(round_half_even(p.x)), static_cast<int>(round_half_even(p.y)));
    auto ref = _empty_reference();
    const cv::Mat& canon = *cal.canonical;
    // Without a usable reference the outline can still be drawn, so it is returned as idle.
    if (!ref || ref->rows != canon.rows || ref->cols != canon.cols || ref->channels() != canon.channels())
      return ZoneOverlay{poly, "idle"};
    SegmentResult sr = segment(canon, *ref, cfg);
    std::string status = sr.status;
    // The overlay tells only these four states apart; any other segmentation status is shown as
    // OK.
    if (status != seg::EDGE && status != seg::MULTIPLE && status != seg::EMPTY && status != seg::STALE)
      status = seg::OK;
    return ZoneOverlay{poly, status};
  });
}

CalibrationReportMap AppContext::calibration_report(const cv::Mat& frame) {
  return log_errors("AppContext.calibration_report", [&] {
    // There is no early return for a partial calibration: the report is meant to carry whatever
    // was found, along with the error.
    CalibrationResult cal = calibrate(frame, settings.calibration);
    CalibrationReportMap r;
    r.mode = cal.mode;
    r.px_per_mm = cal.px_per_mm;
    r.detected = cal.detected_ids;
    std::sort(r.detected.begin(), r.detected.end());
    // Missing ids keep the configured order. With ids 0, 1, 2, 3 and centres for 0, 1 and 3, the
    // list holds just 2.
    for (int id : settings.calibration.marker_ids)
      if (!cal.marker_centers.count(id)) r.missing.push_back(id);
    r.marker_centers = cal.marker_centers;
    r.error = cal.error;
    r.canonical = cal.canonical;
    return r;
  });
}

WrittenSheet AppContext::save_marker_sheet(const std::string& path, const std::string& paper, double dpi) {
  return log_errors("AppContext.save_marker_sheet",
                    [&] { return write_marker_sheet(path, settings.calibration, dpi, paper); });
}

}  // namespace velmo
