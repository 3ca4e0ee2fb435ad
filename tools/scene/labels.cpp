/*
 * Builds pictures of a part face carrying printed codes and numbers, and renders a scene with that
 * part on the tray. A code is encoded at one pixel per module, scaled to its printed size, set
 * into a light label with its quiet zone, damaged if asked, and only then turned and pasted onto
 * the face. Numbers are pasted after the codes, so they lie on top. Rendering first measures the
 * frame's pixels per millimetre, because the face is drawn at twice that scale. One random
 * generator serves all labels of a face, so the scratches on a label depend on how many were drawn
 * before it.
 */
#include "scene/labels.h"

// Must come before the ZXing headers, since a macro affects only what is included after it.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace velmo::scene {
namespace {

bool is_linear(ZXing::BarcodeFormat f) { return ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes).testFlag(f); }

// Area coverage of the modules at a fractional module size, as a printed
// symbol photographed at that scale would give.
cv::Mat scale_symbol(const cv::Mat& symbol, cv::Size size) {
  // Nearest-neighbour enlarging keeps module edges hard and places them to an eighth of a target
  // pixel; averaging each 8 by 8 block then gives the coverage. A pixel half black and half white
  // ends near 128.
  constexpr int SUPER = 8;
  cv::Mat big;
  cv::resize(symbol, big, cv::Size(size.width * SUPER, size.height * SUPER), 0, 0, cv::INTER_NEAREST);
  cv::Mat out;
  cv::resize(big, out, size, 0, 0, cv::INTER_AREA);
  return out;
}

// Paste a grey label (white paper, dark print) onto the BGR face, turned
// about its centre.
void paste(cv::Mat& face, const cv::Mat& label, cv::Point2d centre_px, double angle_deg) {
  // The rotation leaves the label's centre fixed, so adding the difference of the centres moves it
  // exactly to centre_px. A 100x40 label sent to (300, 200) has its centre at (50, 20) and gets
  // 250 and 180 added.
  cv::Matx23d m = cv::getRotationMatrix2D(cv::Point2f(label.cols / 2.0f, label.rows / 2.0f), angle_deg, 1.0);
  m(0, 2) += centre_px.x - label.cols / 2.0;
  m(1, 2) += centre_px.y - label.rows / 2.0;
  cv::Mat warped, mask;
  cv::warpAffine(label, warped, m, face.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  // Outside the label the warped image is 0, which could also be dark print. The mask, warped by
  // the same matrix, tells the two apart and leaves the face untouched where it is 0.
  cv::warpAffine(cv::Mat(label.size(), CV_8U, cv::Scalar(255)), mask, m, face.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  for (int y = 0; y < face.rows; ++y) {
    const auto* w = warped.ptr<std::uint8_t>(y);
    const auto* a = mask.ptr<std::uint8_t>(y);
    auto* f = face.ptr<cv::Vec3b>(y);
    for (int x = 0; x < face.cols; ++x) {
      if (a[x] == 0) continue;
      const double t = a[x] / 255.0;
      for (int c = 0; c < 3; ++c) {
        f[x][c] = cv::saturate_cast<std::uint8_t>(f[x][c] * (1.0 - t) + w[x] * t);
      }
    }
  }
}

}  // namespace

cv::Mat code_symbol(const std::string& format, const std::string& text) {
  const auto f = ZXing::BarcodeFormatFromString(format);
  if (f == ZXing::BarcodeFormat::None) throw std::invalid_argument("unknown code format: " + format);
  const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(f).setMargin(0).encode(text, 0, 0);
  cv::Mat out(bits.height(), bits.width(), CV_8U);
  for (int y = 0; y < bits.height(); ++y) {
    for (int x = 0; x < bits.width(); ++x) out.at<std::uint8_t>(y, x) = bits.get(x, y) ? 0 : 255;
  }
  // A 1D writer gives one row per bar pattern or a block of rows; keep one.
  if (is_linear(f)) out = out.row(0).clone();
  return out;
}

cv::Mat labelled_face(double length_mm, double width_mm, double px_per_mm, const cv::Scalar& color,
                      const std::vector<CodeLabel>& labels, const std::vector<PrintedNumber>& numbers,
                      const LabelDamage& damage) {
  const cv::Size size(std::max(1, static_cast<int>(std::lround(length_mm * px_per_mm))),
                      std::max(1, static_cast<int>(std::lround(width_mm * px_per_mm))));
  cv::Mat face(size, CV_8UC3, color);
  const cv::Point2d mid(size.width / 2.0, size.height / 2.0);
  std::mt19937_64 rng(damage.seed);

  for (const auto& l : labels) {
    const cv::Mat symbol = code_symbol(l.format, l.text);
    const bool linear = is_linear(ZXing::BarcodeFormatFromString(l.format));
    // The symbol is one pixel per module, so its column count gives the module size. A 95-module
    // code 19 mm wide has 0.2 mm modules; at 8 px/mm it becomes 152 px wide with a quiet zone of
    // 16 px.
    const double module_mm = l.width_mm / symbol.cols;
    const double height_mm = linear ? (l.height_mm > 0 ? l.height_mm : 0.6 * l.width_mm) : module_mm * symbol.rows;
    const cv::Size sym_px(std::max(1, static_cast<int>(std::lround(l.width_mm * px_per_mm))),
                          std::max(1, static_cast<int>(std::lround(height_mm * px_per_mm))));
    cv::Mat scaled = scale_symbol(symbol, sym_px);
    // Quiet zone: ten modules beside bars, four around a 2D symbol.
    const int quiet = static_cast<int>(std::ceil((linear ? 10.0 : 4.0) * module_mm * px_per_mm));
    // The caption band lengthens the label at the bottom only. As paste centres the whole label, a
    // captioned symbol sits half a band above the requested position.
    const int caption_px = l.caption.empty() ? 0 : static_cast<int>(std::lround(3.0 * px_per_mm));
    cv::Mat label(sym_px.height + 2 * quiet + caption_px, sym_px.width + 2 * quiet, CV_8U, cv::Scalar(245));
    const cv::Rect sym_rect(quiet, quiet, sym_px.width, sym_px.height);
    // Paper is not pure white and ink not pure black.
    scaled.convertTo(scaled, CV_8U, (245.0 - 25.0) / 255.0, 25.0);
    // White has been mapped to 245, the label's own fill, so the symbol joins its quiet zone
    // without a seam.
    scaled.copyTo(label(sym_rect));
    if (damage.hidden_frac > 0) {
      // The smear also covers the right quiet zone and the full label height. With 152 px, a quiet
      // zone of 16 and a share of 0.25, it starts at 130 and ends at 184, the label's edge. A
      // share within 0 to 1 keeps the rectangle inside the label.
      const int w = static_cast<int>(std::lround(sym_px.width * damage.hidden_frac));
      label(cv::Rect(quiet + sym_px.width - w, 0, w + quiet, label.rows)).setTo(cv::Scalar(60));
    }
    for (int s = 0; s < damage.scratches; ++s) {
      std::uniform_real_distribution<double> ux(sym_rect.x, sym_rect.br().x), uy(sym_rect.y, sym_rect.br().y);
      // Each count draws two strokes: a paper-coloured one from top to bottom that breaks dark
      // modules, and an ink-coloured one from left to right that bridges light ones.
      const cv::Point a(static_cast<int>(ux(rng)), sym_rect.y), b(static_cast<int>(ux(rng)), sym_rect.br().y);
      const cv::Point c(sym_rect.x, static_cast<int>(uy(rng))), d(sym_rect.br().x, static_cast<int>(uy(rng)));
      const int thick = std::max(1, static_cast<int>(std::lround(0.4 * px_per_mm)));
      cv::line(label, a, b, cv::Scalar(245), thick, cv::LINE_AA);
      cv::line(label, c, d, cv::Scalar(25), thick, cv::LINE_AA);
    }
    if (!l.caption.empty()) {
      const double scale = cv::getFontScaleFromHeight(cv::FONT_HERSHEY_SIMPLEX, caption_px * 2 / 3, 1);
      cv::putText(label, l.caption, cv::Point(quiet, label.rows - quiet / 2), cv::FONT_HERSHEY_SIMPLEX, scale,
                  cv::Scalar(25), 1, cv::LINE_AA);
    }
    paste(face, label, mid + cv::Point2d(l.x_mm, l.y_mm) * px_per_mm, l.angle_deg);
  }

  for (const auto& n : numbers) {
    const int cap_px = std::max(4, static_cast<int>(std::lround(n.height_mm * px_per_mm)));
    const int thick = std::max(1, cap_px / 8);
    int base = 0;
    const double scale = cv::getFontScaleFromHeight(cv::FONT_HERSHEY_DUPLEX, cap_px, thick);
    const cv::Size ts = cv::getTextSize(n.text, cv::FONT_HERSHEY_DUPLEX, scale, thick, &base);
    // getTextSize leaves the part below the baseline out of the height, so this padding also has
    // to hold descenders.
    const int pad = cap_px / 2;
    cv::Mat label(ts.height + 2 * pad, ts.width + 2 * pad, CV_8U, cv::Scalar(240));
    cv::putText(label, n.text, cv::Point(pad, pad + ts.height), cv::FONT_HERSHEY_DUPLEX, scale, cv::Scalar(30), thick,
                cv::LINE_AA);
    paste(face, label, mid + cv::Point2d(n.x_mm, n.y_mm) * px_per_mm, n.angle_deg);
  }
  return face;
}

double frame_px_per_mm(const SceneSpec& spec) {
  SceneSpec bare = spec;
  bare.parts.clear();
  bare.shadows.clear();
  const Scene s = render_scene(bare);
  const double cx = spec.calibration.tray_width_mm / 2.0, cy = spec.calibration.tray_height_mm / 2.0;
  // Measures a 20 mm stretch along tray x, centred on the tray. Ends 96 px apart give 4.8 px/mm;
  // under a tilted camera the scale elsewhere can differ.
  const cv::Point2d a = project(s, {cx - 10.0, cy}), b = project(s, {cx + 10.0, cy});
  return cv::norm(b - a) / 20.0;
}

LabelledShot render_labelled_part(SceneSpec spec, Part part, const std::vector<CodeLabel>& labels,
                                  const std::vector<PrintedNumber>& numbers, const LabelDamage& damage,
                                  double margin_mm) {
  const double ppm = frame_px_per_mm(spec);
  part.print = labelled_face(part.length_mm, part.width_mm, 2.0 * ppm, part.color, labels, numbers, damage);
  // Replaces whatever parts the caller's spec held; its shadows and camera settings stay.
  spec.parts = {part};
  const Scene sc = render_scene(spec);
  std::vector<cv::Point2f> pts;
  for (const auto& ring : part_outline(part)) {
    for (const auto& p : ring) {
      const cv::Point2d f = project(sc, p);
      pts.emplace_back(static_cast<float>(f.x), static_cast<float>(f.y));
    }
  }
  const int margin = static_cast<int>(std::lround(margin_mm * ppm));
  const cv::Rect box = cv::boundingRect(pts);
  // The box is not clipped to the frame, so a part near the border can give a negative x or y.
  return {sc.frame, cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin), ppm};
}

}  // namespace velmo::scene
