/*
 * Checks the inference of a box's three side lengths from footprints seen in different poses, and
 * the reverse question, whether a footprint is a face of a given box. Tables compare
 * infer_dimensions with expected sides and a status, and the last test takes the clustering,
 * candidate and normalising helpers one by one. Lengths are compared with a relative tolerance, so
 * several numbers sit close to its limit on either side.
 */
#include <gtest/gtest.h>

#include "core/vision/dimension_infer.h"

using namespace velmo;

namespace {

struct Case {
  const char* name;
  std::vector<Footprint> footprints;
  InferredDims expected;
};

TEST(InferDimensions, EdgeCases) {
  using std::nullopt;
  // In the row named second candidate the lengths 30 and 10 allow the boxes 30 x 30 x 10 and 30 x
  // 10 x 10; only the latter has a 10 x 10 face, so it is the answer.
  const Case cases[] = {
      {"none", {}, {nullopt, nullopt, nullopt, "unresolved"}},
      {"one pose, jittered", {{50, 20}, {51, 20.5}}, {50, 20, nullopt, "single_pose"}},
      {"representative is the first", {{20.5, 51}, {50, 20}}, {51, 20.5, nullopt, "single_pose"}},
      {"three faces, any orientation", {{20, 50}, {50, 10}, {10, 20}}, {50, 20, 10, "complete"}},
      {"two faces suffice", {{50, 20}, {50, 10}}, {50, 20, 10, "complete"}},
      {"two equal sides", {{30, 30}, {30, 10}}, {30, 30, 10, "complete"}},
      {"second candidate", {{30, 10}, {10, 10}}, {30, 10, 10, "complete"}},
      {"cube", {{40, 40}, {40.5, 40}}, {40, 40, nullopt, "single_pose"}},
      {"leaning pose", {{50, 20}, {45, 25}}, {nullopt, nullopt, nullopt, "unresolved"}},
      {"not a face of any box", {{50, 20}, {50, 10}, {35, 15}}, {nullopt, nullopt, nullopt, "unresolved"}},
      // Clusters start at their smallest member: 100, 104 | 108, not one chain 100..108.
      {"anchored clusters", {{100, 50}, {104, 50}, {108, 50}}, {108, 102, 50, "complete"}},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_dimensions(c.footprints), c.expected) << c.name;
}

TEST(InferDimensions, MediansOfEveryCapture) {
  // 50, 51, 52 cluster to 51; 20, 20.4 and 10, 10.2 to their means.
  auto d = infer_dimensions({{50, 20}, {51, 20.4}, {52, 10}, {50.5, 10.2}});
  EXPECT_EQ(d.status, "complete");
  // The long sides sort to 50, 50.5, 51 and 52, and the median of four values is the mean of the
  // middle two, (50.5 + 51) / 2.
  EXPECT_DOUBLE_EQ(*d.dim_a_mm, 50.75);
  EXPECT_DOUBLE_EQ(*d.dim_b_mm, 20.2);
  EXPECT_DOUBLE_EQ(*d.dim_c_mm, 10.1);
  // A looser tolerance merges what a tight one keeps apart.
  EXPECT_EQ(infer_dimensions({{50, 20}, {45, 25}}, 0.25).status, "single_pose");
}

TEST(InferDimensions, FootprintMatchesBox) {
  EXPECT_TRUE(footprint_matches_box({21, 49}, BoxDims{50, 20, 10}));
  EXPECT_TRUE(footprint_matches_box({10, 20}, BoxDims{10, 50, 20}));  // box order does not matter
  EXPECT_FALSE(footprint_matches_box({30, 20}, BoxDims{50, 20, 10}));
  EXPECT_FALSE(footprint_matches_box({50, 20}, BoxDims{50, std::nullopt, 10}));
  EXPECT_FALSE(footprint_matches_box({50, 20}, BoxDims{}));
  InferredDims complete{50, 20, 10, "complete"};
  EXPECT_TRUE(footprint_matches_box({10, 50}, complete));
  InferredDims single{50, 20, std::nullopt, "single_pose"};
  // The footprint equals both known sides, yet without the third one nothing matches.
  EXPECT_FALSE(footprint_matches_box({50, 20}, single));
}

TEST(InferDimensions, BuildingBlocks) {
  EXPECT_TRUE(_rel_close(0, 0.04, 0.05));  // zero compares absolutely
  EXPECT_FALSE(_rel_close(0, 0.06, 0.05));
  EXPECT_TRUE(_rel_close(100, 95, 0.05));
  EXPECT_FALSE(_rel_close(100, 94, 0.05));
  EXPECT_EQ(_cluster({10, 30, 10.2, 29.5, 30.4}, 0.05), (std::vector<double>{30, 10.1}));
  EXPECT_EQ(_candidates({30, 10}), (std::vector<Triple>{{30, 30, 10}, {30, 10, 10}}));
  EXPECT_TRUE(_candidates({4, 3, 2, 1}).empty());
  // Pairs are turned longest side first, then 51 x 20 is dropped as a repeat of 50 x 20, which
  // came first.
  EXPECT_EQ(_distinct(_norm_pairs({{20, 50}, {50, 20}, {51, 20}, {50, 10}}), 0.05),
            (std::vector<Footprint>{{50, 20}, {50, 10}}));
}

}  // namespace
