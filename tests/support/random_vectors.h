#pragma once
// Random unit vectors for tests and benchmarks of the matching code.
#include <cmath>
#include <random>

#include "core/types.h"

namespace velmo::test {

inline Vector random_unit(std::mt19937& rng, int D) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  Vector v(D);
  double s = 0;
  for (auto& x : v) {
    x = n(rng);
    s += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

}  // namespace velmo::test
