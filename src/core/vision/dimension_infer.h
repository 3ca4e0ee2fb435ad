#pragma once
// An item's box dimensions recovered from the footprints of its enrolled poses.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo {

namespace dims {
inline constexpr const char* COMPLETE = "complete";
inline constexpr const char* PARTIAL = "partial";  // manual edits only; never inferred
inline constexpr const char* SINGLE_POSE = "single_pose";
inline constexpr const char* UNRESOLVED = "unresolved";
}  // namespace dims

// (length, width) in millimetres; the order of the two does not matter.
using Footprint = std::pair<double, double>;
using BoxDims = std::array<std::optional<double>, 3>;

struct InferredDims {
  std::optional<double> dim_a_mm;  // a >= b >= c; unknown slots absent
  std::optional<double> dim_b_mm;
  std::optional<double> dim_c_mm;
  std::string status = dims::UNRESOLVED;
  bool operator==(const InferredDims&) const = default;
};

InferredDims infer_dimensions(const std::vector<Footprint>& footprints, double tol = 0.05);

// True when the footprint is one face of the box; false for a box with any
// value absent.
bool footprint_matches_box(const Footprint& footprint, const BoxDims& box, double tol = 0.05);
bool footprint_matches_box(const Footprint& footprint, const InferredDims& box, double tol = 0.05);

// Building blocks, exposed for tests.
using Triple = std::array<double, 3>;
bool _rel_close(double a, double b, double tol);
std::vector<Footprint> _norm_pairs(const std::vector<Footprint>& footprints);
std::vector<Footprint> _distinct(const std::vector<Footprint>& pairs, double tol);
std::vector<double> _cluster(std::vector<double> values, double tol);
std::array<Footprint, 3> _faces(const Triple& t);
bool _fits(const std::vector<Footprint>& distinct, const Triple& t, double tol);
std::vector<Triple> _candidates(const std::vector<double>& clusters);

}  // namespace velmo
