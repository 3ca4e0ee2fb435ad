#include <algorithm>
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "core/util/image_io.h"
#include "core/util/settings.h"
#include "core/vision/calibrate.h"

namespace velmo::cli {

namespace {

std::string list_text(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

double parse_dpi(const Args& a) {
  auto v = a.opt("dpi");
  if (!v) return 300.0;
  try {
    size_t used = 0;
    double d = std::stod(*v, &used);
    if (used == v->size() && d > 0 && d <= 10000) return d;
  } catch (const std::exception&) {
  }
  throw usage_error("--dpi must be a positive number, got '" + *v + "'");
}

Output markers(const Args& a) {
  if (!a.positional.empty()) throw usage_error("markers takes options only");
  const std::string out = a.need("out");
  const double dpi = parse_dpi(a);
  Settings s = Settings::load();
  const std::string path = save_marker_sheet(out, s.calibration, dpi);
  const ImageHeader written = read_image_header(path);
  Json j{{"path", path}, {"dpi", dpi}, {"width_px", written.width}, {"height_px", written.height}};
  char dpi_text[32];
  std::snprintf(dpi_text, sizeof dpi_text, "%g", dpi);
  return Output{j, "Marker sheet written to " + path + " (" + std::to_string(written.width) + " x " +
                       std::to_string(written.height) + " px at " + dpi_text +
                       " dpi); print it at 100 % so the markers keep their spacing."};
}

Output calibrate_cmd(const Args& a) {
  if (a.positional.size() != 1) throw usage_error("calibrate needs one IMAGE");
  const std::string image_path = a.positional[0];
  cv::Mat frame = read_image(image_path);
  Settings s = Settings::load();
  const CalibrationConfig& cfg = s.calibration;
  CalibrationResult r = calibrate(frame, cfg);

  std::vector<int> missing;
  for (int id : cfg.marker_ids)
    if (std::find(r.detected_ids.begin(), r.detected_ids.end(), id) == r.detected_ids.end()) missing.push_back(id);

  Json canonical_path = nullptr;
  if (auto out = a.opt("canonical"); out && r.canonical) {
    write_image(*out, *r.canonical);
    canonical_path = *out;
  }

  Json centers = Json::object();
  for (const auto& [id, c] : r.marker_centers) centers[std::to_string(id)] = Json::array({c.x, c.y});
  Json j{{"mode", r.mode},
         {"detected", r.detected_ids},
         {"missing", missing},
         {"px_per_mm", r.px_per_mm},
         {"error", r.error ? Json(*r.error) : Json(nullptr)},
         {"marker_centers", centers},
         {"canonical", canonical_path}};

  char scale[32];
  std::snprintf(scale, sizeof scale, "%.2f", r.px_per_mm);
  std::string text = "mode: " + r.mode + "\ndetected: " + list_text(r.detected_ids) + "\nmissing: " +
                     list_text(missing) + "\npx_per_mm: " + scale;
  if (r.error) text += "\nerror: " + *r.error;
  if (!canonical_path.is_null()) text += "\ncanonical view written to " + canonical_path.get<std::string>();
  else if (a.opt("canonical")) text += "\nno canonical view: the frame did not calibrate";
  // A frame that did not calibrate is a failure, reported in the same shape.
  if (!r.is_full())
    throw failed_report(r.error ? "the image did not calibrate: " + *r.error : "the image did not calibrate", j, text);
  return Output{j, text};
}

}  // namespace

void register_vision_commands(Registry& r) {
  r.add({"markers", "markers --out FILE [--dpi N]", "write the printable marker sheet",
         {{"out", "FILE", "where to write the sheet (PNG)"}, {"dpi", "N", "resolution of the image, default 300"}},
         "where the sheet went and its size; --json: {\"path\", \"dpi\", \"width_px\", \"height_px\"}", markers});
  r.add({"calibrate", "calibrate IMAGE [--canonical OUT]", "report the marker calibration of one photo",
         {{"canonical", "OUT", "also write the top-down (canonical) view to OUT"}},
         "mode, detected and missing markers, px_per_mm; --json: {\"mode\", \"detected\", \"missing\", "
         "\"px_per_mm\", \"error\", \"marker_centers\", \"canonical\"}; exit 1 (same shape) when the markers "
         "were not all found",
         calibrate_cmd});
}

}  // namespace velmo::cli
