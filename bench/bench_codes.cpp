// Reading codes on the part region of a scan: a labelled part (EAN-13 of
// 37 mm with its quiet zones, turned 30 degrees) and a plain part, the
// common case, at 1280 x 720 and 1920 x 1080; printed part numbers with the
// text recogniser switched on. Targets (medians): 5 ms at 1280 x 720, 15 ms
// at 1920 x 1080, 60 ms for a printed number.
#include <benchmark/benchmark.h>

#include "core/vision/code_reader.h"
#include "scene/labels.h"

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

BENCHMARK_MAIN();
