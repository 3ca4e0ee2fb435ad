// Scoring a scan against a catalog of 1,000 items x 33 stored vectors of 576
// floats: single-query search, eight-pose search and eight-pose size-first
// matching, next to a plain single-threaded dot-product loop over the same
// matrix. The summary line prints interleaved medians and the ratios we hold
// ourselves to: search_multi with 8 poses at most 1.5x one search, and one
// search no slower than the plain loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <time.h>

#include "core/match/match.h"
#include "support/random_vectors.h"
#include "core/match/scoring.h"
#include "core/match/vector_index.h"

namespace {

using namespace velmo;

constexpr int kItems = 1000, kPerItem = 33, kDim = 576, kPoses = 8;

Vector unit(std::mt19937& rng) { return test::random_unit(rng, kDim); }

Dimensions dims(double l, double w) {
  return {l, w, l * w, l / w, 2 * (l + w)};
}

struct Catalog {
  VectorMatrix m;
  std::vector<ItemId> ids;
  std::vector<std::optional<Dimensions>> fps;
  std::vector<Vector> queries;
  std::vector<ShotQuery> shots;
  CalibrationConfig cfg;

  Catalog() {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> len(20, 200), ratio(0.2, 1.0);
    m.rows = kItems * kPerItem;
    m.cols = kDim;
    m.data.reserve(static_cast<std::size_t>(m.rows) * kDim);
    for (int item = 0; item < kItems; ++item) {
      const double l = len(rng), w = l * ratio(rng);
      for (int j = 0; j < kPerItem; ++j) {
        auto v = unit(rng);
        m.data.insert(m.data.end(), v.begin(), v.end());
        ids.push_back(item + 1);
        // One real photo with its footprint, then its unmeasured variants.
        fps.push_back(j % 11 == 0 ? std::optional<Dimensions>(dims(l, w)) : std::nullopt);
      }
    }
    for (int p = 0; p < kPoses; ++p) {
      queries.push_back(unit(rng));
      shots.push_back({queries.back(), dims(100, 40)});
    }
  }
};

const Catalog& catalog() {
  static Catalog c;
  return c;
}

// What anybody would write first: one float dot product per row, element by
// element.
void plain_loop(const Catalog& c, std::vector<float>& out) {
  const float* q = c.queries[0].data();
  for (int r = 0; r < c.m.rows; ++r) {
    const float* row = c.m.row(r);
    float s = 0.0f;
    for (int i = 0; i < kDim; ++i) s += row[i] * q[i];
    out[r] = s;
  }
}

void BM_PlainDotLoop(benchmark::State& st) {
  const auto& c = catalog();
  std::vector<float> out(c.m.rows);
  for (auto _ : st) {
    plain_loop(c, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Search(benchmark::State& st) {
  const auto& c = catalog();
  for (auto _ : st) benchmark::DoNotOptimize(search(c.queries[0], c.m, c.ids, 4));
}

void BM_SearchMulti8(benchmark::State& st) {
  const auto& c = catalog();
  const char* combine = st.range(0) ? "mean" : "max";
  for (auto _ : st) benchmark::DoNotOptimize(search_multi(c.queries, c.m, c.ids, 4, combine));
}

void BM_IdentifyMulti8(benchmark::State& st) {
  const auto& c = catalog();
  const char* combine = st.range(0) ? "mean" : "max";
  for (auto _ : st)
    benchmark::DoNotOptimize(identify_multi(c.shots, c.m, c.ids, c.fps, c.cfg, 4, combine));
}

BENCHMARK(BM_PlainDotLoop)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchMulti8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdentifyMulti8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Interleaved runs, so every candidate sees the same machine conditions.
void report_ratios() {
  const auto& c = catalog();
  std::vector<float> out(c.m.rows);
  std::vector<std::function<void()>> runs = {
      [&] { plain_loop(c, out); },
      [&] { benchmark::DoNotOptimize(search(c.queries[0], c.m, c.ids, 4)); },
      [&] { benchmark::DoNotOptimize(search_multi(c.queries, c.m, c.ids, 4, "max")); },
      [&] { benchmark::DoNotOptimize(identify_multi(c.shots, c.m, c.ids, c.fps, c.cfg, 4, "max")); },
  };
  // Thread CPU time: other processes on the machine stretch wall time but
  // not the work each candidate does.
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<std::vector<double>> t(runs.size());
  for (int i = 0; i < 60; ++i) {
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const double t0 = cpu_ms();
      runs[k]();
      if (i >= 5) t[k].push_back(cpu_ms() - t0);
    }
  }
  auto med = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double plain = med(t[0]), one = med(t[1]), multi = med(t[2]), ident = med(t[3]);
  std::printf("thread CPU medians over %d x %d rows: plain loop %.3f ms, search %.3f ms, search_multi(8) %.3f ms, "
              "identify_multi(8) %.3f ms\n",
              kItems, kPerItem, plain, one, multi, ident);
  // The same two figures for the kernels of machines (or compilers) without
  // the widest instructions.
  std::vector<std::array<double, 2>> lower;
  for (int level = 0; level + 1 < detail::kernel_levels(); ++level) {
    detail::cap_kernel_level_for_testing(level);
    std::vector<double> p1, p8;
    for (int i = 0; i < 25; ++i) {
      double t0 = cpu_ms();
      runs[1]();
      double t1 = cpu_ms();
      runs[2]();
      if (i >= 3) {
        p1.push_back(t1 - t0);
        p8.push_back(cpu_ms() - t1);
      }
    }
    lower.push_back({med(p1), med(p8)});
  }
  detail::cap_kernel_level_for_testing(2);
  std::printf("search / plain loop %.3f (target <= 1.0); search_multi(8) / search %.3f (target <= 1.5); "
              "identify_multi(8) / search %.3f\n",
              one / plain, multi / one, ident / one);
  const char* names[] = {"portable", "AVX2"};
  for (std::size_t l = 0; l < lower.size(); ++l)
    std::printf("%s kernel: search %.3f ms (%.3f of plain loop), search_multi(8) %.3f ms (%.3f of search)\n",
                names[l], lower[l][0], lower[l][0] / plain, lower[l][1], lower[l][1] / lower[l][0]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_ratios();
  return 0;
}
