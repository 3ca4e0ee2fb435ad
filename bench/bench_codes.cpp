// Reading codes on the part region of a scan: a labelled part (EAN-13 of
// 37 mm with its quiet zones, turned 30 degrees) and a plain part, the
// common case, at 1280 x 720 and 1920 x 1080; printed part numbers with the
// text recogniser switched on. Targets (medians): 5 ms at 1280 x 720, 15 ms
// at 1920 x 1080, 60 ms for a printed number. And what reading adds to a
// whole scan (the context's, with the real model, against 1,000 items x 33
// vectors), where it runs beside the embedding: the same frame scanned with
// read_codes on and off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include <unistd.h>

#include "core/context/app_context.h"
#include "core/vision/code_reader.h"
#include "scene/labels.h"
#include "support/random_catalog.h"

namespace fs = std::filesystem;
using namespace velmo;

namespace {

scene::LabelledShot shot(cv::Size frame, bool with_code, bool with_number = false) {
  scene::SceneSpec spec;
  spec.frame_size = frame;
  scene::Part part;
  part.length_mm = 70;
  part.width_mm = 50;
  // Bar codes are read at any angle; printed text upright only.
  part.angle_deg = with_number ? 0 : 30;
  part.color = cv::Scalar(70, 80, 95);
  std::vector<scene::CodeLabel> labels;
  if (with_code) {
    scene::CodeLabel l;
    l.format = "EAN-13";
    l.text = "4006381333931";
    l.width_mm = 31.35;
    labels.push_back(l);
  }
  std::vector<scene::PrintedNumber> numbers;
  if (with_number) {
    scene::PrintedNumber n;
    n.text = "VX-40917";
    n.height_mm = 4.0;
    numbers.push_back(n);
  }
  return scene::render_labelled_part(spec, part, labels, numbers);
}

void read_codes(benchmark::State& state, cv::Size frame, bool with_code) {
  const auto s = shot(frame, with_code);
  const CodeReader reader;
  std::size_t found = 0;
  for (auto _ : state) {
    auto reads = reader.read(s.frame, s.region);
    found = reads.size();
    benchmark::DoNotOptimize(reads);
  }
  state.counters["codes"] = static_cast<double>(found);
  state.counters["region_px"] = s.region.area();
}

void read_text(benchmark::State& state, cv::Size frame) {
  const auto s = shot(frame, false, true);
  CodeReaderOptions options;
  options.read_text = true;
  options.text_whitelist = sku_alphabet({"VX-40917", "AB-100"});
  const CodeReader reader(options);
  std::size_t found = 0;
  for (auto _ : state) {
    auto reads = reader.read(s.frame, s.region);
    found = reads.size();
    benchmark::DoNotOptimize(reads);
  }
  state.counters["texts"] = static_cast<double>(found);
}

// One context over a catalog of 1,000 random items; the empty-tray
// reference is taken again whenever the camera's resolution changes.
struct ScanWorld {
  fs::path dir;
  std::unique_ptr<AppContext> ctx;
  cv::Size reference_size;
  std::map<std::pair<int, bool>, scene::LabelledShot> shots;

  ScanWorld() {
    dir = fs::temp_directory_path() / ("velmo-bench-codes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    Settings s = Settings::load((dir / "config.json").string());
    ctx = std::make_unique<AppContext>(std::move(s), std::make_unique<Database>((dir / "db.sqlite3").string()));
    ctx->warm_up();
    test::fill_random_catalog(ctx->db(), 1000, 33);
  }
  ~ScanWorld() {
    ctx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const cv::Mat& frame(cv::Size size, bool with_code) {
    if (reference_size != size) {
      scene::SceneSpec spec;
      spec.frame_size = size;
      ctx->capture_empty_reference(scene::render_scene(spec).frame);
      reference_size = size;
    }
    auto key = std::make_pair(size.width, with_code);
    if (!shots.count(key)) {
      // A 14 mm DataMatrix: read at both resolutions (the EAN-13 above is
      // too fine for 1280 x 720).
      scene::SceneSpec spec;
      spec.frame_size = size;
      scene::Part part;
      part.length_mm = 70;
      part.width_mm = 50;
      part.angle_deg = 30;
      part.color = cv::Scalar(70, 80, 95);
      scene::CodeLabel l;
      l.format = "DataMatrix";
      l.text = "VLM-4471-B";
      l.width_mm = 14;
      shots[key] = scene::render_labelled_part(spec, part, with_code ? std::vector{l} : std::vector<scene::CodeLabel>{});
    }
    return shots[key].frame;
  }
};

ScanWorld& scan_world() {
  static ScanWorld w;
  return w;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The same frame scanned with reading on and off in turn, so that a load
// that comes and goes on the machine weighs on both alike; the counters
// give each median and their difference, what reading adds.
void scan(benchmark::State& state, cv::Size size, bool with_code) {
  ScanWorld& w = scan_world();
  const cv::Mat& frame = w.frame(size, with_code);
  using Clock = std::chrono::steady_clock;
  auto timed = [&](bool read) {
    w.ctx->settings.read_codes = read;
    const auto t0 = Clock::now();
    ScanResult r = w.ctx->scan(frame);
    benchmark::DoNotOptimize(r);
    return std::make_pair(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), r.codes.size());
  };
  timed(true);  // builds the code index and the caches
  std::vector<double> on, off;
  std::size_t codes = 0;
  for (auto _ : state) {
    const auto [with_reading, found] = timed(true);
    on.push_back(with_reading);
    codes = found;
    off.push_back(timed(false).first);
  }
  state.counters["codes"] = static_cast<double>(codes);
  state.counters["scan_ms"] = median(on);
  state.counters["no_codes_ms"] = median(off);
  state.counters["added_ms"] = median(on) - median(off);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(read_codes, label_1280x720, cv::Size(1280, 720), true)->Apply(configure);
BENCHMARK_CAPTURE(read_codes, plain_1280x720, cv::Size(1280, 720), false)->Apply(configure);
BENCHMARK_CAPTURE(read_codes, label_1920x1080, cv::Size(1920, 1080), true)->Apply(configure);
BENCHMARK_CAPTURE(read_codes, plain_1920x1080, cv::Size(1920, 1080), false)->Apply(configure);
BENCHMARK_CAPTURE(read_text, number_1280x720, cv::Size(1280, 720))->Apply(configure);
BENCHMARK_CAPTURE(read_text, number_1920x1080, cv::Size(1920, 1080))->Apply(configure);
// Whole scans, with and without reading (the plain part is the reader's
// longest case: every pass runs).
BENCHMARK_CAPTURE(scan, label_1280x720, cv::Size(1280, 720), true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(scan, plain_1280x720, cv::Size(1280, 720), false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(scan, label_1920x1080, cv::Size(1920, 1080), true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(scan, plain_1920x1080, cv::Size(1920, 1080), false)->Unit(benchmark::kMillisecond)->Iterations(40);

int main(int argc, char** argv) {
  disable_runtime_telemetry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
