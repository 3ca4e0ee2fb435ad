#pragma once
// Rendered tray scenes calibrated to the canonical view, for the vision tests.
#include <stdexcept>

#include "core/vision/calibrate.h"
#include "scene/scene.h"

namespace velmo::test {

inline scene::Part part_at(double length, double width, double x, double y, double angle = 0.0) {
  scene::Part p;
  p.length_mm = length;
  p.width_mm = width;
  p.x_mm = x;
  p.y_mm = y;
  p.angle_deg = angle;
  return p;
}

// The canonical view of a rendered scene; fails when the markers are not all found.
inline cv::Mat canonical_of(const scene::SceneSpec& spec) {
  auto r = calibrate(scene::render_scene(spec).frame, spec.calibration);
  if (!r.is_full()) throw std::runtime_error("scene did not calibrate: " + r.error.value_or(""));
  return *r.canonical;
}

}  // namespace velmo::test
