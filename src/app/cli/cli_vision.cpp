/*
 * Supplies two commands for the command registry: one writes a printable marker sheet, the other
 * measures a photo against the calibration settings. Each handler checks its positional arguments
 * first, calls the vision code with the calibration part of the loaded settings, then builds a
 * JSON object and a readable text from the same result. Bad arguments leave as a usage error,
 * while a photo that does not calibrate leaves as a failed report with the JSON and text already
 * built.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "app/cli/cli.h"
#include "core/util/image_io.h"
#include "core/util/settings.h"
#include "core/vision/calibrate.h"
#include "core/vision/marker_sheet.h"

namespace velmo::cli {

namespace {

std::string list_text(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Both bounds are accepted. The numbers are repeated by hand in the error text of parse_dpi and in
// the --dpi help, so a change here has to be made there too.
constexpr double MIN_DPI = 150, MAX_DPI = 1200;

double parse_dpi(const Args& a) {
  auto v = a.opt("dpi");
  if (!v) return 300.0;
  try {
    size_t used = 0;
    double d = std::stod(*v, &used);
    // stod stops at the first character it cannot use, so the length test refuses "300x", where
    // used is 3 and the size is 4. NaN fails the range test. Both cases fall through to the same
    // throw as text that is no number.
    if (used == v->size() && d >= MIN_DPI && d <= MAX_DPI) return d;
  } catch (const std::exception&) {
  }
  // Below 150 dpi the markers' cells blur on paper; far above 1200 the
  // sheet no longer fits in memory.
  throw usage_error("--dpi must be a number from 150 to 1200, got '" + *v + "'");
}

// Only s is lowered, so tail must be given in lower case: "Sheet.PDF" matches ".pdf".
bool ends_with_ci(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  return true;
}

Output markers(const Args& a) {
  if (!a.positional.empty()) throw usage_error("markers takes options only");
  const std::string out = a.need("out");
  const double dpi = parse_dpi(a);
  const bool pdf = ends_with_ci(out, ".pdf");
  if (!pdf && !ends_with_ci(out, ".png")) throw usage_error("--out must name a .png or a .pdf file, got '" + out + "'");
  // Tests that the option is present, not its value, so even --paper a3 is refused with a .png.
  // The default is filled in only afterwards.
  if (a.opt("paper") && !pdf) throw usage_error("--paper applies to a PDF sheet (--out FILE.pdf)");
  const std::string paper = a.opt("paper").value_or("a3");
  Settings s = Settings::load();
  WrittenSheet w;
  // The paper name is not checked here; an invalid_argument from the writer is turned into a usage
  // error, and other exceptions pass through.
  try {
    w = write_marker_sheet(out, s.calibration, dpi, paper);
  } catch (const std::invalid_argument& e) {
    throw usage_error(e.what());
  }
  Json j{{"path", w.path}, {"format", w.format}, {"dpi", dpi}, {"width_px", w.width_px}, {"height_px", w.height_px},
         {"pages", w.pages}, {"paper", w.paper.empty() ? Json(nullptr) : Json(w.paper)}};
  if (pdf)
    return Output{j, "Marker sheet written to " + w.path + " (" + std::to_string(w.pages) + " page" +
                         (w.pages > 1 ? "s" : "") + " of " + w.paper +
                         (w.pages > 1 ? ", overlap them along the dashed lines" : "") +
                         "); print it at 100 % (actual size) and check the 100 mm bar."};
  char dpi_text[32];
  // %g drops trailing zeros, so 300 prints as "300" where std::to_string would give "300.000000".
  std::snprintf(dpi_text, sizeof dpi_text, "%g", dpi);
  return Output{j, "Marker sheet written to " + w.path + " (" + std::to_string(w.width_px) + " x " +
                       std::to_string(w.height_px) + " px at " + dpi_text +
                       " dpi); print it at 100 % (actual size) and check the 100 mm bar."};
}

Output calibrate_cmd(const Args& a) {
  if (a.positional.size() != 1) throw usage_error("calibrate needs one IMAGE");
  const std::string image_path = a.positional[0];
  cv::Mat frame = read_image(image_path);
  Settings s = Settings::load();
  const CalibrationConfig& cfg = s.calibration;
  CalibrationResult r = calibrate(frame, cfg);

  // Follows the order of the configured ids: with 1, 2, 3 configured and 1, 3 detected this holds
  // 2. Detected ids that are not configured play no part.
  std::vector<int> missing;
  for (int id : cfg.marker_ids)
    if (std::find(r.detected_ids.begin(), r.detected_ids.end(), id) == r.detected_ids.end()) missing.push_back(id);

  // Stays null unless the option was given and a view exists; the text below relies on that to
  // tell which message to add.
  Json canonical_path = nullptr;
  if (auto out = a.opt("canonical"); out && r.canonical) {
    write_image(*out, *r.canonical);
    canonical_path = *out;
  }

  Json centers = Json::object();
  // JSON object keys are strings, so marker 7 is stored under "7" as [x, y].
  for (const auto& [id, c] : r.marker_centers) centers[std::to_string(id)] = Json::array({c.x, c.y});
  Json j{{"mode", r.mode},
         {"detected", r.detected_ids},
         {"missing", missing},
         {"px_per_mm", r.px_per_mm},
         {"error", r.error ? Json(*r.error) : Json(nullptr)},
         {"marker_centers", centers},
         {"canonical", canonical_path}};

  char scale[32];
  // Only the text is rounded to two decimals; the JSON keeps the full value.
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

// The option names listed here are the ones the handlers look up, so renaming one means changing
// both places.
void register_vision_commands(Registry& r) {
  r.add({"markers", "markers --out FILE.png|FILE.pdf [--dpi N] [--paper a3|a4|letter]",
         "write the printable marker sheet, with a 100 mm scale bar",
         {{"out", "FILE", "where to write the sheet: .png (records its dpi) or .pdf (true scale)"},
          {"dpi", "N", "resolution of a PNG sheet, 150 to 1200, default 300"},
          {"paper", "P", "PDF paper: a3 (one page, the default), a4 or letter (two pages with overlap marks)"}},
         "where the sheet went and its size; --json: {\"path\", \"format\", \"dpi\", \"width_px\", \"height_px\", "
         "\"pages\", \"paper\"}",
         markers});
  r.add({"calibrate", "calibrate IMAGE [--canonical OUT]", "report the marker calibration of one photo",
         {{"canonical", "OUT", "also write the top-down (canonical) view to OUT"}},
         "mode, detected and missing markers, px_per_mm; --json: {\"mode\", \"detected\", \"missing\", "
         "\"px_per_mm\", \"error\", \"marker_centers\", \"canonical\"}; exit 1 (same shape) when the markers "
         "were not all found",
         calibrate_cmd});
}

}  // namespace velmo::cli
