// A whole scan of a rendered 1280x720 frame (markers, warp, segmentation,
// measurement, crop, embedding, size-first ranking) against a catalog of
// 1,000 items x 33 vectors, with the context's in-memory vectors, next to the
// same scan re-reading every vector from SQLite; and the enrollment of one
// photograph with its augmented variants.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include <unistd.h>

#include "core/context/app_context.h"
#include "core/match/match.h"
#include "core/vision/embedder.h"
#include "scene/scene.h"
#include "support/random_catalog.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

struct World {
  fs::path dir;
  std::unique_ptr<AppContext> ctx;
  cv::Mat scan_frame;
  scene::Part part;
  // Enrollment: photographs rendered and items created up front, so only
  // the enrollment itself is timed.
  std::vector<cv::Mat> enroll_frames;
  std::vector<ItemId> enroll_items;
  size_t next_enroll = 0;

  World() {
    dir = fs::temp_directory_path() / ("velmo-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    Settings s = Settings::load((dir / "config.json").string());
    s.allow_same_size_across_items = true;  // every enrollment below is a new item of the same part
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    ctx->warm_up();
    ctx->capture_empty_reference(render({}));

    // 1,000 items x 33 vectors.
    Database& db = ctx->db();
    test::fill_random_catalog(db, 1000, 33);
    part.shape = scene::Shape::l_shape;
    part.length_mm = 70;
    part.width_mm = 45;
    part.color = {40, 60, 160};
    part.textured = true;
    scan_frame = render({part});
    for (int k = 0; k < 60; ++k) {
      scene::Part p = part;
      p.angle_deg = 7.0 * k;
      enroll_frames.push_back(render({p}));
      std::string sku = "E";
      sku += std::to_string(k);
      enroll_items.push_back(db.upsert_item(std::nullopt, sku));
    }
  }
  ~World() {
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  cv::Mat render(std::vector<scene::Part> parts) {
    scene::SceneSpec s;
    s.tilt_deg = 10;
    s.parts = std::move(parts);
    return scene::render_scene(s).frame;
  }

  // The same scan with every vector read from the database again.
  ScanResult rereading_scan(const cv::Mat& frame) {
    MeasuredCrop m = ctx->_measure_and_crop(frame);
    Vector q = ctx->embedder().embed(*m.crop);
    VectorSetWithDims v = ctx->db().all_vectors_with_dims();
    MatchResult r = identify(q, m.footprint, v.matrix, v.item_ids, v.footprints, ctx->settings.calibration);
    std::vector<Match> matches;
    for (const auto& c : r.candidates) matches.push_back({c.item_id, c.confidence});
    return classify(matches, ctx->settings.match_threshold);
  }

  int enroll_one() {
    size_t k = next_enroll++ % enroll_frames.size();
    return ctx->train_item(enroll_items[k], {enroll_frames[k]});
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ScanInMemory(benchmark::State& st) {
  World& w = world();
  w.ctx->scan(w.scan_frame);
  for (auto _ : st) benchmark::DoNotOptimize(w.ctx->scan(w.scan_frame));
}

void BM_ScanRereadingSqlite(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.rereading_scan(w.scan_frame));
}

void BM_EnrollOnePhoto(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.enroll_one());
}

BENCHMARK(BM_ScanInMemory)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScanRereadingSqlite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EnrollOnePhoto)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
// 15 enrollments above plus 11 below stay within the 60 prepared items.

double median_ms(const std::function<void()>& fn, int n) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  velmo::disable_runtime_telemetry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World& w = world();
  double mem = median_ms([&] { w.ctx->scan(w.scan_frame); }, 21);
  double reread = median_ms([&] { w.rereading_scan(w.scan_frame); }, 11);
  double enroll = median_ms([&] { w.enroll_one(); }, 11);  // each a new item and angle
  std::printf("whole scan median %.1f ms (target <= 20), re-reading SQLite %.1f ms, speed-up %.1fx (target >= 5)\n",
              mem, reread, reread / mem);
  std::printf("enrollment of one photo median %.1f ms (target <= 80)\n", enroll);
  // Where an enrollment's time goes.
  const cv::Mat& f = w.enroll_frames[59];
  ItemId item = w.enroll_items[59];
  PreparedCaptures p;
  double prep = median_ms([&] { p = w.ctx->_prepare_captures({f}); }, 5);
  double measure = median_ms([&] { w.ctx->_measure_and_crop(f); }, 5);
  double dedup = median_ms([&] { w.ctx->_reject_duplicate_captures(item, p); }, 5);
  std::printf("  of which: measure and crop %.1f ms, augment and embed %.1f ms, duplicate test %.1f ms\n", measure,
              prep - measure, dedup);
  return 0;
}
