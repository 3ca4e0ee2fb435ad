#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>

#include "core/match/scoring.h"
#include "core/match/vector_index.h"
#include "match_fixtures.h"

using namespace velmo;
using velmo::test::basis;
using velmo::test::matrix_of;

namespace {

std::vector<ItemId> ids_of(const std::vector<Match>& ms) {
  std::vector<ItemId> out;
  for (const auto& m : ms) out.push_back(m.item_id);
  return out;
}

// The assignment exactly as described: sort every entry, walk, skip used.
std::vector<float> brute_greedy(const VectorMatrix& s) {
  const int P = s.rows, T = s.cols;
  std::vector<float> out(P, 0.0f);
  if (T == 0) return out;
  std::vector<std::tuple<float, int, int>> e;
  for (int p = 0; p < P; ++p)
    for (int c = 0; c < T; ++c) e.emplace_back(s.row(p)[c], p, c);
  std::stable_sort(e.begin(), e.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::vector<bool> pu(P), cu(T);
  int used = 0;
  for (auto [v, p, c] : e) {
    if (used == P || used == T) break;
    if (pu[p] || cu[c]) continue;
    pu[p] = cu[c] = true;
    out[p] = v;
    ++used;
  }
  for (int p = 0; p < P; ++p)
    if (!pu[p]) out[p] = *std::max_element(s.row(p), s.row(p) + T);
  return out;
}

TEST(VectorSearch, EmptyCatalogGivesNothingAndIsNotConfident) {
  VectorMatrix empty;
  EXPECT_TRUE(search(Vector(576, 0.1f), empty, {}).empty());
  EXPECT_TRUE(search_multi({Vector(576, 0.1f)}, empty, {}).empty());
  EXPECT_TRUE(search_multi({}, matrix_of({{1, 0}}), {1}).empty());
  ScanResult r = classify({}, 0.85);
  EXPECT_FALSE(r.is_confident());
  EXPECT_TRUE(r.candidates.empty());
}

TEST(VectorSearch, EqualBestScoresRankInOrderOfFirstRow) {
  // Item 3's first row scores low but registers first; its later row ties item 7.
  auto m = matrix_of({{0.1f, 0}, {0.9f, 0}, {0.9f, 0}, {0.5f, 0}});
  std::vector<ItemId> ids{3, 7, 3, 9};
  auto q = basis(0, 2);
  auto single = search(q, m, ids, 10);  // top_k beyond the item count: every item
  EXPECT_EQ(ids_of(single), (std::vector<ItemId>{3, 7, 9}));
  EXPECT_FLOAT_EQ(single[0].score, 0.9);
  EXPECT_EQ(search_multi({q}, m, ids, 10), single);
  EXPECT_EQ(ids_of(search(q, m, ids, 2)), (std::vector<ItemId>{3, 7}));
}

TEST(VectorSearch, BestPerItemRegistersOnlyScoresAboveMinusOne) {
  auto best = _best_per_item({-1.0f, 0.2f, 0.3f, 0.25f}, {5, 6, 5, 5});
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0].first, 6);  // item 5's first row does not register
  EXPECT_EQ(best[1].first, 5);
  EXPECT_FLOAT_EQ(best[1].second, 0.3);
}

TEST(VectorSearch, GreedyDistinctAssignsEachStoredVectorOnce) {
  struct Case {
    std::vector<std::vector<float>> s;
    std::vector<float> want;
  } cases[] = {
      // The globally best pair goes first; the other pose takes what is left.
      {{{0.9f, 0.8f, 0.1f}, {0.95f, 0.7f, 0.2f}}, {0.8f, 0.95f}},
      // Ties are walked pose by pose, column by column.
      {{{0.9f, 0.9f}, {0.9f, 0.1f}}, {0.9f, 0.1f}},
      // One stored vector, three poses: the leftovers fall back to their own best.
      {{{0.6f}, {0.8f}, {0.7f}}, {0.6f, 0.8f, 0.7f}},
  };
  for (const auto& c : cases) EXPECT_EQ(_greedy_distinct(matrix_of(c.s)), c.want);
  VectorMatrix no_columns;
  no_columns.rows = 2;
  EXPECT_EQ(_greedy_distinct(no_columns), (std::vector<float>{0.0f, 0.0f}));
}

TEST(VectorSearch, GreedyDistinctAgreesWithSortingEveryEntry) {
  // Few distinct values, so ties are everywhere.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dim(1, 9), val(0, 4);
  for (int trial = 0; trial < 500; ++trial) {
    VectorMatrix s;
    s.rows = dim(rng);
    s.cols = dim(rng);
    for (int i = 0; i < s.rows * s.cols; ++i) s.data.push_back(0.2f * val(rng));
    ASSERT_EQ(_greedy_distinct(s), brute_greedy(s)) << "trial " << trial;
  }
}

TEST(VectorSearch, MeanRewardsPosesMatchingDifferentImagesMaxTheBestPose) {
  // Query p is basis p, so a stored row's coordinates are its per-pose scores.
  // Item 1 (look-alike): both poses collapse onto one image.
  // Item 2 (genuine): each pose has an image of its own.
  // Item 3: one image only, three poses share it.
  auto m = matrix_of({{0.95f, 0.94f, 0.0f},
                      {0.3f, 0.3f, 0.0f},
                      {0.9f, 0.5f, 0.0f},
                      {0.5f, 0.88f, 0.0f},
                      {0.6f, 0.8f, 0.7f}});
  std::vector<ItemId> ids{1, 1, 2, 2, 3};
  std::vector<Vector> two{basis(0, 3), basis(1, 3)};
  auto mx = search_multi(two, m, ids, 5, "max");
  EXPECT_EQ(ids_of(mx), (std::vector<ItemId>{1, 2, 3}));
  EXPECT_FLOAT_EQ(mx[0].score, 0.95);
  EXPECT_EQ(search_multi(two, m, ids, 5, "median"), mx);  // unknown combine is "max"

  auto mean = search_multi(two, m, ids, 5, "mean");
  EXPECT_EQ(ids_of(mean), (std::vector<ItemId>{2, 3, 1}));
  EXPECT_NEAR(mean[0].score, (0.9 + 0.88) / 2, 1e-6);
  EXPECT_NEAR(mean[2].score, (0.95 + 0.3) / 2, 1e-6);  // second pose gets the second-best image

  std::vector<Vector> three{basis(0, 3), basis(1, 3), basis(2, 3)};
  auto mean3 = search_multi(three, m, ids, 5, "mean");
  ASSERT_EQ(mean3.back().item_id, 1);
  EXPECT_EQ(mean3[0].item_id, 3);
  EXPECT_NEAR(mean3[0].score, (0.6 + 0.8 + 0.7) / 3, 1e-6);
}

TEST(VectorSearch, RankingsAgreeWithPlainSinglePrecisionDotProducts) {
  std::mt19937 rng(42);
  const int D = 576, items = 300, per = 7;
  auto m = velmo::test::random_matrix(rng, items * per, D);
  std::vector<ItemId> ids;
  for (int r = 0; r < m.rows; ++r) ids.push_back(1000 + (r * 37 % items));  // interleaved rows
  std::vector<Vector> qs;
  for (int p = 0; p < 3; ++p) qs.push_back(velmo::test::random_unit(rng, D));

  // Reference: element-by-element float dot, first-appearance map, stable sort.
  std::vector<ItemId> order;
  std::map<ItemId, float> best;
  for (int r = 0; r < m.rows; ++r) {
    float s = velmo::test::plain_dot(m.row(r), qs[0].data(), D);
    if (!best.count(ids[r])) order.push_back(ids[r]);
    if (!best.count(ids[r]) || s > best[ids[r]]) best[ids[r]] = s;
  }
  std::stable_sort(order.begin(), order.end(), [&](ItemId a, ItemId b) { return best[a] > best[b]; });

  auto got = search(qs[0], m, ids, items);
  ASSERT_EQ(got.size(), order.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].item_id, order[i]) << "rank " << i;
    EXPECT_NEAR(got[i].score, best[order[i]], 1e-6);
  }
  EXPECT_EQ(search_multi({qs[0]}, m, ids, items), got);

  // Several poses: the same assignment over plainly computed score matrices.
  std::vector<std::pair<double, ItemId>> want;
  for (ItemId id : order) want.push_back({0.0, id});
  for (auto& [score, id] : want) {
    std::vector<int> rows;
    for (int r = 0; r < m.rows; ++r)
      if (ids[r] == id) rows.push_back(r);
    VectorMatrix s;
    s.rows = 3;
    s.cols = static_cast<int>(rows.size());
    for (int p = 0; p < 3; ++p)
      for (int r : rows) s.data.push_back(velmo::test::plain_dot(m.row(r), qs[p].data(), D));
    auto per_pose = brute_greedy(s);
    score = (double(per_pose[0]) + per_pose[1] + per_pose[2]) / 3;
  }
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto multi = search_multi(qs, m, ids, 10, "mean");
  ASSERT_EQ(multi.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(multi[i].item_id, want[i].second) << "rank " << i;
    EXPECT_NEAR(multi[i].score, want[i].first, 1e-6);
  }
}

TEST(VectorSearch, ScoreOfARowDoesNotDependOnPoseCountOrInstructionSet) {
  // Odd sizes reach the row and element tails of the blocked kernels.
  std::mt19937 rng(11);
  const int D = 581, N = 37;
  auto m = velmo::test::random_matrix(rng, N, D);
  std::vector<Vector> qs;
  for (int p = 0; p < 11; ++p) qs.push_back(velmo::test::random_unit(rng, D));
  auto scores = [&](int P) {
    std::vector<const float*> qp;
    for (int p = 0; p < P; ++p) qp.push_back(qs[p].data());
    std::vector<float> out(static_cast<std::size_t>(N) * P);
    detail::score_rows(m, qp, out.data());
    return out;
  };
  std::vector<float> alone(static_cast<std::size_t>(N) * 11);
  for (int p = 0; p < 11; ++p) {
    std::vector<float> one(N);
    detail::score_rows(m, {qs[p].data()}, one.data());
    for (int r = 0; r < N; ++r) {
      alone[r * 11 + p] = one[r];
      ASSERT_NEAR(one[r], velmo::test::plain_dot(m.row(r), qs[p].data(), D), 1e-6);
    }
  }
  for (int level = 0; level < detail::kernel_levels(); ++level) {
    detail::cap_kernel_level_for_testing(level);
    for (int P = 1; P <= 11; ++P) {
      auto got = scores(P);
      for (int r = 0; r < N; ++r)
        for (int p = 0; p < P; ++p)
          ASSERT_EQ(got[r * P + p], alone[r * 11 + p]) << "P " << P << " row " << r << " kernel "
                                                       << level;
    }
  }
  detail::cap_kernel_level_for_testing(2);
}

TEST(VectorSearch, MismatchedShapesAreProgrammingErrors) {
  auto m = matrix_of({{1, 0, 0}, {0, 1, 0}});
  EXPECT_THROW(search(Vector(2, 0.5f), m, {1, 2}), std::invalid_argument);
  EXPECT_THROW(search(basis(0, 3), m, {1}), std::invalid_argument);
  EXPECT_THROW(search_multi({basis(0, 3), Vector(4, 0.0f)}, m, {1, 2}), std::invalid_argument);
}

TEST(Classify, RoundsScoreAndThresholdToTwoDecimalsOfTheirExactValues) {
  struct Case {
    double score, threshold;
    bool confident;
  } cases[] = {
      {0.846, 0.85, true},   // shown as 85 %
      {0.844, 0.85, false},  // shown as 84 %
      {0.855, 0.86, false},  // stored just below 0.855: rounds to 0.85
      {0.125, 0.13, false},  // exact tie goes to the even 0.12
      {0.135, 0.14, true},   // stored just above 0.135: rounds to 0.14
      {0.84, 0.845, true},   // the threshold is rounded too (0.845 is stored below)
      {0.85, 0.85, true},
  };
  for (const auto& c : cases) {
    std::vector<Match> ms{{11, c.score}, {12, 0.1}};
    ScanResult r = classify(ms, c.threshold);
    EXPECT_EQ(r.is_confident(), c.confident) << c.score << " vs " << c.threshold;
    EXPECT_EQ(r.candidates, ms);
    if (c.confident) {
      EXPECT_EQ(*r.confident, ms[0]);
    }
    EXPECT_FALSE(r.size_mismatch);
    EXPECT_FALSE(r.note || r.measured || r.disambiguate);
  }
}

}  // namespace
