// Local features of crops and the check of the best candidates with them:
// a printed face seen again is told from one that differs in a patch, plain
// parts rank as by appearance alone, and the open-set rule withholds a
// match that is too close to the next item, contradicted, or at odds with
// the measured size.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/match/verify.h"
#include "core/vision/local_features.h"

using namespace velmo;

namespace {

// A 224 x 224 crop in the model's letterbox: a printed 150 x 90 face on
// neutral grey, turned by `angle`. `mark` adds a dark square in one corner
// of the print.
cv::Mat printed_crop(double angle, bool mark = false, int seed = 3) {
  cv::Mat face(90, 150, CV_8UC3, cv::Scalar(200, 190, 170));
  cv::RNG rng(seed);
  for (int k = 0; k < 30; ++k)
    cv::circle(face, {rng.uniform(0, 150), rng.uniform(0, 90)}, rng.uniform(3, 12),
               cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)), cv::FILLED, cv::LINE_AA);
  cv::putText(face, "VX-4821", {12, 60}, cv::FONT_HERSHEY_DUPLEX, 0.9, {20, 20, 20}, 2, cv::LINE_AA);
  if (mark) cv::rectangle(face, cv::Rect(118, 8, 20, 20), {10, 10, 10}, cv::FILLED);
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar(128, 128, 128));
  face.copyTo(crop(cv::Rect(37, 67, 150, 90)));
  cv::Mat turned;
  cv::warpAffine(crop, turned, cv::getRotationMatrix2D({111.5f, 111.5f}, angle, 1.0), crop.size(), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(128, 128, 128));
  return turned;
}

cv::Mat plain_crop(double angle) {
  cv::Mat crop(224, 224, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::RotatedRect r({112.f, 112.f}, {150.f, 60.f}, static_cast<float>(angle));
  cv::Point2f p[4];
  r.points(p);
  std::vector<cv::Point> poly(p, p + 4);
  cv::fillConvexPoly(crop, poly, cv::Scalar(60, 60, 65), cv::LINE_AA);
  return crop;
}

Candidate cand(ItemId id, double cosine, std::optional<double> size_sim = std::nullopt) {
  Candidate c;
  c.item_id = id;
  c.cosine = cosine;
  c.confidence = size_sim ? 0.7 * cosine + 0.3 * *size_sim : cosine;
  c.size_sim = size_sim;
  return c;
}

TEST(LocalFeatures, StoredFormRoundTripsAndBadInputGivesNoPoints) {
  const LocalFeatures f = compute_local_features(printed_crop(0));
  ASSERT_GE(f.size(), 30);
  const LocalFeatures back = features_from_blob(features_to_blob(f));
  EXPECT_EQ(back.points, f.points);
  EXPECT_EQ(cv::norm(back.descriptors, f.descriptors, cv::NORM_L1), 0.0);
  ASSERT_EQ(back.grey.size(), f.grey.size());
  EXPECT_LT(cv::norm(back.grey, f.grey, cv::NORM_INF), 24.0);  // JPEG at 95

  // Nothing to find is not an error: the part is identified by appearance.
  for (const cv::Mat &m : {cv::Mat(), cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(128)),
                           cv::Mat(224, 224, CV_8UC3, cv::Scalar::all(255)), cv::Mat(20, 20, CV_8UC3, cv::Scalar(9))}) {
    const LocalFeatures none = compute_local_features(m);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(features_from_blob(features_to_blob(none)).empty());
  }
  auto blob = features_to_blob(f);
  for (auto bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(blob.begin(), blob.begin() + 40),
                   std::vector<std::uint8_t>{'X', 'L', 'F', '1', 0, 0, 0, 0}})
    EXPECT_THROW(features_from_blob(bad), std::runtime_error);
}

TEST(CheckPair, SameFaceTurnedFitsAndADifferentPatchShows) {
  const LocalFeatures stored = compute_local_features(printed_crop(0));
  const LocalFeatures marked = compute_local_features(printed_crop(0, true));
  const LocalFeatures other = compute_local_features(printed_crop(0, false, 99));
  const LocalFeatures query = compute_local_features(printed_crop(63));
  const PairCheck same = check_pair(query, stored);
  const PairCheck differs = check_pair(query, marked);
  const PairCheck unrelated = check_pair(query, other);
  EXPECT_GE(same.inliers, 30);
  ASSERT_TRUE(same.difference && differs.difference);
  EXPECT_LT(*same.difference, VerifyConfig{}.same_difference + 10);
  EXPECT_GT(*differs.difference, *same.difference + 25);  // the mark
  EXPECT_LT(unrelated.inliers, same.inliers / 2);
}

TEST(VerifyCandidates, LookAlikeWithAPatchRanksBelowAndUnknownIsContradicted) {
  const LocalFeatures query = compute_local_features(printed_crop(40));
  const LocalFeatures right = compute_local_features(printed_crop(0));
  const LocalFeatures marked = compute_local_features(printed_crop(0, true));
  // The network ranks the marked look-alike first by a hair.
  Verification v = verify_candidates({&query}, {{cand(2, 0.941), {&marked}}, {cand(1, 0.940), {&right}}});
  ASSERT_TRUE(v.applied);
  ASSERT_EQ(v.checks.size(), 2u);
  EXPECT_EQ(v.checks[0].item_id, 1);
  EXPECT_FALSE(v.contradicted);
  ScanResult r;
  for (const auto &k : v.checks) r.candidates.push_back({k.item_id, k.score});
  judge(r, v, 0.85, 0.03);
  ASSERT_TRUE(r.confident) << r.withheld.value_or("");
  EXPECT_EQ(r.confident->item_id, 1);

  // Only the look-alike enrolled: the part itself is not in the catalog.
  const LocalFeatures unknown = compute_local_features(printed_crop(40, true, 3));
  Verification u = verify_candidates({&unknown}, {{cand(1, 0.95), {&right}}});
  EXPECT_TRUE(u.contradicted) << u.checks[0].difference.value_or(-1);
  ScanResult ru;
  ru.candidates = {{1, 0.95}};
  judge(ru, u, 0.85, 0.03);
  EXPECT_FALSE(ru.confident);
  EXPECT_EQ(ru.withheld, "contradicted");
}

TEST(VerifyCandidates, PlainPartsRankAsByAppearanceAlone) {
  const LocalFeatures query = compute_local_features(plain_crop(30));
  const LocalFeatures a = compute_local_features(plain_crop(0));
  ASSERT_LT(query.size(), VerifyConfig{}.min_features);  // a plain part has too little to check
  Verification v = verify_candidates({&query}, {{cand(1, 0.93), {&a}}, {cand(2, 0.80), {}}});
  EXPECT_FALSE(v.applied);
  EXPECT_FALSE(v.contradicted);
  ASSERT_EQ(v.checks.size(), 2u);
  EXPECT_EQ(v.checks[0].item_id, 1);
  EXPECT_DOUBLE_EQ(v.checks[0].combined, 0.93);
  EXPECT_DOUBLE_EQ(v.checks[1].combined, 0.80);
}

TEST(Judge, MarginThresholdAndSizeRules) {
  struct Case {
    const char *name;
    std::vector<Candidate> cands;
    bool confident;
    std::optional<std::string> withheld;
    ItemId first;
  };
  const std::vector<Case> cases = {
      {"clear lead", {cand(1, 0.95), cand(2, 0.85)}, true, std::nullopt, 1},
      {"too close", {cand(1, 0.95), cand(2, 0.94)}, false, "margin", 1},
      {"alone", {cand(1, 0.90)}, true, std::nullopt, 1},
      {"below threshold", {cand(1, 0.80), cand(2, 0.50)}, false, std::nullopt, 1},
      // Same look, the second fits the measured size clearly better: it wins
      // on size, and the margin between them is the size's to decide.
      {"size decides", {cand(1, 0.95, 0.90), cand(2, 0.94, 1.0)}, true, std::nullopt, 2},
  };
  for (const auto &c : cases) {
    std::vector<CandidateFeatures> in;
    for (const auto &k : c.cands) in.push_back({k, {}});
    Verification v = verify_candidates({}, in);
    ScanResult r;
    for (const auto &k : v.checks) r.candidates.push_back({k.item_id, k.score});
    judge(r, v, 0.85, 0.03);
    EXPECT_EQ(r.is_confident(), c.confident) << c.name;
    EXPECT_EQ(r.withheld, c.withheld) << c.name;
    EXPECT_EQ(r.candidates.at(0).item_id, c.first) << c.name;
  }
}

TEST(VerifyCandidates, SizeAndFeaturesDisagreeingIsFlagged) {
  // Two sizes of one design, and a third candidate whose features fit:
  // the features favour the smaller-looking one, the footprint the other.
  const LocalFeatures query = compute_local_features(printed_crop(25));
  const LocalFeatures same = compute_local_features(printed_crop(0));
  const LocalFeatures other = compute_local_features(printed_crop(0, false, 99));
  Verification v = verify_candidates({&query}, {{cand(1, 0.95, 0.90), {&same}}, {cand(2, 0.94, 1.0), {&other}}});
  EXPECT_EQ(v.checks[0].item_id, 2);  // the footprint decides
  EXPECT_TRUE(v.size_conflict);
  ScanResult r;
  for (const auto &k : v.checks) r.candidates.push_back({k.item_id, k.score});
  judge(r, v, 0.85, 0.03);
  EXPECT_FALSE(r.confident);
  EXPECT_TRUE(r.size_conflict);
  EXPECT_EQ(r.withheld, "size_conflict");
}

}  // namespace
