// A whole scan of a rendered 1280x720 frame (markers, warp, segmentation,
// measurement, crop, embedding, size-first ranking, the check of the best
// candidates by local features) against a catalog of 1,000 items x 33
// vectors, with the context's in-memory vectors, next to the same scan
// re-reading every vector from SQLite; the enrollment of one photograph with
// its augmented variants; and where a scan's time goes, stage by stage, on
// three kinds of scene, each with three look-alike items trained on its tray.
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
#include "core/util/stage_times.h"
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


// A scene of the stage table: its tray (the empty reference is taken from
// it), the part scanned, and the three look-alikes trained beforehand, two
// photographs each, at other places and angles than the scan's.
struct StageScene {
  const char* name;
  scene::SceneSpec tray;
  scene::Part scanned;
  std::vector<scene::Part> lookalikes;
};

std::vector<StageScene> stage_scenes() {
  std::vector<StageScene> out;
  {
    // The benchmark scene (bench_pipeline's): a plain textured bar.
    StageScene s{"benchmark", {}, {}, {}};
    s.tray.tilt_deg = 15;
    s.tray.tilt_dir_deg = 30;
    s.tray.noise_seed = 1;
    s.scanned.length_mm = 60;
    s.scanned.width_mm = 25;
    s.scanned.angle_deg = 30;
    s.scanned.textured = true;
    s.scanned.color = cv::Scalar(40, 80, 150);
    for (int k = 0; k < 3; ++k) {
      scene::Part p = s.scanned;
      p.color = cv::Scalar(40 + 6 * k, 80, 150 - 6 * k);
      s.lookalikes.push_back(p);
    }
    out.push_back(s);
  }
  {
    // Printed faces that differ in one small detail, on a strongly grained floor.
    StageScene s{"textured", {}, {}, {}};
    s.tray.tilt_deg = 12;
    s.tray.tilt_dir_deg = 70;
    s.tray.floor_texture = 32;
    s.tray.light_gradient = 0.15;
    s.tray.light_dir_deg = 200;
    s.tray.noise_seed = 20;
    s.scanned.length_mm = 80;
    s.scanned.width_mm = 40;
    s.scanned.angle_deg = 20;
    s.scanned.print = scene::printed_face(5, 0);
    for (int k = 0; k < 3; ++k) {
      scene::Part p = s.scanned;
      p.print = scene::printed_face(5, k);
      s.lookalikes.push_back(p);
    }
    out.push_back(s);
  }
  {
    // Metal bars beside and under a lamp's soft shadow.
    StageScene s{"lamp shadow", {}, {}, {}};
    s.tray.tilt_deg = 14;
    s.tray.tilt_dir_deg = 25;
    s.tray.floor_color = {182, 188, 192};
    s.tray.shadow_dir_deg = 40;
    s.tray.noise_seed = 40;
    s.tray.shadows.push_back({190, 95, 90, 80, 0.4, 14});
    s.scanned.length_mm = 90;
    s.scanned.width_mm = 35;
    s.scanned.angle_deg = 15;
    s.scanned.color = {112, 114, 118};
    s.scanned.finish = scene::Finish::metal;
    s.scanned.shadow_mm = 6;
    for (int k = 0; k < 3; ++k) {
      scene::Part p = s.scanned;
      p.color = cv::Scalar(112 + 8 * k, 114 + 8 * k, 118 + 8 * k);
      s.lookalikes.push_back(p);
    }
    out.push_back(s);
  }
  return out;
}

cv::Mat render_on(scene::SceneSpec tray, std::vector<scene::Part> parts, std::uint64_t seed) {
  tray.parts = std::move(parts);
  tray.noise_seed = seed;
  if (tray.parts.empty()) tray.shadows.clear();
  return scene::render_scene(tray).frame;
}

// Median of each stage over `rounds` scans of each scene, with the whole
// scan; true when every scene's median is within the target.
bool print_stage_table(World& w, int rounds, double target_ms) {
  std::printf("\n%-12s %9s %8s %6s %6s %7s %6s | %6s  %s\n", "scene", "calibrate", "segment", "embed", "match",
              "verify", "other", "total", "result");
  bool within = true;
  int item_no = 0;
  for (const StageScene& s : stage_scenes()) {
    w.ctx->capture_empty_reference(render_on(s.tray, {}, s.tray.noise_seed + 100));
    std::vector<ItemId> items;
    for (size_t k = 0; k < s.lookalikes.size(); ++k) {
      std::vector<cv::Mat> photos;
      for (int a = 0; a < 2; ++a) {
        scene::Part p = s.lookalikes[k];
        p.angle_deg += 55.0 + 80.0 * a;
        p.x_mm += a ? 25 : -20;
        photos.push_back(render_on(s.tray, {p}, 300 + 10 * k + a));
      }
      const std::string no = std::to_string(++item_no);
      const ItemId id = w.ctx->db().upsert_item("Stage " + no, "ST" + no);
      // A plain part looks the same from both angles: the second photo is
      // then refused as a capture the item already has.
      for (const cv::Mat& photo : photos) try {
          w.ctx->train_item(id, {photo});
        } catch (const DuplicateImageError&) {
        }
      items.push_back(id);
    }
    const cv::Mat frame = render_on(s.tray, {s.scanned}, s.tray.noise_seed + 1);
    const ScanResult first = w.ctx->scan(frame);  // caches filled
    std::vector<double> st[6];
    for (int i = 0; i < rounds; ++i) {
      stage_times::Tally t;
      double total = 0.0;
      {
        const stage_times::Collect collect(t);
        const auto a = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(w.ctx->scan(frame));
        total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
      }
      st[0].push_back(t.calibrate_ms);
      st[1].push_back(t.segment_ms);
      st[2].push_back(t.embed_ms);
      st[3].push_back(t.match_ms);
      st[4].push_back(t.verify_ms);
      st[5].push_back(total);
    }
    double med[6];
    for (int k = 0; k < 6; ++k) {
      std::nth_element(st[k].begin(), st[k].begin() + st[k].size() / 2, st[k].end());
      med[k] = st[k][st[k].size() / 2];
    }
    const double other = std::max(0.0, med[5] - med[0] - med[1] - med[2] - med[3] - med[4]);
    within = within && med[5] <= target_ms;
    std::string result = first.candidates.empty() ? "no candidates" : "top " + std::to_string(first.candidates[0].item_id);
    result += first.candidates.empty() || first.candidates[0].item_id != items[0] ? " (not the scanned item)" : " (right)";
    result += first.is_confident() ? ", confident" : ", not confident";
    result += ", " + std::to_string(first.checks.size()) + " checked";
    std::printf("%-12s %9.2f %8.2f %6.2f %6.2f %7.2f %6.2f | %6.2f  %s\n", s.name, med[0], med[1], med[2], med[3],
                med[4], other, med[5], result.c_str());
  }
  std::printf("whole scan median per scene (ms, target <= %.0f): %s\n", target_ms, within ? "within" : "over");
  return within;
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
  std::printf("whole scan median %.1f ms (target <= 10), re-reading SQLite %.1f ms, speed-up %.1fx (target >= 5)\n",
              mem, reread, reread / mem);
  std::printf("enrollment of one photo median %.1f ms (target <= 60)\n", enroll);
  // Where an enrollment's time goes.
  const cv::Mat& f = w.enroll_frames[59];
  ItemId item = w.enroll_items[59];
  PreparedCaptures p;
  double prep = median_ms([&] { p = w.ctx->_prepare_captures({f}); }, 5);
  double measure = median_ms([&] { w.ctx->_measure_and_crop(f); }, 5);
  double dedup = median_ms([&] { w.ctx->_reject_duplicate_captures(item, p); }, 5);
  std::printf("  of which: measure and crop %.1f ms, augment and embed %.1f ms, duplicate test %.1f ms\n", measure,
              prep - measure, dedup);
  print_stage_table(w, 21, 10.0);
  return 0;
}
