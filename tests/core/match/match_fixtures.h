#pragma once
// Small builders for stored-vector fixtures.
#include <cmath>
#include <random>
#include <vector>

#include "core/types.h"
#include "support/random_vectors.h"

namespace velmo::test {

inline VectorMatrix matrix_of(const std::vector<std::vector<float>>& rows) {
  VectorMatrix m;
  m.rows = static_cast<int>(rows.size());
  m.cols = rows.empty() ? 0 : static_cast<int>(rows.front().size());
  for (const auto& r : rows) m.data.insert(m.data.end(), r.begin(), r.end());
  return m;
}

// Unit basis vector: dotting stored row r with basis(p, D) reads r[p], so a
// fixture can spell out the score of every (pose, row) pair directly.
inline Vector basis(int p, int D) {
  Vector v(D, 0.0f);
  v[p] = 1.0f;
  return v;
}

inline VectorMatrix random_matrix(std::mt19937& rng, int N, int D) {
  VectorMatrix m;
  m.rows = N;
  m.cols = D;
  for (int i = 0; i < N; ++i) {
    auto v = random_unit(rng, D);
    m.data.insert(m.data.end(), v.begin(), v.end());
  }
  return m;
}

// The plainest single-precision dot product, element after element.
inline float plain_dot(const float* a, const float* b, int D) {
  float s = 0.0f;
  for (int i = 0; i < D; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace velmo::test
