#pragma once
// Appearance search: brute-force cosine similarity of one or several query
// vectors against every stored vector, reduced to one score per item, and the
// confident-or-candidates decision shared by both matching paths.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/match/code_match.h"
#include "core/types.h"

namespace velmo {

struct Match {
  ItemId item_id = 0;
  // Cosine similarity on the appearance path; blended confidence on the
  // size-first path.
  double score = 0.0;
  bool operator==(const Match&) const = default;
};

// What the local features said about one of the best candidates.
struct CandidateCheck {
  ItemId item_id = 0;
  double score = 0.0;     // the appearance (and size) confidence it was ranked by before
  int inliers = 0;        // query points that one similarity transform puts on its best capture
  bool has_features = false;  // some stored capture of it has enough points to check
  // Largest local grey-level difference to that capture once aligned: a
  // printed detail, a mark or a hole that is not the same.
  std::optional<double> difference;
  double combined = 0.0;  // the score the candidates are ranked by after the check
  bool operator==(const CandidateCheck&) const = default;
};

struct ScanResult {
  std::optional<Match> confident;  // the top match when it passed the threshold
  std::vector<Match> candidates;   // every ranked match, best first
  std::optional<Dimensions> measured;
  bool size_mismatch = false;
  std::optional<std::string> note;
  std::optional<std::array<ItemId, 2>> disambiguate;
  // The check of the best candidates by local features, best first (empty
  // when it did not run), and why a top match that passed the threshold was
  // still not called confident: "margin" (the next item is too close),
  // "contradicted" (its features do not match the part's) or "size_conflict"
  // (the measured size picked another candidate than the features did;
  // size_conflict is then set too).
  std::vector<CandidateCheck> checks;
  bool size_conflict = false;
  std::optional<std::string> withheld;
  // Codes read on the part, each text once with its label for the screen.
  // A code that names one item decides: the item leads the candidates and
  // is the confident match, unless its stored size contradicts the measured
  // one; then it is not confident and withheld is "code_size". matched_by
  // says what made the result: "code" or "text" (a printed number) when a
  // code decided, "appearance" for a confident match by the picture, absent
  // otherwise; code_message is the deciding code's line ("▦ Matched by code
  // {text}" or "⚠ code and size disagree — verify").
  std::vector<CodeShown> codes;
  std::optional<std::string> matched_by;
  std::optional<std::string> code_message;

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
