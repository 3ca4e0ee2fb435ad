#pragma once
// Records shared by the recognition, storage and matching code.
#include <cstdint>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace velmo {

using ItemId = std::int64_t;

// Appearance vector: 576 L2-normalized floats (cosine = dot product).
using Vector = std::vector<float>;

// Footprint keys in their fixed order (the fields of Dimensions, the columns
// of a stored capture).
inline constexpr std::array<std::string_view, 5> DIM_KEYS = {"length_mm", "width_mm", "area_mm2", "aspect_ratio",
                                                              "perimeter_mm"};

// Measured footprint of a part in millimetres; length is the longer side.
struct Dimensions {
  double length_mm = 0;
  double width_mm = 0;
  double area_mm2 = 0;
  double aspect_ratio = 0;
  double perimeter_mm = 0;
  bool operator==(const Dimensions&) const = default;
};

// Row-major N x D single-precision matrix of stored vectors.
struct VectorMatrix {
  int rows = 0;
  int cols = 0;
  std::vector<float> data;
  const float* row(int i) const { return data.data() + static_cast<size_t>(i) * cols; }
  float* row(int i) { return data.data() + static_cast<size_t>(i) * cols; }
};

}  // namespace velmo
