#include "core/match/scoring.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_map>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VELMO_HAVE_AVX2_PATH 1
#endif

namespace velmo::detail {

void check_inputs(const VectorMatrix& matrix, std::size_t n_ids,
                  const std::vector<const float*>& queries, const std::vector<std::size_t>& sizes) {
  if (matrix.rows < 0 || matrix.cols < 0 ||
      matrix.data.size() != static_cast<std::size_t>(matrix.rows) * matrix.cols)
    throw std::invalid_argument("vector matrix is " + std::to_string(matrix.rows) + " x " +
                                std::to_string(matrix.cols) + " but holds " +
                                std::to_string(matrix.data.size()) + " values");
  if (n_ids != static_cast<std::size_t>(matrix.rows))
    throw std::invalid_argument("vector matrix has " + std::to_string(matrix.rows) +
                                " rows but " + std::to_string(n_ids) + " item ids");
  for (std::size_t i = 0; i < queries.size(); ++i)
    if (sizes[i] != static_cast<std::size_t>(matrix.cols))
      throw std::invalid_argument("query vector has " + std::to_string(sizes[i]) +
                                  " values, stored vectors have " + std::to_string(matrix.cols));
}

namespace {

// Every (row, query) dot product is computed the same way whatever the block
// shape or instruction set: eight single-precision partial sums (lane k takes
// elements k, k+8, k+16, ...), each a multiply then an add, folded pairwise
// at the end (lane k + lane k+4, then k + k+2, then 0 + 1), then the elements
// past the last multiple of eight one by one. So a score does not depend on
// how many poses were scored with it, and the vectorised and portable paths
// give the same bits (this file is built without multiply-add contraction for
// that reason). The block shapes (R rows x G queries) only decide how many
// independent sums are in flight at once.
constexpr int kLanes = 8;

template <int R, int G>
inline void block_portable(const float* rows, int D, const float* const* q, float* out, int P) {
  float acc[R][G][kLanes] = {};
  int i = 0;
  for (; i + kLanes <= D; i += kLanes)
    for (int r = 0; r < R; ++r)
      for (int g = 0; g < G; ++g)
        for (int k = 0; k < kLanes; ++k) acc[r][g][k] += rows[r * D + i + k] * q[g][i + k];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) {
      float* a = acc[r][g];
      for (int w = kLanes / 2; w >= 1; w /= 2)
        for (int k = 0; k < w; ++k) a[k] += a[k + w];
      float s = a[0];
      for (int j = i; j < D; ++j) s += rows[r * D + j] * q[g][j];
      out[r * P + g] = s;
    }
}

#ifdef VELMO_HAVE_AVX2_PATH
// Folds one 8-lane accumulator exactly as block_portable does.
__attribute__((target("avx2"))) inline float fold8(__m256 a) {
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  return _mm_cvtss_f32(_mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1)));
}

template <int R, int G>
__attribute__((target("avx2"))) inline void block_avx2(const float* rows, int D,
                                                       const float* const* q, float* out, int P,
                                                       const float* ahead = nullptr) {
  __m256 acc[R][G];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) acc[r][g] = _mm256_setzero_ps();
  int i = 0;
  for (; i + kLanes <= D; i += kLanes) {
    if (ahead && (i & 15) == 0)  // one cache line per row every 16 floats
      for (int r = 0; r < R; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + r * D + i), _MM_HINT_T0);
    __m256 rv[R];
    for (int r = 0; r < R; ++r) rv[r] = _mm256_loadu_ps(rows + r * D + i);
    for (int g = 0; g < G; ++g) {
      const __m256 qv = _mm256_loadu_ps(q[g] + i);
      for (int r = 0; r < R; ++r) acc[r][g] = _mm256_add_ps(acc[r][g], _mm256_mul_ps(rv[r], qv));
    }
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) {
      float s = fold8(acc[r][g]);
      for (int j = i; j < D; ++j) s += rows[r * D + j] * q[g][j];
      out[r * P + g] = s;
    }
}

// Twice the width without changing a single sum: each 16-lane register holds
// the 8-lane accumulators of two rows against the same query (the query's
// eight elements broadcast to both halves), so every (row, query) pair still
// sees the same multiplies and adds in the same order. (GCC 12 flags the
// deliberately undefined upper halves inside the broadcast and extract
// intrinsics as uninitialised.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
template <int RP, int G>
__attribute__((target("avx512f,avx512dq"))) inline void block_avx512(const float* rows, int D,
                                                                     const float* const* q,
                                                                     float* out, int P,
                                                                     const float* ahead) {
  __m512 acc[RP][G];
  for (int r = 0; r < RP; ++r)
    for (int g = 0; g < G; ++g) acc[r][g] = _mm512_setzero_ps();
  int i = 0;
  for (; i + kLanes <= D; i += kLanes) {
    if ((i & 15) == 0)
      for (int r = 0; r < 2 * RP; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + r * D + i), _MM_HINT_T0);
    __m512 rv[RP];
    for (int r = 0; r < RP; ++r)
      rv[r] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(rows + 2 * r * D + i)),
                                 _mm256_loadu_ps(rows + (2 * r + 1) * D + i), 1);
    for (int g = 0; g < G; ++g) {
      const __m512 qv = _mm512_broadcast_f32x8(_mm256_loadu_ps(q[g] + i));
      for (int r = 0; r < RP; ++r) acc[r][g] = _mm512_add_ps(acc[r][g], _mm512_mul_ps(rv[r], qv));
    }
  }
  for (int r = 0; r < RP; ++r)
    for (int g = 0; g < G; ++g)
      for (int h = 0; h < 2; ++h) {
        const int row = 2 * r + h;
        const __m256 half =
            h == 0 ? _mm512_castps512_ps256(acc[r][g]) : _mm512_extractf32x8_ps(acc[r][g], 1);
        float s = fold8(half);
        for (int j = i; j < D; ++j) s += rows[row * D + j] * q[g][j];
        out[row * P + g] = s;
      }
}
#pragma GCC diagnostic pop

#endif

enum Level { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };
std::atomic<int> g_level_cap{kAvx512};

int detected_level() {
#ifdef VELMO_HAVE_AVX2_PATH
  static const int level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
                               ? kAvx512
                               : (__builtin_cpu_supports("avx2") ? kAvx2 : kPortable);
  return level;
#else
  return kPortable;
#endif
}

int kernel_level() {
  return std::min(detected_level(), g_level_cap.load(std::memory_order_relaxed));
}

// How far ahead, in rows, the vectorised kernels ask for the matrix to be
// fetched: with several poses each row takes long enough to score that the
// hardware prefetcher alone leaves the loads waiting on memory.
constexpr int kAhead = 16;

// Rows per block for G queries: enough independent sums to hide the add
// latency while the accumulators, rows and one query still fit in registers.
constexpr int rows_per_block(int G) { return G == 1 ? 8 : (G <= 2 ? 4 : (G <= 4 ? 2 : 1)); }

// Rows r0 .. r1 - 1 of the matrix; out is indexed by the matrix's row.
template <int G>
void rows_portable(const VectorMatrix& m, int r0, int r1, const float* const* q, float* out, int P) {
  constexpr int R = rows_per_block(G);
  const int D = m.cols;
  int r = r0;
  for (; r + R <= r1; r += R)
    block_portable<R, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P);
  for (; r < r1; ++r)
    block_portable<1, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P);
}

#ifdef VELMO_HAVE_AVX2_PATH
template <int G>
__attribute__((target("avx2"))) void rows_avx2(const VectorMatrix& m, int r0, int r1,
                                               const float* const* q, float* out, int P) {
  constexpr int R = rows_per_block(G);
  const int D = m.cols;
  int r = r0;
  for (; r + R <= r1; r += R)
    block_avx2<R, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P,
                     m.row(std::min(r + kAhead, r1 - R)));
  for (; r < r1; ++r)
    block_avx2<1, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P);
}
#endif

#ifdef VELMO_HAVE_AVX2_PATH
template <int G>
__attribute__((target("avx512f,avx512dq"))) void rows_avx512(const VectorMatrix& m, int r0,
                                                             int r1, const float* const* q,
                                                             float* out, int P) {
  constexpr int RP = G <= 4 ? 4 : 3;  // row pairs per block
  const int D = m.cols;
  int r = r0;
  for (; r + 2 * RP <= r1; r += 2 * RP)
    block_avx512<RP, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P,
                        m.row(std::min(r + kAhead, r1 - 2 * RP)));
  for (; r < r1; ++r)
    block_avx2<1, G>(m.row(r), D, q, out + static_cast<std::size_t>(r) * P, P);
}
#endif

template <int G>
void rows_any(const VectorMatrix& m, int r0, int r1, const float* const* q, float* out, int P) {
#ifdef VELMO_HAVE_AVX2_PATH
  const int level = kernel_level();
  if (level == kAvx512) return rows_avx512<G>(m, r0, r1, q, out, P);
  if (level == kAvx2) return rows_avx2<G>(m, r0, r1, q, out, P);
#endif
  rows_portable<G>(m, r0, r1, q, out, P);
}

// One row against any number of queries, eight at a time; for scans that
// keep more poses than one block holds.
template <bool Avx2>
void one_row_many_queries(const float* row, int D, const float* const* q, float* out, int P);

template <>
void one_row_many_queries<false>(const float* row, int D, const float* const* q, float* out,
                                 int P) {
  int g = 0;
  for (; g + 8 <= P; g += 8) block_portable<1, 8>(row, D, q + g, out + g, P);
  for (; g < P; ++g) block_portable<1, 1>(row, D, q + g, out + g, P);
}

#ifdef VELMO_HAVE_AVX2_PATH
template <>
__attribute__((target("avx2"))) void one_row_many_queries<true>(const float* row, int D,
                                                                const float* const* q, float* out,
                                                                int P) {
  int g = 0;
  for (; g + 8 <= P; g += 8) block_avx2<1, 8>(row, D, q + g, out + g, P);
  for (; g < P; ++g) block_avx2<1, 1>(row, D, q + g, out + g, P);
}
#endif

}  // namespace

int kernel_levels() { return detected_level() + 1; }
void cap_kernel_level_for_testing(int level) { g_level_cap = level; }

namespace {

void score_range(const VectorMatrix& m, int r0, int r1, const std::vector<const float*>& queries, float* out) {
  const int P = static_cast<int>(queries.size());
  const float* const* q = queries.data();
  switch (P) {
    case 0: return;
    case 1: return rows_any<1>(m, r0, r1, q, out, P);
    case 2: return rows_any<2>(m, r0, r1, q, out, P);
    case 3: return rows_any<3>(m, r0, r1, q, out, P);
    case 4: return rows_any<4>(m, r0, r1, q, out, P);
    case 5: return rows_any<5>(m, r0, r1, q, out, P);
    case 6: return rows_any<6>(m, r0, r1, q, out, P);
    case 7: return rows_any<7>(m, r0, r1, q, out, P);
    case 8: return rows_any<8>(m, r0, r1, q, out, P);
    default: break;
  }
  // More poses than one block: still a single pass, each row meeting every
  // query while it is in cache.
  [[maybe_unused]] const bool avx2 = kernel_level() >= kAvx2;
  for (int r = r0; r < r1; ++r) {
    float* o = out + static_cast<std::size_t>(r) * P;
#ifdef VELMO_HAVE_AVX2_PATH
    if (avx2) {
      one_row_many_queries<true>(m.row(r), m.cols, q, o, P);
      continue;
    }
#endif
    one_row_many_queries<false>(m.row(r), m.cols, q, o, P);
  }
}

}  // namespace

void score_rows(const VectorMatrix& m, const std::vector<const float*>& queries, float* out) {
  score_range(m, 0, m.rows, queries, out);
}

void score_rows_where(const VectorMatrix& m, const std::vector<const float*>& queries, const std::vector<char>& keep,
                      float* out) {
  // Runs of kept rows (an item's rows usually lie together) go through the
  // blocked kernels as they are.
  for (int r = 0; r < m.rows;) {
    if (!keep[static_cast<std::size_t>(r)]) {
      ++r;
      continue;
    }
    const int start = r;
    while (r < m.rows && keep[static_cast<std::size_t>(r)]) ++r;
    score_range(m, start, r, queries, out);
  }
}

ItemGroups group_items(const std::vector<ItemId>& item_ids, bool with_rows) {
  ItemGroups g;
  const int n = static_cast<int>(item_ids.size());
  g.row_item.resize(n);
  std::unordered_map<ItemId, int> dense;
  // Rows of one item usually come together, so only a change of item id
  // needs a lookup.
  int last = -1;
  for (int r = 0; r < n; ++r) {
    if (last < 0 || item_ids[r] != g.ids[last]) {
      auto [it, added] = dense.try_emplace(item_ids[r], static_cast<int>(g.ids.size()));
      if (added) g.ids.push_back(item_ids[r]);
      last = it->second;
    }
    g.row_item[r] = last;
  }
  if (!with_rows) return g;
  const int k = g.size();
  g.offsets.assign(k + 1, 0);
  for (int r = 0; r < n; ++r) ++g.offsets[g.row_item[r] + 1];
  for (int i = 0; i < k; ++i) {
    g.max_rows = std::max(g.max_rows, g.offsets[i + 1]);
    g.offsets[i + 1] += g.offsets[i];
  }
  g.rows.resize(n);
  std::vector<int> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (int r = 0; r < n; ++r) g.rows[fill[g.row_item[r]]++] = r;
  return g;
}

}  // namespace velmo::detail
