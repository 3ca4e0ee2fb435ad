// Per-frame calibrated pipeline on a rendered 1280x720 tray scene: markers and
// warp, segmentation against the empty-tray reference, footprint, model crop.
// Target: median 15 ms or less per frame.
#include <benchmark/benchmark.h>

#include "core/vision/augment.h"
#include "core/vision/calibrate.h"
#include "core/vision/measure.h"
#include "core/vision/normalize.h"
#include "core/vision/segment.h"
#include "scene/scene.h"

using namespace velmo;

namespace {

// One set of inputs for all benchmarks but the rendering one. Reference and frame share camera
// tilt and calibration settings but not the noise seed, so segmentation meets differing sensor
// noise instead of two images equal outside the part.
struct Frames {
  CalibrationConfig cfg;
  cv::Mat reference;  // canonical empty tray
  cv::Mat frame;      // raw camera frame with one part
  Frames() {
    scene::SceneSpec spec;
    spec.tilt_deg = 15;
    spec.tilt_dir_deg = 30;
    spec.noise_seed = 1;
    // Must come before the part is added to spec, since the reference has to show the empty tray.
    // The dereference relies on calibration having succeeded on the rendered scene.
    reference = *calibrate(scene::render_scene(spec).frame, cfg).canonical;
    scene::Part p;
    p.length_mm = 60;
    p.width_mm = 25;
    p.angle_deg = 30;
    p.textured = true;
    p.color = cv::Scalar(40, 80, 150);
    spec.parts = {p};
    spec.noise_seed = 2;
    frame = scene::render_scene(spec).frame;
  }
};

// Rendered on the first call and kept; callers fetch it before their timed loop, so rendering is
// never counted.
const Frames& frames() {
  static const Frames f;
  return f;
}

// Each step feeds the next: calibration yields the canonical image, segmentation its mask and
// contour, and measuring and cropping work from those. The optionals are dereferenced unchecked,
// so the scene must be one where every step succeeds.
void BM_Pipeline(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) {
    auto cal = calibrate(f.frame, f.cfg);
    auto seg = segment(*cal.canonical, f.reference, f.cfg);
    auto dims = measure(*seg.contour, f.cfg);
    auto crop = normalize_crop(*cal.canonical, *seg.mask, *seg.contour);
    benchmark::DoNotOptimize(dims);
    benchmark::DoNotOptimize(crop.data);
  }
  // One more pass after the loop, untimed, puts the segmentation status beside the figures,
  // showing which outcome was measured.
  state.SetLabel(segment(*calibrate(f.frame, f.cfg).canonical, f.reference, f.cfg).status);
}

void BM_Calibrate(benchmark::State& state) {
  const auto& f = frames();
  for (auto _ : state) benchmark::DoNotOptimize(calibrate(f.frame, f.cfg));
}

void BM_Segment(benchmark::State& state) {
  const auto& f = frames();
  // Calibrated once ahead of the loop, so the figure is for segmentation alone.
  cv::Mat canonical = *calibrate(f.frame, f.cfg).canonical;
  for (auto _ : state) benchmark::DoNotOptimize(segment(canonical, f.reference, f.cfg));
}

// Times measuring and cropping as one figure; calibration and segmentation are done beforehand.
void BM_MeasureAndCrop(benchmark::State& state) {
  const auto& f = frames();
  cv::Mat canonical = *calibrate(f.frame, f.cfg).canonical;
  auto seg = segment(canonical, f.reference, f.cfg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(measure(*seg.contour, f.cfg));
    benchmark::DoNotOptimize(normalize_crop(canonical, *seg.mask, *seg.contour).data);
  }
}

// The crop is prepared once and reused, so the loop times only making its variants, with the
// default augmentation settings.
void BM_Augment(benchmark::State& state) {
  const auto& f = frames();
  cv::Mat canonical = *calibrate(f.frame, f.cfg).canonical;
  auto seg = segment(canonical, f.reference, f.cfg);
  cv::Mat crop = normalize_crop(canonical, *seg.mask, *seg.contour);
  for (auto _ : state) benchmark::DoNotOptimize(augment_crop(crop, AugmentationConfig{}));
}

void BM_RenderScene(benchmark::State& state) {
  scene::SceneSpec spec;
  spec.tilt_deg = 15;
  spec.parts.push_back({});
  spec.shadows.push_back({});
  scene::render_scene(spec);  // the floor is drawn once and kept
  for (auto _ : state) {
    // A new seed each round makes every rendering a different frame; the drawing of noise stays
    // part of the measured work.
    spec.noise_seed++;
    benchmark::DoNotOptimize(scene::render_scene(spec).frame.data);
  }
}

}  // namespace

// Runs for at least two seconds, as this is the figure held against the target; the single stages
// below keep the library's default time.
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Segment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureAndCrop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Augment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderScene)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
