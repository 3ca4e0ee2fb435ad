/*
 * Produces the printable calibration sheet: four markers centred on the tray's corners, a 100 mm
 * scale bar and an instruction. For PDF the sheet is described in millimetres and written as
 * vector shapes, on one page or on two overlapping ones. For PNG the marker image comes from
 * generate_marker_sheet, and the same scale bar is drawn over it in pixels. The file extension
 * picks the route, and the complete file is built in memory before it is written.
 */
#include "core/vision/marker_sheet.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "core/util/rounding.h"
#include "core/vision/calibrate.h"

namespace velmo {

namespace {

// What is drawn on the sheet, in millimetres from its top-left corner.
struct Box {
  double x, y, w, h;
};
struct Label {
  double x, y, size;  // baseline start, letter height
  std::string text;
};
// Millimetre coordinates with y running downwards. The PDF route fills in everything; the PNG
// route uses only the scale bar and the labels.
struct Drawing {
  double width = 0, height = 0;
  std::vector<Box> markers;  // black marker cells
  std::vector<Box> bar;      // the scale bar's black blocks
  Box bar_outline{};
  std::vector<Label> labels;
};

// One marker width of margin: a marker centred on a tray corner reaches half its width outwards,
// and the other half stays white around it.
double margin_of(const CalibrationConfig& cfg) { return cfg.marker_mm; }

// The scale bar (ten 10 mm blocks, every other one black) and the
// instruction, in the bottom margin between the lower markers: outside the
// tray, so nothing of them reaches the canonical view.
void add_scale(Drawing& d, const CalibrationConfig& cfg) {
  const double m = margin_of(cfg);
  // Starts 8 mm right of the lower-left marker's edge and 4 mm below the tray. With 40 mm markers,
  // x0 is 40 + 20 + 8 = 68.
  const double x0 = m + cfg.marker_mm / 2 + 8, y0 = m + cfg.tray_height_mm + 4;
  d.bar_outline = {x0, y0, 100.0, 3.0};
  // Black blocks start at 0, 20, 40, 60 and 80 mm; the gaps between them are the white ones.
  for (int i = 0; i < 10; i += 2) d.bar.push_back({x0 + 10.0 * i, y0, 10.0, 3.0});
  d.labels.push_back({x0, y0 + 7.5, 3.0, "0"});
  d.labels.push_back({x0 + 100 - 12, y0 + 7.5, 3.0, "100 mm"});
  d.labels.push_back({x0, y0 + 13, 3.2, SHEET_INSTRUCTION});
}

Drawing sheet_drawing(const CalibrationConfig& cfg) {
  Drawing d;
  const double m = margin_of(cfg);
  d.width = cfg.tray_width_mm + 2 * m;
  d.height = cfg.tray_height_mm + 2 * m;
  auto dict = get_dictionary(cfg.marker_dict);
  // The marker's bits plus a one-cell black border on each side. A 4 x 4 dictionary gives 6 cells,
  // so a 30 mm marker has 5 mm cells.
  const int cells = dict->markerSize + 2;
  const double cell = cfg.marker_mm / cells;
  // Corners run clockwise from the top left, and marker_ids is read in that same order. Changing
  // one order without the other puts markers on the wrong corners.
  const double xs[4] = {0.0, cfg.tray_width_mm, cfg.tray_width_mm, 0.0};
  const double ys[4] = {0.0, 0.0, cfg.tray_height_mm, cfg.tray_height_mm};
  for (int i = 0; i < 4; ++i) {
    cv::Mat bits;
    // Drawn at one pixel per cell, so each dark pixel below becomes one black square in
    // millimetres.
    cv::aruco::drawMarker(dict, cfg.marker_ids.at(i), cells, bits);
    const double left = m + xs[i] - cfg.marker_mm / 2, top = m + ys[i] - cfg.marker_mm / 2;
    for (int r = 0; r < cells; ++r)
      for (int c = 0; c < cells; ++c)
        if (bits.at<uint8_t>(r, c) < 128) d.markers.push_back({left + c * cell, top + r * cell, cell, cell});
  }
  add_scale(d, cfg);
  return d;
}

// ------------------------------------------------------------------ PNG ----

uint32_t crc32(const std::string& bytes) {
  // The CRC-32 that PNG chunks require, computed bit by bit with the reflected polynomial. The
  // initial value and the final inversion are both part of the definition.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied only in the first case.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// ------------------------------------------------------------------ PDF ----

struct Paper {
  const char* name;
  double w, h;  // portrait, mm
};
constexpr Paper PAPERS[] = {{"a3", 297.0, 420.0}, {"a4", 210.0, 297.0}, {"letter", 215.9, 279.4}};
// PT is points per millimetre, about 2.835, since a PDF unit is 1/72 inch.
constexpr double PAGE_MARGIN = 8.0, OVERLAP = 20.0, PT = 72.0 / 25.4;

// Fixed notation matters here: PDF numbers may not use an exponent.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Parentheses delimit a PDF string and a backslash escapes, so these three get a backslash: a(b)
// becomes (a\(b\)).
std::string pdf_text(const std::string& s) {
  std::string out = "(";
  for (char ch : s) {
    if (ch == '(' || ch == ')' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + ")";
}

// One page: the part x0..x0+w of the sheet, centred on a page of pw x ph mm.
std::string page_content(const Drawing& d, double x0, double w, double pw, double ph, const std::string& header) {
  std::string s;
  // ox moves the part's left edge x0 to the centred position: for a 200 mm part on a 297 mm page,
  // it lands at 48.5 mm.
  const double ox = (pw - w) / 2 - x0, oy = (ph - d.height) / 2;
  // The page header, in page millimetres.
  s += "q " + num(PT) + " 0 0 " + num(PT) + " 0 0 cm BT /F1 3.5 Tf " + num(PAGE_MARGIN) + " " +
       num(ph - PAGE_MARGIN / 2 - 2) + " Td " + pdf_text(header) + " Tj ET Q\n";
  // Sheet millimetres, y downwards, clipped to this page's part.
  s += "q " + num(PT) + " 0 0 " + num(-PT) + " " + num(ox * PT) + " " + num((ph - oy) * PT) + " cm\n";
  // The rectangle becomes the clip without being painted, so shapes belonging to the other page
  // are cut off here.
  s += num(x0) + " 0 " + num(w) + " " + num(d.height) + " re W n\n0 g\n";
  for (const auto* boxes : {&d.markers, &d.bar})
    for (const Box& b : *boxes) s += num(b.x) + " " + num(b.y) + " " + num(b.w) + " " + num(b.h) + " re\n";
  // One fill paints the rectangles gathered so far; the bar's outline is then stroked 0.3 mm wide.
  s += "f\n0.3 w " + num(d.bar_outline.x) + " " + num(d.bar_outline.y) + " " + num(d.bar_outline.w) + " " +
       num(d.bar_outline.h) + " re S\n";
  // The page transform flips y, which would mirror the letters; the -1 in the text matrix turns
  // them upright again.
  for (const Label& l : d.labels)
    s += "BT /F1 " + num(l.size) + " Tf 1 0 0 -1 " + num(l.x) + " " + num(l.y) + " Tm " + pdf_text(l.text) +
         " Tj ET\n";
  if (w < d.width) {
    // Overlap marks: the same two dashed lines on both pages.
    s += "0.4 w [2 2] 0 d\n";
    // On a 440 mm sheet the lines fall at 210 and 230 mm. Page one shows 0 to 230 and page two 210
    // to 440, so the strip between the lines is on both.
    for (double x : {d.width / 2 - OVERLAP / 2, d.width / 2 + OVERLAP / 2})
      s += num(x) + " 0 m " + num(x) + " " + num(d.height) + " l S\n";
  }
  return s + "Q\n";
}

std::string build_pdf(const std::vector<std::string>& contents, double pw, double ph) {
  // Objects are numbered from 1: catalog, page tree, font. The page tree stays blank until the
  // page numbers are known. The references to 2 and 3 rely on this order.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& c : contents) {
    // Each page takes two consecutive numbers, itself and then its content stream: 4 and 5, then 6
    // and 7.
    const size_t page_no = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(pw * PT) + " " + num(ph * PT) +
                      "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(page_no + 1) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "endstream");
    kids += std::to_string(page_no) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table needs the byte
    // position where it begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[24];
    // Each entry must be exactly 20 bytes, including the space before the newline, as readers find
    // entries by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Fits w x h mm on the paper's printable area; the page size (portrait or
// landscape) when it does.
std::optional<std::pair<double, double>> fit(const Paper& p, double w, double h) {
  // Takes 22 mm off both paper sides, so A4 offers 188 x 275 mm. Portrait is tried first, then
  // landscape.
  const double m = 2 * PAGE_MARGIN + 6;  // and room for the header line
  if (w <= p.w - m && h <= p.h - m) return std::make_pair(p.w, p.h);
  if (w <= p.h - m && h <= p.w - m) return std::make_pair(p.h, p.w);
  return std::nullopt;
}

std::string sheet_pdf(const CalibrationConfig& cfg, const std::string& paper_name, int& pages) {
  const Paper* paper = nullptr;
  for (const auto& p : PAPERS)
    if (paper_name == p.name) paper = &p;
  if (!paper) throw std::invalid_argument("unknown paper '" + paper_name + "' (a3, a4 or letter)");
  const Drawing d = sheet_drawing(cfg);
  const std::string title = "Velmo Identa marker sheet";
  if (auto page = fit(*paper, d.width, d.height)) {
    pages = 1;
    return build_pdf({page_content(d, 0, d.width, page->first, page->second, title)}, page->first, page->second);
  }
  // Half the sheet plus half the overlap. A 440 x 300 mm sheet is too wide for one A3 page, but
  // its 230 mm halves fit in portrait.
  const double half = d.width / 2 + OVERLAP / 2;
  if (auto page = fit(*paper, half, d.height)) {
    pages = 2;
    const std::string join = " - lay page 2 over page 1 so that the dashed lines meet, then tape.";
    return build_pdf({page_content(d, 0, half, page->first, page->second, title + ", page 1 of 2 (left)" + join),
                      page_content(d, d.width - half, half, page->first, page->second,
                                   title + ", page 2 of 2 (right)" + join)},
                     page->first, page->second);
  }
  char size[64];
  std::snprintf(size, sizeof size, "%.0f x %.0f mm", d.width, d.height);
  throw std::invalid_argument(std::string("the sheet (") + size + ") does not fit on " + paper_name +
                              " paper, even on two pages");
}

[[noreturn]] void write_failed(const std::string& path, const std::exception& e) {
  std::string why = e.what();
  // Drops this prefix when the error already carries it, so the path is not named twice in the
  // message.
  const std::string prefix = "cannot write " + path + ": ";
  if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
  throw std::runtime_error("Failed to write marker sheet to '" + path + "': " + why);
}

std::string lower_extension(const std::string& path) {
  auto dot = path.find_last_of('.');
  auto slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "out.d/sheet" has no extension, while
  // "A.PDF" gives "pdf".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

}  // namespace

cv::Mat printable_marker_sheet(const CalibrationConfig& cfg, double dpi) {
  cv::Mat sheet = generate_marker_sheet(cfg, dpi);
  // Only the scale is added, since the markers are already in the image; its position depends on
  // the configuration alone.
  Drawing d;
  add_scale(d, cfg);
  const double ppm = dpi / 25.4;
  // At 300 dpi a millimetre is about 11.81 pixels, so the 100 mm bar becomes 1181 pixels wide.
  auto px = [&](double mm) { return static_cast<int>(round_half_even(mm * ppm)); };
  for (const Box& b : d.bar) cv::rectangle(sheet, cv::Rect(px(b.x), px(b.y), px(b.w), px(b.h)), 0, cv::FILLED);
  const Box& o = d.bar_outline;
  // At low resolutions 0.3 mm rounds to zero pixels; the minimum of one keeps a valid line width.
  cv::rectangle(sheet, cv::Rect(px(o.x), px(o.y), px(o.w), px(o.h)), 0, std::max(1, px(0.3)));
  for (const Label& l : d.labels) {
    const double scale = l.size * ppm / 22.0;  // Hershey simplex capitals are about 22 units high
    cv::putText(sheet, l.text, cv::Point(px(l.x), px(l.y)), cv::FONT_HERSHEY_SIMPLEX, scale, 0,
                std::max(1, static_cast<int>(std::lround(scale * 1.5))), cv::LINE_AA);
  }
  return sheet;
}

std::string png_with_resolution(const std::string& png, double dpi) {
  // Signature (8 bytes) and the IHDR chunk (25) come first; pHYs follows.
  if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) throw std::runtime_error("not a PNG image");
  // PNG stores resolution in pixels per metre: 300 dpi becomes 300 / 0.0254, rounded to 11811. The
  // trailing byte 1 in the chunk says the unit is the metre.
  const uint32_t per_metre = static_cast<uint32_t>(std::lround(dpi / 0.0254));
  std::string chunk = "pHYs" + be32(per_metre) + be32(per_metre) + std::string(1, '\1');
  // The length, 9, counts only the data (4 + 4 + 1), while the checksum covers the type name as
  // well. The chunk has to come before the image data, and right after IHDR meets that.
  return png.substr(0, 33) + be32(9) + chunk + be32(crc32(chunk)) + png.substr(33);
}

namespace {

// dpi matters only for PNG and paper only for PDF. Errors while drawing or encoding arise before
// the file is touched.
WrittenSheet write_sheet(const std::string& path, const CalibrationConfig& cfg, double dpi, const std::string& paper) {
  WrittenSheet w;
  w.path = path;
  const std::string ext = lower_extension(path);
  std::string bytes;
  if (ext == "pdf") {
    w.format = "pdf";
    w.paper = paper;
    bytes = sheet_pdf(cfg, paper, w.pages);
  } else if (ext == "png") {
    w.format = "png";
    cv::Mat sheet = printable_marker_sheet(cfg, dpi);
    std::vector<uchar> buf;
    if (!cv::imencode(".png", sheet, buf))
      throw std::runtime_error("Failed to write marker sheet to '" + path + "': the image could not be encoded");
    bytes = png_with_resolution(std::string(buf.begin(), buf.end()), dpi);
    w.width_px = sheet.cols;
    w.height_px = sheet.rows;
  } else {
    throw std::runtime_error("Failed to write marker sheet to '" + path +
                             "': the file name must end in .png or .pdf");
  }
  try {
    fileio::write_bytes_atomic(path, bytes);
  } catch (const std::exception& e) {
    write_failed(path, e);
  }
  return w;
}

}  // namespace

WrittenSheet write_marker_sheet(const std::string& path, const CalibrationConfig& cfg, double dpi,
                                const std::string& paper) {
  // Only OpenCV errors are reworded here; others, such as an unknown paper name, reach the caller
  // unchanged.
  try {
    return write_sheet(path, cfg, dpi, paper);
  } catch (const cv::Exception& e) {
    // A marker its dictionary lacks, or a sheet too large to draw: OpenCV's
    // own text (its source line and assertion) is for the log, not the owner.
    throw std::runtime_error("Failed to write marker sheet to '" + path + "': " + failure_message(e));
  }
}

}  // namespace velmo
