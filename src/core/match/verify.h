#pragma once
// Geometric verification of the best candidates: the query crop's local
// features are matched against each candidate's stored captures and one
// similarity transform (rotation, scale, shift) is fitted with RANSAC; the
// points it explains are evidence the embedding cannot give, for parts that
// look alike at the network's resolution but differ in a printed detail.
// The evidence re-ranks the candidates and decides, with the margin to the
// next item, whether the best one may be called confident.
#include <optional>
#include <string>
#include <vector>

#include "core/match/match.h"
#include "core/match/vector_index.h"
#include "core/vision/local_features.h"

namespace velmo {

struct VerifyConfig {
  int candidates = 3;  // best items checked
  // Fewer points than this and a crop has nothing to check: a plain part,
  // identified by appearance and size alone.
  int min_features = 30;
  int min_inliers = 12;   // a capture with this many inliers matches the part
  int full_inliers = 120;  // inliers at which the evidence counts in full
  double weight = 0.3;    // share of the combined score that comes from the check
  // Largest local difference (grey levels) of the same face seen again, and
  // of a face that differs in a detail: the evidence falls from full to
  // nothing between them, and from other_difference on it contradicts.
  double same_difference = 25.0;
  double other_difference = 80.0;
  // Two candidates whose cosines are this close look the same to the
  // network: when their stored sizes fit the measured footprint apart by
  // more than size_gap (in size similarity), the footprint decides.
  double appearance_tie = 0.03;
  double size_gap = 0.04;
};

struct PairCheck {
  int inliers = 0;
  // Largest local grey-level difference once the stored crop is laid over
  // the query's by the transform; absent without a transform or a crop.
  std::optional<double> difference;
};

// The best similarity transform between two feature sets (mutual nearest
// neighbours that pass the ratio test, RANSAC at 4 px): its inliers and how
// much the two crops still differ under it.
PairCheck check_pair(const LocalFeatures &query, const LocalFeatures &stored);

struct CandidateFeatures {
  Candidate candidate;
  std::vector<const LocalFeatures *> captures;  // the item's stored captures
};

struct Verification {
  std::vector<CandidateCheck> checks;  // every candidate given, re-ranked, best first
  bool applied = false;                // the query and some checked candidate had points to compare
  bool contradicted = false;           // the best candidate has points, yet none of them fits the part's
  bool size_decided = false;           // the best and the next look alike; the footprint
                                       // put the best first
  bool size_conflict = false;          // ... while the features favoured the other one
};

// Re-ranks the candidates (best first, as identify gives them). Only the
// first cfg.candidates are checked; the rest follow them in their order.
//
// Plain parts: the evidence enters the combined score only when a query and
// at least one checked candidate both have min_features points and one
// similarity transform aligns them with min_inliers. Then combined =
// (1 - weight) * score + weight * evidence for every candidate, the evidence
// being min(inliers, full_inliers) / full_inliers times how little differs
// once aligned; otherwise combined = score, so a part with nothing printed
// on it (or a repetitive surface that aligns with nothing), among candidates
// with nothing printed either, ranks and is judged exactly as by appearance
// and size alone.
// With several queries (the poses of one part) a candidate's inliers are the
// most any pose has with any of its captures.
Verification verify_candidates(const std::vector<const LocalFeatures *> &queries,
                               const std::vector<CandidateFeatures> &candidates, const VerifyConfig &cfg = {});

// The open-set rule on a verified ranking: the best candidate is confident
// when its score passes the threshold, it leads the next item's combined
// score by `margin` (or the footprint set the two apart), and the
// verification neither contradicts it nor disagrees with the size. Fills
// result.confident, result.withheld, result.size_conflict and result.checks
// from `v`; result.candidates must already follow v.checks.
void judge(ScanResult &result, const Verification &v, double threshold, double margin);

}  // namespace velmo
