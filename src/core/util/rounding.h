#pragma once
// Rounding as the program uses it everywhere: exact halves go to the even
// neighbour, and decimal rounding works on the exact binary value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmo {

inline long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

// Rounds v to `digits` decimals the way the exact binary value dictates: a
// stored 0.855 is really 0.85499999..., so it rounds to 0.85; a true tie such
// as 0.125 goes to the even neighbour 0.12.
inline double round_decimal(double v, int digits) {
  // printf's %.*f rounds the exact binary value, ties to even (glibc and the
  // MSVC runtime since 2019 both do this correctly).
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return std::strtod(buf, nullptr);
}

}  // namespace velmo
