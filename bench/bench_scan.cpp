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
#include "scene/scene.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

struct World {
  fs::path dir;
  std::unique_ptr<AppContext> ctx;
  cv::Mat scan_frame;
  scene::Part part;
  int next_angle = 0;

  World() {
    dir = fs::temp_directory_path() / ("velmo-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    Settings s = Settings::load((dir / "config.json").string());
    s.allow_same_size_across_items = true;  // every enrollment below is a new item of the same part
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    ctx->warm_up();
    ctx->capture_empty_reference(render({}));

    // 1,000 items x 33 vectors: random unit vectors, a footprint on each
    // item's first row (the photograph row), sizes spread over 15..150 mm.
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<double> size(15, 150);
    Database& db = ctx->db();
    for (int i = 0; i < 1000; ++i) {
      ItemId id = db.upsert_item("Item " + std::to_string(i), "S" + std::to_string(i));
      std::vector<Vector> vecs(33, Vector(576));
      for (auto& v : vecs) {
        double n = 0;
        for (auto& x : v) n += double(x = g(rng)) * x;
        for (auto& x : v) x = float(x / std::sqrt(n));
      }
      std::vector<std::optional<Dimensions>> dims(33);
      double l = size(rng), w = size(rng);
      if (w > l) std::swap(l, w);
      dims[0] = Dimensions{l, w, l * w, l / w, 2 * (l + w)};
      db.add_vectors(id, vecs, "color", false, std::nullopt, dims);
    }
    part.shape = scene::Shape::l_shape;
    part.length_mm = 70;
    part.width_mm = 45;
    part.color = {40, 60, 160};
    part.textured = true;
    scan_frame = render({part});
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
    scene::Part p = part;
    p.angle_deg = (next_angle += 7) % 360;
    cv::Mat frame = render({p});
    ItemId id = ctx->db().upsert_item(std::nullopt, "E" + std::to_string(next_angle));
    return ctx->train_item(id, {frame});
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  World& w = world();
  double mem = median_ms([&] { w.ctx->scan(w.scan_frame); }, 21);
  double reread = median_ms([&] { w.rereading_scan(w.scan_frame); }, 11);
  double enroll = median_ms([&] { w.enroll_one(); }, 11);
  std::printf("whole scan median %.1f ms (target <= 30), re-reading SQLite %.1f ms, speed-up %.1fx (target >= 5)\n",
              mem, reread, reread / mem);
  std::printf("enrollment of one photo median %.1f ms (target <= 150)\n", enroll);
  return 0;
}
