#pragma once
// Synthetic tray scenes for tests, benchmarks and demos: the marker sheet of
// the calibration, a textured floor and parts of known size seen through a
// tilted pinhole camera, with exposure, white balance, shadows and noise.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/util/settings.h"

namespace velmo::scene {

enum class Shape {
  rect,            // length x width
  l_shape,         // length x width bounding box, arms `arm_mm` thick
  disc,            // diameter = length
  rect_with_hole,  // rectangle with a round hole of `hole_mm` in its middle
  disc_with_hole,  // washer: diameter = length, hole `hole_mm`
  with_handle,     // length x width body with a loop handle `handle_mm` deep on one long side, bar `arm_mm`
};

// How a part's surface looks.
enum class Finish {
  matte,    // the part's colour (plus `textured` stripes)
  metal,    // brushed streaks along the length and a specular highlight band
};

// Positions are tray millimetres: origin at the centre of the top-left marker,
// x to the right (towards the second marker), y down (towards the fourth).
struct Part {
  Shape shape = Shape::rect;
  double length_mm = 40.0;
  double width_mm = 20.0;
  double x_mm = 150.0;  // centre
  double y_mm = 100.0;
  double angle_deg = 0.0;  // counter-clockwise as seen by the camera
  cv::Scalar color{45, 45, 50};  // BGR
  bool textured = false;
  double hole_mm = 8.0;
  double arm_mm = 10.0;
  double shadow_mm = 0.0;  // offset of a soft cast shadow (0: none)
  Finish finish = Finish::matte;
  // Two-tone parts: the middle `accent_frac` of the length, inset from the
  // long sides, in `accent_color` (0: one colour).
  double accent_frac = 0.0;
  cv::Scalar accent_color{40, 40, 190};
  double handle_mm = 14.0;
  // A printed face (label, pattern, photo of a surface: 8-bit BGR) stretched
  // over the part's length x width box and turning with it; empty: none.
  cv::Mat print{};
};

// A soft darkened patch on the floor (a hand or lamp shadow).
struct Shadow {
  double x_mm = 150.0;  // centre
  double y_mm = 100.0;
  double w_mm = 80.0;
  double h_mm = 60.0;
  double strength = 0.3;     // fraction of light removed in the core
  double softness_mm = 12.0;  // penumbra width
};

struct SceneSpec {
  CalibrationConfig calibration;  // tray geometry, marker ids and dictionary
  cv::Size frame_size{1280, 720};
  double tilt_deg = 0.0;      // camera tilt away from straight down
  double tilt_dir_deg = 0.0;  // direction of the tilt axis in the tray plane
  double roll_deg = 0.0;      // in-image rotation of the tray
  double fill = 0.85;         // share of the frame the sheet area fills
  cv::Scalar floor_color{150, 160, 168};
  double floor_texture = 14.0;  // amplitude of the floor grain and blotches
  std::uint64_t floor_seed = 1;
  std::vector<Part> parts;
  std::vector<Shadow> shadows;
  double light_gradient = 0.0;   // light falls off by this fraction towards one side
  double light_dir_deg = 0.0;    // direction the light grows towards (0: right)
  // Direction, in tray degrees (0: +x, 90: +y), in which the parts' cast
  // shadows fall, away from the lamp. Absent: each shadow is the outline
  // moved by `shadow_mm` in x and in y. Present: the outline swept by
  // `shadow_mm` along it, so the shadow touches the part.
  std::optional<double> shadow_dir_deg;
  double shadow_strength = 0.35;  // fraction of light a part's cast shadow removes
  double exposure = 1.0;
  cv::Vec3d wb_gain{1.0, 1.0, 1.0};  // B, G, R
  double noise_sigma = 2.0;
  std::uint64_t noise_seed = 7;
  std::vector<int> covered_markers;  // corner indexes (0..3) under a hand
};

struct PartTruth {
  double length_mm = 0.0;  // minimum-area rectangle of the outline
  double width_mm = 0.0;
  double area_mm2 = 0.0;   // area enclosed by the outer outline
};

struct Scene {
  cv::Mat frame;  // 8-bit BGR
  std::map<int, cv::Point2d> marker_centers;  // by marker id, frame pixels
  std::vector<PartTruth> parts;
  cv::Matx33d tray_to_frame;  // tray millimetres -> frame pixels
};

Scene render_scene(const SceneSpec& spec);

// A printed face for Part::print, 2:1 (length across): a colour photo of a
// made-up surface under a white label with a part number, a row of bars and
// a logo, all drawn from `seed`. `detail` changes one small thing only: 1
// the last character of the part number, 2 a small mark in a corner of the
// label, 3 one thick bar in the bar row. Look-alike pairs share the seed.
cv::Mat printed_face(std::uint64_t seed, int detail = 0);

// Frame pixel of a tray-millimetre point.
cv::Point2d project(const Scene& scene, cv::Point2d tray_mm);

// Outline of a part in tray millimetres (outer boundary first, then holes).
std::vector<std::vector<cv::Point2d>> part_outline(const Part& part);

}  // namespace velmo::scene
