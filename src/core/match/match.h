#pragma once
// Size-first matching: stored captures whose footprint disagrees with the
// query's are set aside before appearance is compared, and the surviving
// cosine is blended with how closely the sizes agree.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"
#include "core/util/settings.h"

namespace velmo {

struct Candidate {
  ItemId item_id = 0;
  double cosine = 0.0;
  double confidence = 0.0;
  std::optional<double> size_sim;        // absent when size was not comparable
  std::optional<Dimensions> footprint;   // stored footprint size_sim was computed against
  bool operator==(const Candidate&) const = default;
};

struct MatchResult {
  std::vector<Candidate> candidates;  // best first
  bool size_mismatch = false;         // the size pre-filter had to be abandoned

  std::optional<Candidate> best() const {
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
  }
};

// One pose of the part being identified: its vector and measured footprint.
using ShotQuery = std::pair<Vector, std::optional<Dimensions>>;

MatchResult identify(const Vector& query, const std::optional<Dimensions>& query_footprint,
                     const VectorMatrix& matrix, const std::vector<ItemId>& item_ids,
                     const std::vector<std::optional<Dimensions>>& footprints,
                     const CalibrationConfig& config, int top_k = 3);

// Several poses of one part; each pose has its own size pre-filter, and the
// result's size_mismatch is set only when every pose had to fall back.
MatchResult identify_multi(const std::vector<ShotQuery>& shots, const VectorMatrix& matrix,
                           const std::vector<ItemId>& item_ids,
                           const std::vector<std::optional<Dimensions>>& footprints,
                           const CalibrationConfig& config, int top_k = 3,
                           const std::string& combine = "max");

// Building blocks, exposed for tests and for the box-dimension code.

// Relative difference of a against the reference b (infinite when b is 0 and a is not).
double _rel(double a, double b);
bool _passes_size(const std::optional<Dimensions>& query, const std::optional<Dimensions>& stored,
                  const CalibrationConfig& config);
std::optional<double> _size_sim(const std::optional<Dimensions>& query,
                                const std::optional<Dimensions>& stored);
// (confidence, size similarity); the confidence is the cosine alone when size
// is not comparable.
std::pair<double, std::optional<double>> _confidence(double cosine,
                                                     const std::optional<Dimensions>& query,
                                                     const std::optional<Dimensions>& stored,
                                                     const CalibrationConfig& config);

struct PerVectorResult {
  std::vector<float> scores;                       // cosine of every stored row
  std::vector<std::optional<Dimensions>> effective;  // footprint each row is judged by
  std::vector<bool> survivors;                     // rows that passed the size filter
  bool size_mismatch = false;                      // nothing passed, so everything did
};

PerVectorResult _per_vector(const Vector& query, const std::optional<Dimensions>& query_footprint,
                            const VectorMatrix& matrix, const std::vector<ItemId>& item_ids,
                            const std::vector<std::optional<Dimensions>>& footprints,
                            const CalibrationConfig& config);

// Greedy one-to-one assignment of poses (rows of the row-major poses x cols
// matrix) to stored vectors (columns); non-finite cells are filtered out.
// Returns (pose, column) pairs: greedy picks in the order made, then leftover
// poses (which may reuse a column) in pose order.
std::vector<std::pair<int, int>> _assign_distinct(const std::vector<double>& confidences,
                                                  int poses, int cols);

}  // namespace velmo
