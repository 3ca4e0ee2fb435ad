// The local-feature check alone: features of one 224 x 224 crop (ORB, as
// stored, next to SIFT for the choice), one query against one stored
// capture, and the check of three candidates with two captures each, as a
// scan makes it.
#include <benchmark/benchmark.h>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/match/verify.h"
#include "core/vision/local_features.h"
#include "scene/scene.h"

using namespace velmo;

namespace {

// A printed face letterboxed into the model's square, turned by `angle`.
cv::Mat crop_of(std::uint64_t seed, int detail, double angle) {
  cv::Mat face;
  cv::resize(scene::printed_face(seed, detail), face, {176, 88}, 0, 0, cv::INTER_AREA);
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar::all(128));
  face.copyTo(crop(cv::Rect(24, 68, 176, 88)));
  cv::Mat turned;
  cv::warpAffine(crop, turned, cv::getRotationMatrix2D({111.5f, 111.5f}, angle, 1.0), crop.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(128));
  return turned;
}

void BM_FeaturesOrb(benchmark::State &state) {
  const cv::Mat crop = crop_of(11, 0, 30);
  for (auto _ : state) benchmark::DoNotOptimize(compute_local_features(crop));
}

void BM_FeaturesSift(benchmark::State &state) {
  const cv::Mat crop = crop_of(11, 0, 30);
  cv::Mat grey;
  cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
  auto sift = cv::SIFT::create(250);
  for (auto _ : state) {
    std::vector<cv::KeyPoint> kps;
    cv::Mat desc;
    sift->detectAndCompute(grey, cv::noArray(), kps, desc);
    benchmark::DoNotOptimize(desc.data);
  }
}

void BM_CheckPair(benchmark::State &state) {
  const LocalFeatures q = compute_local_features(crop_of(11, 0, 30));
  const LocalFeatures s = compute_local_features(crop_of(11, 1, 0));
  for (auto _ : state) benchmark::DoNotOptimize(check_pair(q, s));
}

// The same pair without the grey crops: the point matching and the fit alone.
void BM_CheckPairPointsOnly(benchmark::State &state) {
  LocalFeatures q = compute_local_features(crop_of(11, 0, 30));
  LocalFeatures s = compute_local_features(crop_of(11, 1, 0));
  q.grey.release();
  s.grey.release();
  for (auto _ : state) benchmark::DoNotOptimize(check_pair(q, s));
}

void BM_VerifyThreeCandidates(benchmark::State &state) {
  const LocalFeatures q = compute_local_features(crop_of(11, 0, 30));
  std::vector<LocalFeatures> stored;
  for (int k = 0; k < 3; ++k)
    for (double a : {0.0, 95.0}) stored.push_back(compute_local_features(crop_of(11, k, a)));
  std::vector<CandidateFeatures> cands;
  for (int k = 0; k < 3; ++k) {
    Candidate c;
    c.item_id = k + 1;
    c.cosine = c.confidence = 0.94 - 0.01 * k;
    cands.push_back({c, {&stored[2 * k], &stored[2 * k + 1]}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(verify_candidates({&q}, cands));
}

}  // namespace

BENCHMARK(BM_FeaturesOrb)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FeaturesSift)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckPair)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CheckPairPointsOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_VerifyThreeCandidates)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
