#include "core/vision/embedder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <onnxruntime_cxx_api.h>

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/stage_times.h"
#include "core/vision/ort_env.h"

namespace velmo {

// Runs the images one after another and keeps their order; an image that throws ends the whole
// batch.
std::vector<Vector> Embedder::embed_many(const std::vector<cv::Mat>& images) const {
  std::vector<Vector> out;
  out.reserve(images.size());
  for (const auto& im : images) out.push_back(embed(im));
  return out;
}

void _to_nchw(const cv::Mat& rgb, std::vector<float>& out) {
  if (rgb.empty() || rgb.dims != 2 || rgb.channels() != 3 || rgb.depth() != CV_8U)
    throw std::invalid_argument("embed expects an RGB image of shape (H, W, 3)");
  const int h = rgb.rows, w = rgb.cols;
  const size_t plane = static_cast<size_t>(h) * w;
  out.resize(3 * plane);
  // Folds (v / 255 - mean) / std into one multiply and one add per pixel. For red, 0 becomes
  // -0.485 / 0.229, about -2.118, and 255 becomes about 2.249.
  float scale[3], offset[3];
  for (int c = 0; c < 3; ++c) {
    scale[c] = 1.0f / (255.0f * STD[c]);
    offset[c] = -MEAN[c] / STD[c];
  }
  // The output holds the whole red plane, then green, then blue, while the source interleaves
  // them. Source rows are fetched one by one because a cv::Mat may have padding between rows.
  float* r = out.data();
  float* g = r + plane;
  float* b = g + plane;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = rgb.ptr<uint8_t>(y);
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      r[row + x] = p[3 * x] * scale[0] + offset[0];
      g[row + x] = p[3 * x + 1] * scale[1] + offset[1];
      b[row + x] = p[3 * x + 2] * scale[2] + offset[2];
    }
  }
}

Vector _l2(const float* data, size_t n) {
  double sq = 0;
  for (size_t i = 0; i < n; ++i) sq += static_cast<double>(data[i]) * data[i];
  // EPS keeps an all-zero input at zero instead of dividing by zero. For (3, 4) the norm is 5 and
  // the result is about (0.6, 0.8).
  const double inv = 1.0 / (std::sqrt(sq) + EPS);
  Vector v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(data[i] * inv);
  return v;
}

void disable_runtime_telemetry() {
  // Written only when missing: the environment is then left alone once the
  // mains have set it, so threads reading it later never race a write.
  const char* current = std::getenv("ORT_DISABLE_TELEMETRY");
  if (current && std::strcmp(current, "1") == 0) return;
#ifdef _WIN32
  _putenv_s("ORT_DISABLE_TELEMETRY", "1");
#else
  // The last argument allows overwriting, so an existing value other than "1" is replaced too.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
#endif
}

Ort::Env make_ort_env(const char* logid) {
  // The variable must be in place before the first environment exists: the
  // telemetry starts inside its creation, and switching it off afterwards
  // leaves the trace files already written.
  disable_runtime_telemetry();
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, logid};
  env.DisableTelemetryEvents();
  return env;
}

namespace {

std::unique_ptr<Ort::Session> open_session(Ort::Env& env, const std::string& model_path, int threads) {
  Ort::SessionOptions opts;  // CPU provider only
  // Zero leaves the thread counts to the runtime. With one, the operators run on the calling
  // thread.
  if (threads > 0) {
    opts.SetIntraOpNumThreads(threads);
    opts.SetInterOpNumThreads(threads);
  }
  // Idle pool threads sleep instead of busy-waiting, so they do not burn CPU between runs.
  opts.AddConfigEntry("session.intra_op.allow_spinning", "0");
#ifdef _WIN32
  std::wstring wpath = fileio::path_of(model_path).wstring();
  return std::make_unique<Ort::Session>(env, wpath.c_str(), opts);
#else
  return std::make_unique<Ort::Session>(env, model_path.c_str(), opts);
#endif
}

}  // namespace

struct OnnxEmbedder::Impl {
  Ort::Env env = make_ort_env("velmoidenta");
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::unique_ptr<Ort::Session> session;
  std::string input_name;
  std::vector<std::string> output_names;
  std::vector<const char*> output_ptrs;
};

OnnxEmbedder::OnnxEmbedder(const std::string& model_path) : impl_(std::make_unique<Impl>()) {
  log_errors("OnnxEmbedder.OnnxEmbedder", [&] {
    model_path_ = model_path.empty() ? paths::bundled_onnx_path() : model_path;
    if (!std::filesystem::is_regular_file(fileio::path_of(model_path_)))
      throw std::runtime_error("ONNX model not found at " + model_path_ +
                               " (produce it from the published MobileNetV3-Small weights with "
                               "tools/export_model.py, or set VELMO_MODEL_PATH when building)");
    // One thread a run. The network is small enough that handing a run's
    // layers to a pool costs more than it gains: measured 1.1 ms a run on one
    // thread against 1.4-1.8 ms on two to four and 5 ms on fifteen without
    // spinning (the runtime's own choice on a larger machine), and the other
    // cores stay free for the stages that run beside it (reading codes,
    // checking local features) and for enrolment's variants in parallel.
    impl_->session = open_session(impl_->env, model_path_, 1);
    Ort::AllocatorWithDefaultOptions alloc;
    impl_->input_name = impl_->session->GetInputNameAllocated(0, alloc).get();
    for (size_t i = 0; i < impl_->session->GetOutputCount(); ++i)
      impl_->output_names.emplace_back(impl_->session->GetOutputNameAllocated(i, alloc).get());
    for (auto& n : impl_->output_names) impl_->output_ptrs.push_back(n.c_str());
  });
}

OnnxEmbedder::~OnnxEmbedder() = default;


Vector OnnxEmbedder::embed(const cv::Mat& rgb) const { return run_on(*impl_, *impl_->session, rgb, "OnnxEmbedder.embed"); }


Vector OnnxEmbedder::run_on(const Impl& impl, Ort::Session& session, const cv::Mat& rgb, const char* where) {
  const stage_times::Stage timed(&stage_times::Tally::embed_ms);
  return log_errors(where, [&] {
    // One buffer per thread, reused between calls to save allocations. The tensor below borrows
    // this memory without copying it, so the buffer must stay unchanged until Run returns.
    thread_local std::vector<float> input;
    _to_nchw(rgb, input);
    const std::array<int64_t, 4> shape{1, 3, rgb.rows, rgb.cols};
    Ort::Value tensor =
        Ort::Value::CreateTensor<float>(impl.mem, input.data(), input.size(), shape.data(), shape.size());
    const char* in_name = impl.input_name.c_str();
    auto outputs = session.Run(Ort::RunOptions{nullptr}, &in_name, &tensor, 1, impl.output_ptrs.data(), impl.output_ptrs.size());
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    // Every output is computed, but only the first is used. Its elements are flattened and copied
    // into the result before the outputs are released.
    return _l2(outputs[0].GetTensorData<float>(), info.GetElementCount());
  });
}

std::unique_ptr<Embedder> create_embedder() {
  return log_errors("create_embedder", [&]() -> std::unique_ptr<Embedder> {
    try {
      return std::make_unique<OnnxEmbedder>();
    } catch (const std::exception& e) {
      // No development backend ships in this build: report and pass it on.
      debuglog::debug(std::string("embedder: ONNX unavailable (") + e.what() + "); no fallback backend in this build");
      throw;
    }
  });
}

}  // namespace velmo
