#pragma once
// Appearance vectors: one model-ready RGB image in, one L2-normalized vector
// of 576 floats out.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/types.h"

namespace Ort {
struct Session;
}

namespace velmo {

inline constexpr int EMBED_DIM = 576;
inline constexpr double EPS = 1e-8;
inline constexpr float MEAN[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float STD[3] = {0.229f, 0.224f, 0.225f};

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Vector embed(const cv::Mat& rgb) const = 0;
  // The same vector as embed, computed on the calling thread alone: for
  // callers that spread many images over threads of their own, where one
  // call fanning out over every core would only contend with the others.
  virtual Vector embed_one_core(const cv::Mat& rgb) const { return embed(rgb); }
  std::vector<Vector> embed_many(const std::vector<cv::Mat>& images) const;
  virtual std::string backend_name() const = 0;
};

// Network input tensor (1x3x224x224 NCHW, ImageNet-normalized) written into out.
void _to_nchw(const cv::Mat& rgb, std::vector<float>& out);
// Flattened copy divided by (norm + EPS).
Vector _l2(const float* data, size_t n);

class OnnxEmbedder : public Embedder {
 public:
  // Empty path: the model bundled in the resources folder.
  explicit OnnxEmbedder(const std::string& model_path = "");
  ~OnnxEmbedder() override;
  // Safe to call from several threads at once.
  Vector embed(const cv::Mat& rgb) const override;
  std::string backend_name() const override { return "OnnxEmbedder"; }
  const std::string& model_path() const { return model_path_; }

 private:
  struct Impl;
  static Vector run_on(const Impl& impl, Ort::Session& session, const cv::Mat& rgb, const char* where);
  std::unique_ptr<Impl> impl_;
  std::string model_path_;
};

// ONNX Runtime starts a telemetry system with its first environment (trace
// files in the temporary and home folders, a device id, uploads on a connected
// machine); a parts counter never reports to a third party. Sets
// ORT_DISABLE_TELEMETRY=1 in the process environment. Mains call it first,
// before any thread runs; make_ort_env (core/vision/ort_env.h) calls it too.
void disable_runtime_telemetry();

// The embedder the application uses. This build has no development backend,
// so a failure to build the ONNX one reaches the caller.
std::unique_ptr<Embedder> create_embedder();

}  // namespace velmo
