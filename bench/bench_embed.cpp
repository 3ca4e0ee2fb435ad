// Embedding one 224x224 image through OnnxEmbedder against a bare ONNX
// Runtime session run on the same prepared tensor. The ratio of the two
// medians is reported by bench_embed's summary line (at most 1.2 wanted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/util/paths.h"
#include "core/vision/embedder.h"
#include "core/vision/ort_env.h"

namespace {

// The fixed seed gives the same pixels on every call, so the bare session and the embedder work on
// one and the same picture.
cv::Mat test_image() {
  cv::Mat img(224, 224, CV_8UC3);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> d(0, 255);
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols * 3; ++x) img.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(d(rng));
  return img;
}

// Members are initialised in declaration order: the session needs env and opts, so both must stay
// above it.
struct Bare {
  Ort::Env env = velmo::make_ort_env("bench");
  Ort::SessionOptions opts;
  Ort::Session session{env, velmo::paths::bundled_onnx_path().c_str(), opts};
  std::vector<float> input;
  std::string in_name, out_name;
  Bare() {
    Ort::AllocatorWithDefaultOptions a;
    // The allocated name is freed at the end of this statement; the std::string keeps a copy for
    // run().
    in_name = session.GetInputNameAllocated(0, a).get();
    out_name = session.GetOutputNameAllocated(0, a).get();
    // The tensor data is prepared once here, so run() leaves that step out of its time. It holds 1
    // x 3 x 224 x 224 = 150,528 floats, as the shape in run() requires.
    velmo::_to_nchw(test_image(), input);
  }
  void run() {
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::array<int64_t, 4> shape{1, 3, 224, 224};
    // The tensor only wraps the input buffer without copying it, so the vector must neither be
    // resized nor freed during the run.
    auto t = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), 4);
    const char* in = in_name.c_str();
    const char* out = out_name.c_str();
    auto o = session.Run(Ort::RunOptions{nullptr}, &in, &t, 1, &out, 1);
    benchmark::DoNotOptimize(o[0].GetTensorData<float>());
  }
};

void BM_BareSession(benchmark::State& st) {
  // Static, so the session is built once and serves every repetition; the five runs below warm it
  // up outside the timed loop.
  static Bare bare;
  for (int i = 0; i < 5; ++i) bare.run();
  for (auto _ : st) bare.run();
}

void BM_Embed(benchmark::State& st) {
  // Kept across repetitions like the bare session, with the same five warm-up calls, so neither
  // side's figures include loading the model.
  static velmo::OnnxEmbedder emb;
  static cv::Mat img = test_image();
  for (int i = 0; i < 5; ++i) emb.embed(img);
  for (auto _ : st) benchmark::DoNotOptimize(emb.embed(img));
}

BENCHMARK(BM_BareSession)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Embed)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Interleaved medians for the ratio: both measured in the same conditions.
void report_ratio() {
  Bare bare;
  velmo::OnnxEmbedder emb;
  cv::Mat img = test_image();
  for (int i = 0; i < 10; ++i) {
    bare.run();
    emb.embed(img);
  }
  std::vector<double> tb, te;
  using C = std::chrono::steady_clock;
  // Each round runs one right after the other, with t1 both ending the first and starting the
  // second; a slow spell on the machine thus tends to touch both series.
  for (int i = 0; i < 200; ++i) {
    auto t0 = C::now();
    bare.run();
    auto t1 = C::now();
    emb.embed(img);
    auto t2 = C::now();
    tb.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    te.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Takes the vector by value, since nth_element reorders it. Of 200 samples it returns the one at
  // sorted index 100, the upper of the two middle values.
  auto med = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  double b = med(tb), e = med(te);
  // Embedder over bare session: medians of 6.0 and 5.0 ms, for example, print a ratio of 1.200,
  // just on the target.
  std::printf("embed median %.3f ms, bare session median %.3f ms, ratio %.3f (target <= 1.2)\n", e, b, e / b);
}

}  // namespace

int main(int argc, char** argv) {
  velmo::disable_runtime_telemetry();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks, whatever filter was given, with a session and embedder
  // of its own.
  report_ratio();
  return 0;
}
