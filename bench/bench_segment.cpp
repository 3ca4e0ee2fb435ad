// Segmentation alone, on the canonical view the scan feeds it (markers and
// warp done, the empty-tray reference captured before), for three kinds of
// scene: the benchmark scene of bench_pipeline, textured and printed parts on
// a strongly grained floor, and parts beside and under a lamp's soft shadow.
// Prints the median per scene and per stage. Target: 4 ms or less on each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/vision/scene_fixture.h"
#include "core/util/log.h"
#include "core/vision/segment.h"

using namespace velmo;
using velmo::test::canonical_of;

namespace {

struct Frame {
  cv::Mat canonical;
  cv::Mat reference;
};

struct Scene {
  const char* name;
  std::vector<Frame> frames;  // timed in turn
};

// The canonical views of `spec` with each of `parts` on the tray, and the
// empty tray (no parts, no lamp shadows, other noise) as their reference.
std::vector<Frame> frames_of(scene::SceneSpec spec, const std::vector<scene::Part>& parts) {
  scene::SceneSpec empty = spec;
  empty.parts.clear();
  empty.shadows.clear();
  empty.noise_seed = spec.noise_seed + 100;
  const cv::Mat reference = canonical_of(empty);
  std::vector<Frame> out;
  for (const auto& p : parts) {
    spec.parts = {p};
    spec.noise_seed++;
    out.push_back({canonical_of(spec), reference});
  }
  return out;
}

Scene benchmark_scene() {
  scene::SceneSpec spec;
  spec.tilt_deg = 15;
  spec.tilt_dir_deg = 30;
  spec.noise_seed = 1;
  scene::Part p;
  p.length_mm = 60;
  p.width_mm = 25;
  p.angle_deg = 30;
  p.textured = true;
  p.color = cv::Scalar(40, 80, 150);
  return {"benchmark", frames_of(spec, {p})};
}

Scene textured_scene() {
  scene::SceneSpec spec;
  spec.tilt_deg = 12;
  spec.tilt_dir_deg = 70;
  spec.floor_texture = 32;  // strong grain and blotches
  spec.light_gradient = 0.15;
  spec.light_dir_deg = 200;
  spec.noise_seed = 20;
  std::vector<scene::Part> parts;
  auto add = [&](scene::Shape shape, double l, double w, double x, double y, double angle, cv::Scalar color) {
    scene::Part p = velmo::test::part_at(l, w, x, y, angle);
    p.shape = shape;
    p.color = color;
    p.textured = true;
    parts.push_back(p);
    return &parts.back();
  };
  add(scene::Shape::rect, 90, 45, 150, 100, 20, {40, 90, 200});
  add(scene::Shape::l_shape, 80, 55, 140, 95, 65, {160, 120, 60});
  scene::Part* label = add(scene::Shape::rect_with_hole, 70, 50, 160, 110, 140, {200, 200, 195});
  label->accent_frac = 0.5;  // a printed band across the middle
  label->accent_color = {30, 30, 160};
  scene::Part* bar = add(scene::Shape::rect, 120, 30, 150, 100, 100, {115, 118, 120});
  bar->finish = scene::Finish::metal;
  add(scene::Shape::disc_with_hole, 60, 60, 145, 105, 0, {60, 150, 90});
  return {"textured", frames_of(spec, parts)};
}

Scene shadow_scene() {
  scene::SceneSpec spec;
  spec.tilt_deg = 14;
  spec.tilt_dir_deg = 25;
  spec.floor_color = {182, 188, 192};
  spec.shadow_dir_deg = 40;
  spec.noise_seed = 40;
  // A lamp's shadow beside the part, reaching under one end of it.
  spec.shadows.push_back({190, 95, 90, 80, 0.4, 14});
  std::vector<scene::Part> parts;
  auto add = [&](scene::Shape shape, double l, double w, double angle, cv::Scalar color, scene::Finish finish) {
    scene::Part p = velmo::test::part_at(l, w, 135, 100, angle);
    p.shape = shape;
    p.color = color;
    p.finish = finish;
    p.shadow_mm = 6;
    parts.push_back(p);
  };
  add(scene::Shape::rect, 90, 35, 15, {112, 114, 118}, scene::Finish::metal);
  add(scene::Shape::l_shape, 80, 50, 50, {128, 130, 132}, scene::Finish::matte);
  add(scene::Shape::with_handle, 70, 50, 30, {238, 238, 236}, scene::Finish::matte);
  add(scene::Shape::rect_with_hole, 80, 40, 110, {112, 114, 118}, scene::Finish::metal);
  Scene s{"lamp shadow", frames_of(spec, parts)};
  // A stronger lamp shadow over the middle of the part.
  spec.shadows = {{140, 100, 70, 90, 0.45, 10}};
  spec.noise_seed = 60;
  for (auto& f : frames_of(spec, parts)) s.frames.push_back(f);
  return s;
}

// A fingerprint of everything a result holds, to see that a change to the
// segmenter leaves its answers as they were.
unsigned long long fingerprint(const SegmentResult& r) {
  unsigned long long h = 1469598103934665603ULL;
  auto mix = [&h](const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  mix(r.status.data(), r.status.size());
  for (const auto* m : {&r.mask, &r.debug_mask})
    if (*m)
      for (int y = 0; y < (*m)->rows; ++y) mix((*m)->ptr(y), static_cast<size_t>((*m)->cols));
  if (r.contour) mix(r.contour->data(), r.contour->size() * sizeof(cv::Point));
  mix(&r.area_mm2, sizeof r.area_mm2);
  return h;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: the rounds to time (default 41); "fingerprints" also prints
  // each frame's fingerprint and the area found.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  const bool print_fingerprints = argc > 2 && std::string(argv[2]) == "fingerprints";
  debuglog::set_console_echo(false);
  const CalibrationConfig cfg;
  std::printf("%-12s %6s %6s %6s %6s %6s %6s | %7s  %s\n", "scene", "gain", "change", "shadow", "trim", "groups",
              "total", "median", "statuses");
  bool all_within = true;
  for (const Scene& s : {benchmark_scene(), textured_scene(), shadow_scene()}) {
    std::vector<double> total, stage[5];
    std::string statuses;
    for (const Frame& f : s.frames) {
      const SegmentResult r = segment(f.canonical, f.reference, cfg);  // warm-up
      statuses += (statuses.empty() ? "" : ",") + r.status;
      if (print_fingerprints) std::printf("  %s %016llx %.1f mm2\n", s.name, fingerprint(r), r.area_mm2);
    }
    for (int i = 0; i < rounds; ++i)
      for (const Frame& f : s.frames) {
        SegmentStageTimes t;
        _segment_stage_times = &t;
        const auto a = std::chrono::steady_clock::now();
        const SegmentResult r = segment(f.canonical, f.reference, cfg);
        total.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        _segment_stage_times = nullptr;
        stage[0].push_back(t.gain_ms);
        stage[1].push_back(t.change_ms);
        stage[2].push_back(t.shadow_ms);
        stage[3].push_back(t.trim_ms);
        stage[4].push_back(t.groups_ms);
      }
    const double m = median(total);
    all_within = all_within && m <= 4.0;
    std::printf("%-12s %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f | %7.2f  %s\n", s.name, median(stage[0]),
                median(stage[1]), median(stage[2]), median(stage[3]), median(stage[4]),
                median(stage[0]) + median(stage[1]) + median(stage[2]) + median(stage[3]) + median(stage[4]), m,
                statuses.c_str());
  }
  std::printf("segmentation median per scene (ms, target <= 4): %s\n", all_within ? "within" : "over");
  return 0;
}
