#pragma once
// The marker sheet as it goes to the printer: a PNG that records its
// resolution, or a true-scale PDF on A3 (one page) or A4/Letter (two pages
// with overlap marks). Every sheet carries a 100 mm scale bar and the line
// asking to print at 100 %.
#include <string>

#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo {

inline constexpr const char* SHEET_INSTRUCTION =
    "Print at 100% (actual size, no fit-to-page): this bar must measure 100 mm.";

struct WrittenSheet {
  std::string path;
  std::string format;  // "png" or "pdf"
  std::string paper;   // PDF: "a3", "a4" or "letter"; PNG: empty
  int pages = 1;
  int width_px = 0, height_px = 0;  // PNG only
};

// The marker sheet of generate_marker_sheet with the scale bar and the
// instruction in its bottom margin, between the markers.
cv::Mat printable_marker_sheet(const CalibrationConfig& cfg, double dpi);

// Writes the sheet by the file's extension (.png or .pdf). Throws
// std::invalid_argument for an unknown paper or a sheet that does not fit
// it, std::runtime_error "Failed to write marker sheet to 'PATH': REASON".
WrittenSheet write_marker_sheet(const std::string& path, const CalibrationConfig& cfg, double dpi,
                                const std::string& paper = "a3");

// PNG bytes with a pHYs chunk recording `dpi` (a printer then knows the size).
std::string png_with_resolution(const std::string& png, double dpi);

}  // namespace velmo
