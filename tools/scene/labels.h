#pragma once
// Labels with real codes and printed part numbers for the synthetic scenes:
// a part face (Part::print) carrying them at true size in millimetres.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "scene/scene.h"

namespace velmo::scene {

struct CodeLabel {
  std::string format;     // writer format name: "EAN-13", "Code128", "QRCode", "DataMatrix", ...
  std::string text;       // content (bytes)
  double width_mm = 20.0;  // the symbol itself, without its quiet zone
  double height_mm = 0.0;  // bar height of a 1D code (0: 60 % of the width); 2D codes keep their aspect
  double x_mm = 0.0;      // label centre from the face centre (x along the part's length)
  double y_mm = 0.0;
  double angle_deg = 0.0;  // on the face, counter-clockwise
  std::string caption;    // printed under the symbol
};

struct PrintedNumber {
  std::string text;
  double height_mm = 3.5;  // cap height
  double x_mm = 0.0;       // centre from the face centre
  double y_mm = 0.0;
  double angle_deg = 0.0;
};

// Harm done to the labels after printing.
struct LabelDamage {
  double hidden_frac = 0.0;  // share of each symbol's width, from its right end, under a dark smear
  int scratches = 0;         // light strokes across each symbol
  std::uint64_t seed = 1;
};

// The symbol at one pixel per module (0 black, 255 white), no quiet zone.
cv::Mat code_symbol(const std::string& format, const std::string& text);

// A face of length_mm x width_mm (columns along the length) at px_per_mm in
// `color`, carrying the labels and numbers. Use it as Part::print with the
// same length and width.
cv::Mat labelled_face(double length_mm, double width_mm, double px_per_mm, const cv::Scalar& color,
                      const std::vector<CodeLabel>& labels, const std::vector<PrintedNumber>& numbers = {},
                      const LabelDamage& damage = {});

// Frame pixels per tray millimetre at the tray centre of a scene rendered
// from `spec` (for choosing a face resolution close to the camera's).
double frame_px_per_mm(const SceneSpec& spec);

struct LabelledShot {
  cv::Mat frame;        // 8-bit BGR
  cv::Rect region;      // the part's box in the frame with the margin around it
  double px_per_mm = 0;  // frame pixels per millimetre at the tray centre
};

// `spec` rendered with `part` as its only part, the part's face carrying the
// labels and numbers at twice the camera's resolution (the renderer's
// sampling then softens edges about as a lens does).
LabelledShot render_labelled_part(SceneSpec spec, Part part, const std::vector<CodeLabel>& labels,
                                  const std::vector<PrintedNumber>& numbers = {}, const LabelDamage& damage = {},
                                  double margin_mm = 5.0);

}  // namespace velmo::scene
