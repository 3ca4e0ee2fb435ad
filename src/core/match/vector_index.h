#pragma once
// Appearance search: brute-force cosine similarity of one or several query
// vectors against every stored vector, reduced to one score per item, and the
// confident-or-candidates decision shared by both matching paths.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"

namespace velmo {

struct Match {
  ItemId item_id = 0;
  // Cosine similarity on the appearance path; blended confidence on the
  // size-first path.
  double score = 0.0;
  bool operator==(const Match&) const = default;
};

struct ScanResult {
  std::optional<Match> confident;  // the top match when it passed the threshold
  std::vector<Match> candidates;   // every ranked match, best first
  std::optional<Dimensions> measured;
  bool size_mismatch = false;
  std::optional<std::string> note;
  std::optional<std::array<ItemId, 2>> disambiguate;

  bool is_confident() const { return confident.has_value(); }
};

// Best stored score of each item, best first; equal scores keep the order of
// the items' first rows. At most top_k long; empty for an empty catalog.
std::vector<Match> search(const Vector& query, const VectorMatrix& matrix,
                          const std::vector<ItemId>& item_ids, int top_k = 3);

// Several poses of one physical part. Within each item the poses are assigned
// to distinct stored vectors (see _greedy_distinct) and their scores combined
// by "mean" or "max" (any other value behaves as "max").
std::vector<Match> search_multi(const std::vector<Vector>& queries, const VectorMatrix& matrix,
                                const std::vector<ItemId>& item_ids, int top_k = 3,
                                const std::string& combine = "max");

// Item id -> best score, in the order in which items first register a score
// above -1.0.
std::vector<std::pair<ItemId, double>> _best_per_item(const std::vector<float>& scores,
                                                      const std::vector<ItemId>& item_ids);

// One item's P x T score matrix (poses x its stored vectors) -> one score per
// pose: greedy one-to-one assignment, best pair first; poses left over when
// the item has fewer vectors than poses take their own row's maximum.
std::vector<float> _greedy_distinct(const VectorMatrix& scores);

// Confident when the first match's score, rounded to two decimals, reaches
// the threshold rounded the same way.
ScanResult classify(const std::vector<Match>& matches, double threshold);

}  // namespace velmo
