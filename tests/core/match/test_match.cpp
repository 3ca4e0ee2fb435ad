/*
 * Checks how a measured footprint and the appearance cosine combine into a ranking of items. The
 * first cases call the building blocks directly; later ones go through identify and
 * identify_multi, which filter stored rows by size, score them and return one candidate per item.
 * Rows, ids and footprints are parallel lists, so index r means the same capture in all three.
 * Small catalogs use basis vectors as queries, which lets a cosine be read off the stored row. The
 * random catalogs compare identify_multi with identify, then with a reference that shares
 * _per_vector and _confidence, so an error in those two has to show in the hand-worked cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>

#include "core/match/match.h"
#include "core/match/vector_index.h"
#include "match_fixtures.h"

using namespace velmo;
using velmo::test::basis;
using velmo::test::matrix_of;

namespace {

using Fp = std::optional<Dimensions>;

// An explicit area stands for an outline that does not fill its box; otherwise it is l * w. A zero
// width gives aspect ratio 0 instead of dividing by zero.
Dimensions dims(double l, double w, std::optional<double> area = std::nullopt) {
  Dimensions d;
  d.length_mm = l;
  d.width_mm = w;
  d.area_mm2 = area.value_or(l * w);
  d.aspect_ratio = w > 0 ? l / w : 0;
  d.perimeter_mm = 2 * (l + w);
  return d;
}

// Keeps the ranking order, so comparing the result checks rank as well as membership.
std::vector<ItemId> ids_of(const MatchResult& r) {
  std::vector<ItemId> out;
  for (const auto& c : r.candidates) out.push_back(c.item_id);
  return out;
}

const CalibrationConfig cfg{};
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(SizeFirst, BuildingBlocks) {
  EXPECT_EQ(_rel(0, 0), 0.0);
  // The error is relative to the second argument, the stored value, so a zero there gives infinity
  // unless both are zero.
  EXPECT_EQ(_rel(3, 0), inf);
  EXPECT_DOUBLE_EQ(_rel(90, 100), 0.1);
  EXPECT_EQ(DIM_KEYS[0], "length_mm");
  EXPECT_EQ(DIM_KEYS[4], "perimeter_mm");

  // 100 x 40 (4000 mm²) against a capture measured at 110 x 44 (4840 mm²).
  Fp q = dims(100, 40, 4000), near = dims(110, 44, 4840);
  // Length and width are off by 1/11 (10/110 and 4/44) and area by 840/4840 = 0.174, all within
  // the default tolerances.
  EXPECT_TRUE(_passes_size(q, near, cfg));
  // Similarity is one minus the mean of the length and width errors; area does not enter it.
  EXPECT_NEAR(*_size_sim(q, near), 1 - 1.0 / 11, 1e-12);
  auto [conf, s] = _confidence(0.8, q, near, cfg);
  EXPECT_NEAR(conf, 0.7 * 0.8 + 0.3 * (1 - 1.0 / 11), 1e-12);
  EXPECT_EQ(s, _size_sim(q, near));

  // Area is off by 800/4800 = 0.167 here, less than the 0.174 accepted above, so it is the length
  // that rejects this one.
  EXPECT_FALSE(_passes_size(q, dims(120, 40), cfg));  // length off by 0.1667
  EXPECT_FALSE(_passes_size(q, dims(100, 40, 3000), cfg));  // area off by 0.333
  EXPECT_TRUE(_passes_size(q, std::nullopt, cfg));
  EXPECT_TRUE(_passes_size(std::nullopt, near, cfg));

  // A zero stored side cannot match a real one, and its similarity bottoms out.
  EXPECT_FALSE(_passes_size(q, dims(100, 0, 0), cfg));
  EXPECT_EQ(_size_sim(q, dims(100, 0, 0)), 0.0);
  // The errors are 70/30 and 30/10, whose mean of 2.67 would give -1.67 without the floor.
  EXPECT_EQ(_size_sim(q, dims(30, 10)), 0.0);  // floored, never negative

  // With one footprint missing there is no similarity to blend, so the cosine passes through
  // unscaled rather than being cut to 0.7 of itself.
  auto [c2, s2] = _confidence(0.8, std::nullopt, near, cfg);
  EXPECT_EQ(c2, 0.8);
  EXPECT_FALSE(s2);
}

// Query is basis(0): stored row r's first coordinate is its cosine.
struct Catalog {
  std::vector<std::vector<float>> rows;
  std::vector<ItemId> ids;
  std::vector<Fp> fps;
  // The three lists must grow together, because row r is looked up in each of them by position.
  void add(ItemId id, float cosine, Fp fp = std::nullopt) {
    rows.push_back({cosine, 0.0f, 0.0f});
    ids.push_back(id);
    fps.push_back(fp);
  }
  // Builds a new matrix from the rows so far; after a further add, call it again or the matrix is
  // shorter than ids and fps.
  VectorMatrix m() const { return matrix_of(rows); }
};

TEST(SizeFirst, FilterBlendAndAppearanceOnlyItems) {
  Catalog c;
  c.add(1, 0.70f, dims(100, 40, 4000));  // right size; its variants below look better
  c.add(1, 0.80f);
  c.add(2, 0.99f, dims(120, 40));        // looks best, wrong length
  c.add(3, 0.75f);                       // never measured: appearance only
  c.add(4, 0.60f, dims(50, 20));         // only measured capture is small...
  c.add(4, 0.98f);                       // ...so its variants are small too
  c.add(1, 0.78f);
  auto m = c.m();
  Fp q = dims(100, 40, 4000);

  auto r = identify(basis(0, 3), q, m, c.ids, c.fps, cfg, 5);
  EXPECT_FALSE(r.size_mismatch);
  // Item 1 scores 0.7 * 0.80 + 0.3 = 0.86 and item 3 keeps its plain 0.75. Items 2 and 4 have
  // higher cosines but are filtered out before ranking.
  ASSERT_EQ(ids_of(r), (std::vector<ItemId>{1, 3}));
  const Candidate& a = r.candidates[0];
  EXPECT_FLOAT_EQ(a.cosine, 0.80);  // a variant's cosine, judged by the item's footprint
  EXPECT_DOUBLE_EQ(*a.size_sim, 1.0);
  EXPECT_NEAR(a.confidence, 0.7 * a.cosine + 0.3, 1e-12);
  // The winning row has no footprint of its own; this one is borrowed from the item's first row.
  EXPECT_EQ(a.footprint, dims(100, 40, 4000));
  const Candidate& b = r.candidates[1];
  EXPECT_FALSE(b.size_sim || b.footprint);
  EXPECT_EQ(b.confidence, b.cosine);
  EXPECT_EQ(r.best()->item_id, 1);

  // Looks at the per-row stage behind identify: an unmeasured row takes its item's footprint, so
  // rows 4 and 5 fall together.
  auto pv = _per_vector(basis(0, 3), q, m, c.ids, c.fps, cfg);
  EXPECT_EQ(pv.survivors, (std::vector<bool>{true, true, false, true, false, false, true}));
  EXPECT_EQ(pv.effective[5], dims(50, 20));
  EXPECT_EQ(pv.effective[6], dims(100, 40, 4000));
  EXPECT_FALSE(pv.effective[3]);

  // Without a footprint nothing is filtered and confidence is the cosine.
  auto plain = identify(basis(0, 3), std::nullopt, m, c.ids, c.fps, cfg, 5);
  EXPECT_FALSE(plain.size_mismatch);
  EXPECT_EQ(ids_of(plain), (std::vector<ItemId>{2, 4, 1, 3}));
  for (const auto& cand : plain.candidates) {
    EXPECT_EQ(cand.confidence, cand.cosine);
    EXPECT_FALSE(cand.size_sim);
  }
  EXPECT_EQ(plain.candidates[1].footprint, dims(50, 20));  // the item's first measured capture
}

TEST(SizeFirst, NothingOfTheRightSizeFallsBackToEveryRowAndSaysSo) {
  Catalog c;
  c.add(1, 0.9f, dims(120, 40));
  c.add(2, 0.5f, dims(50, 20));
  c.add(2, 0.95f);
  auto r = identify(basis(0, 3), dims(100, 40), c.m(), c.ids, c.fps, cfg, 3);
  EXPECT_TRUE(r.size_mismatch);
  ASSERT_EQ(ids_of(r), (std::vector<ItemId>{1, 2}));
  // Item 1 is 20/120 too long and exact in width. Its confidence of about 0.905 beats item 2's 0.7
  // * 0.95 + 0 = 0.665, so size still orders the rows after a fallback.
  EXPECT_NEAR(*r.candidates[0].size_sim, 1 - 0.5 * (20.0 / 120), 1e-12);
  EXPECT_NEAR(*r.candidates[1].size_sim, 0.0, 1e-12);  // 1 - mean(1.0, 1.0)

  // An item never measured always survives, so no fallback is needed.
  c.add(3, 0.1f);
  auto r2 = identify(basis(0, 3), dims(100, 40), c.m(), c.ids, c.fps, cfg, 3);
  EXPECT_FALSE(r2.size_mismatch);
  // A cosine of 0.1 is enough: one surviving row cancels the fallback, and items 1 and 2 stay
  // filtered out.
  EXPECT_EQ(ids_of(r2), (std::vector<ItemId>{3}));
}

TEST(SizeFirst, ItemIsJudgedByItsMeasuredCaptureClosestInSize) {
  // Two faces of one part: 100 x 40 lying flat, 40 x 20 on its side.
  Catalog c;
  c.add(1, 0.6f, dims(100, 40));
  c.add(1, 0.9f);
  c.add(1, 0.7f, dims(40, 20));
  auto pv = _per_vector(basis(0, 3), dims(42, 20), c.m(), c.ids, c.fps, cfg);
  EXPECT_EQ(pv.survivors, (std::vector<bool>{true, true, true}));
  // Even row 0, measured at 100 x 40, is judged as 40 x 20, since 2/40 is a far smaller error than
  // 58/100. The choice is made per item, not per row.
  for (const auto& e : pv.effective) EXPECT_EQ(e, dims(40, 20));
  auto r = identify(basis(0, 3), dims(42, 20), c.m(), c.ids, c.fps, cfg);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_FLOAT_EQ(r.candidates[0].cosine, 0.9);
  EXPECT_EQ(r.candidates[0].footprint, dims(40, 20));
}

TEST(SizeFirst, EqualConfidencesKeepFirstRowOrder) {
  Catalog c;
  c.add(8, 0.5f);
  c.add(5, 0.9f, dims(100, 40));
  c.add(8, 0.9f, dims(100, 40));
  auto r = identify(basis(0, 3), dims(100, 40), c.m(), c.ids, c.fps, cfg);
  // Both items reach 0.7 * 0.9 + 0.3 = 0.93. Item 8 leads because its row 0 comes before item 5's
  // row, although its best score is in the last row.
  EXPECT_EQ(ids_of(r), (std::vector<ItemId>{8, 5}));
  EXPECT_EQ(r.candidates[0].confidence, r.candidates[1].confidence);
  std::vector<ShotQuery> one{{basis(0, 3), dims(100, 40)}};
  EXPECT_EQ(identify_multi(one, c.m(), c.ids, c.fps, cfg).candidates, r.candidates);
}

TEST(SizeFirst, EachShotFiltersBySizeOnItsOwn) {
  // Shot p is basis(p): a row's coordinates are its cosines for the two shots.
  VectorMatrix m = matrix_of({{0.9f, 0.2f}, {0.3f, 0.8f}, {0.5f, 0.5f}});
  std::vector<ItemId> ids{1, 2, 3};
  std::vector<Fp> fps{dims(100, 40), dims(60, 30), dims(200, 100)};

  // The first pose fits item 1 only, the second fits no item and falls back.
  std::vector<ShotQuery> shots{{basis(0, 2), dims(100, 40)}, {basis(1, 2), dims(10, 5)}};
  auto r = identify_multi(shots, m, ids, fps, cfg, 3, "max");
  // One shot found its size, so the result as a whole is no mismatch; line by line, the flag needs
  // all shots to fall back.
  EXPECT_FALSE(r.size_mismatch);
  ASSERT_EQ(ids_of(r), (std::vector<ItemId>{1, 2, 3}));
  EXPECT_NEAR(r.candidates[0].confidence, 0.7 * 0.9 + 0.3, 1e-6);
  EXPECT_EQ(r.candidates[0].footprint, dims(100, 40));
  // Item 2 only scores through the fallen-back pose, whose size is far off.
  EXPECT_NEAR(r.candidates[1].cosine, 0.8, 1e-6);
  // 10 x 5 against 60 x 30 is off by 50/60 and 25/30, so item 2 gets 0.7 * 0.8 + 0.3 / 6 = 0.61,
  // ahead of item 3's 0.365.
  EXPECT_NEAR(*r.candidates[1].size_sim, 1 - 5.0 / 6, 1e-12);

  shots[0].second = dims(10, 5);
  EXPECT_TRUE(identify_multi(shots, m, ids, fps, cfg).size_mismatch);

  // Poses that fit nothing stored for an item leave it out altogether.
  std::vector<ShotQuery> fits_1_and_3{{basis(0, 2), dims(100, 40)}, {basis(1, 2), dims(200, 100)}};
  auto r3 = identify_multi(fits_1_and_3, m, ids, fps, cfg, 3, "mean");
  EXPECT_FALSE(r3.size_mismatch);
  EXPECT_EQ(ids_of(r3), (std::vector<ItemId>{1, 3}));
}

TEST(SizeFirst, MultiPoseAssignsDistinctCapturesAndCombines) {
  // Item 1: both poses best match one capture. Item 2: one capture per pose.
  VectorMatrix m = matrix_of({{0.95f, 0.94f}, {0.3f, 0.3f}, {0.9f, 0.5f}, {0.5f, 0.88f}});
  std::vector<ItemId> ids{1, 1, 2, 2};
  std::vector<Fp> fps(4, std::nullopt);
  std::vector<ShotQuery> shots{{basis(0, 2), std::nullopt}, {basis(1, 2), std::nullopt}};
  auto mx = identify_multi(shots, m, ids, fps, cfg, 3, "max");
  EXPECT_EQ(ids_of(mx), (std::vector<ItemId>{1, 2}));
  EXPECT_NEAR(mx.candidates[0].confidence, 0.95, 1e-6);
  auto mean = identify_multi(shots, m, ids, fps, cfg, 3, "mean");
  // The mean turns the order round: item 1's second pose may not reuse the 0.95 capture and drops
  // to 0.3, giving 0.625 against item 2's 0.89.
  EXPECT_EQ(ids_of(mean), (std::vector<ItemId>{2, 1}));
  EXPECT_NEAR(mean.candidates[0].confidence, (0.9 + 0.88) / 2, 1e-6);
  EXPECT_NEAR(mean.candidates[1].confidence, (0.95 + 0.3) / 2, 1e-6);
  EXPECT_NEAR(mean.candidates[0].cosine, 0.9, 1e-6);  // from the best assigned cell
}

TEST(SizeFirst, AssignDistinctSkipsFilteredCellsAndListsLeftoversLast) {
  const double n = -inf;
  struct Case {
    int poses, cols;
    // Scores lie pose by pose, cols values each; minus infinity marks a cell the size filter
    // removed. The wanted pairs are (pose, column) in the order they are assigned.
    std::vector<double> m;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {2, 3, {0.5, 0.9, 0.1, 0.6, 0.95, 0.2}, {{1, 1}, {0, 0}}},
      // Three poses, one column: the best pose takes it, the others reuse it.
      {3, 1, {0.6, 0.8, 0.7}, {{1, 0}, {0, 0}, {2, 0}}},
      // Pose 1 is filtered out everywhere and stays out of the map.
      {3, 2, {0.9, 0.8, n, n, 0.95, n}, {{2, 0}, {0, 1}}},
      // Pose 0's only finite column is taken: it reuses it as a leftover.
      {3, 2, {0.9, n, n, n, 0.95, n}, {{2, 0}, {0, 0}}},
      {2, 2, {n, 0.7, n, 0.9}, {{1, 1}, {0, 1}}},
      {2, 0, {}, {}},
  };
  // In the first case 0.95 takes pose 1 and column 1, which rules out 0.9 and 0.6 and leaves pose
  // 0 with 0.5 in column 0.
  for (const auto& c : cases) EXPECT_EQ(_assign_distinct(c.m, c.poses, c.cols), c.want);
}

TEST(SizeFirst, OneShotRanksLikeIdentifyOnRandomCatalog) {
  std::mt19937 rng(3);
  const int D = 64, N = 600;
  auto m = velmo::test::random_matrix(rng, N, D);
  std::vector<ItemId> ids;
  std::vector<Fp> fps;
  std::uniform_real_distribution<double> len(20, 120);
  for (int r = 0; r < N; ++r) {
    // Integer division gives 100 items of six adjacent rows, and with every third row measured
    // each item has two footprints.
    ids.push_back(r / 6);
    fps.push_back(r % 3 == 0 ? Fp(dims(len(rng), 20)) : std::nullopt);
  }
  auto q = velmo::test::random_unit(rng, D);
  for (Fp qf : {Fp(dims(70, 20)), Fp()}) {
    auto a = identify(q, qf, m, ids, fps, cfg, 20);
    auto b = identify_multi({{q, qf}}, m, ids, fps, cfg, 20, "mean");
    // Exact equality is intended: the mean over one pose divides by 1 and must not alter the
    // confidence.
    EXPECT_EQ(a.candidates, b.candidates);
    EXPECT_EQ(a.size_mismatch, b.size_mismatch);
    EXPECT_EQ(a.candidates.size(), 20u);
  }
}

// identify_multi spelled out from the building blocks, with the assignment
// done by sorting every finite cell.
MatchResult reference_identify_multi(const std::vector<ShotQuery>& shots, const VectorMatrix& m,
                                     const std::vector<ItemId>& ids, const std::vector<Fp>& fps,
                                     int top_k, bool mean) {
  const int P = static_cast<int>(shots.size());
  std::vector<PerVectorResult> pv;
  // Starts true and is cleared by the first shot that finds a row of its size.
  bool all_fell_back = true;
  for (const auto& s : shots) {
    pv.push_back(_per_vector(s.first, s.second, m, ids, fps, cfg));
    all_fell_back = all_fell_back && pv.back().size_mismatch;
  }
  // Items are listed by first appearance, which the stable sort at the end relies on to break
  // ties.
  std::vector<ItemId> items;
  for (ItemId id : ids)
    if (std::find(items.begin(), items.end(), id) == items.end()) items.push_back(id);
  std::vector<Candidate> out;
  for (ItemId id : items) {
    std::vector<int> rows;
    for (int r = 0; r < m.rows; ++r)
      if (ids[r] == id) rows.push_back(r);
    const int T = static_cast<int>(rows.size());
    // Cells left at minus infinity are the filtered ones; the finite checks below keep them out of
    // the assignment.
    std::vector<double> conf(P * T, -inf);
    std::vector<Candidate> cell(P * T);
    for (int p = 0; p < P; ++p)
      for (int j = 0; j < T; ++j) {
        const int r = rows[j];
        if (!pv[p].survivors[r]) continue;
        auto [c, sim] = _confidence(pv[p].scores[r], shots[p].second, pv[p].effective[r], cfg);
        conf[p * T + j] = c;
        cell[p * T + j] = {id, pv[p].scores[r], c, sim, pv[p].effective[r]};
      }
    std::vector<std::tuple<double, int, int>> entries;
    for (int p = 0; p < P; ++p)
      for (int j = 0; j < T; ++j)
        if (std::isfinite(conf[p * T + j])) entries.emplace_back(conf[p * T + j], p, j);
    // Entries were added pose by pose, column by column, and a stable sort keeps that order among
    // equal scores.
    std::stable_sort(entries.begin(), entries.end(),
                     [](auto& a, auto& b) { return std::get<0>(a) > std::get<0>(b); });
    std::vector<bool> pu(P), cu(T);
    std::vector<std::pair<int, int>> map;
    for (auto [v, p, j] : entries) {
      // Once min(P, T) pairs exist, either the poses or the columns are used up and no distinct
      // pair remains.
      if (static_cast<int>(map.size()) == std::min(P, T)) break;
      if (pu[p] || cu[j]) continue;
      pu[p] = cu[j] = true;
      map.emplace_back(p, j);
    }
    // Poses without a column of their own reuse their best finite one, the lowest column on a tie.
    // A pose with no finite cell adds nothing to the map.
    for (int p = 0; p < P; ++p) {
      if (pu[p]) continue;
      int bj = -1;
      for (int j = 0; j < T; ++j)
        if (std::isfinite(conf[p * T + j]) && (bj < 0 || conf[p * T + j] > conf[p * T + bj])) bj = j;
      if (bj >= 0) map.emplace_back(p, bj);
    }
    // Checks the pairs and their order for this item. EXPECT is needed because a gtest ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(map, _assign_distinct(conf, P, T));
    if (map.empty()) continue;
    double sum = 0, best = -inf;
    Candidate c;
    for (auto [p, j] : map) {
      sum += conf[p * T + j];
      // The strict comparison keeps the earliest pair on a tie, which decides whose cosine,
      // similarity and footprint the candidate carries.
      if (conf[p * T + j] > best) {
        best = conf[p * T + j];
        c = cell[p * T + j];
      }
    }
    // The mean divides by the assigned poses, not by P, so a pose filtered out for this item does
    // not pull it down.
    c.confidence = mean ? sum / map.size() : best;
    out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](auto& a, auto& b) { return a.confidence > b.confidence; });
  if (static_cast<int>(out.size()) > top_k) out.resize(top_k);
  return {out, all_fell_back};
}

TEST(SizeFirst, MultiPoseMatchesTheAssignmentSpelledOut) {
  // Coarse values everywhere, so equal scores and equal sizes are common.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(-2, 2), rows_of(1, 6), size(0, 4), coin(0, 3);
  const std::vector<Dimensions> sizes{dims(100, 40), dims(110, 44), dims(60, 30), dims(61, 30),
                                      dims(200, 100)};
  auto vec = [&] {
    Vector v(4);
    // Multiples of 0.25 make each dot product an exact multiple of 1/16, so ties are true ties,
    // free of rounding.
    for (auto& x : v) x = 0.25f * coord(rng);
    return v;
  };
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<std::vector<float>> rows;
    std::vector<ItemId> ids;
    std::vector<Fp> fps;
    for (int item = 0; item < 12; ++item) {
      const int n = rows_of(rng);
      for (int j = 0; j < n; ++j) {
        rows.push_back(vec());
        // Items 4 and 9 share ids 100 to 102, so the rows of one id can lie apart in the matrix.
        ids.push_back(item % 5 == 4 ? 100 + (trial + j) % 3 : item);  // some ids interleave
        fps.push_back(coin(rng) == 0 ? Fp(sizes[size(rng)]) : std::nullopt);
      }
    }
    auto m = matrix_of(rows);
    std::vector<ShotQuery> shots;
    const int P = 1 + trial % 4;
    for (int p = 0; p < P; ++p) {
      const int c = coin(rng);
      // 10 x 5 is far from all the stored sizes, so items never measured are the ones to survive
      // it. The braces evaluate left to right, which keeps the random sequence fixed.
      shots.push_back({vec(), c == 0 ? Fp() : (c == 1 ? Fp(dims(10, 5)) : Fp(sizes[size(rng)]))});
    }
    for (bool mean : {false, true}) {
      auto got = identify_multi(shots, m, ids, fps, cfg, 6, mean ? "mean" : "max");
      auto want = reference_identify_multi(shots, m, ids, fps, 6, mean);
      ASSERT_EQ(got.size_mismatch, want.size_mismatch) << "trial " << trial;
      // Compares whole candidates exactly, so a tie broken differently shows up even where the
      // confidences agree.
      ASSERT_EQ(got.candidates, want.candidates) << "trial " << trial << " mean " << mean;
    }
  }
}

TEST(SizeFirst, EmptyCatalogAndBadShapes) {
  VectorMatrix empty;
  // With no rows stored, a query of any length gives an empty result instead of a shape error.
  EXPECT_TRUE(identify(Vector(576), dims(1, 1), empty, {}, {}, cfg).candidates.empty());
  EXPECT_FALSE(identify_multi({{Vector(576), dims(1, 1)}}, empty, {}, {}, cfg).best());
  auto m = matrix_of({{1, 0}});
  // One row and one id but no footprint entry: an unmeasured row still needs its empty slot.
  EXPECT_THROW(identify(basis(0, 2), std::nullopt, m, {1}, {}, cfg), std::invalid_argument);
  EXPECT_THROW(identify(Vector(3), std::nullopt, m, {1}, {Fp()}, cfg), std::invalid_argument);
}

}  // namespace
