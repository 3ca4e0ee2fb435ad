#include <gtest/gtest.h>

#include "core/util/rounding.h"
#include "core/util/text.h"

TEST(SafeName, KeepsLettersAndDigitsOfAnyScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"A/B: 10 mm", "A-B--10-mm"}, {"...", "item"},          {"", "item"},
      {"Ölfilter_ø12.5", "Ölfilter_ø12.5"}, {"  -x- ", "x"}, {"部品 №7", "部品--7"},
      {"٣٤ قطعة", "٣٤-قطعة"},      {"a\\b|c", "a-b-c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(velmo::safe_name(in), want) << in;
  EXPECT_EQ(velmo::safe_name("///", "x"), "x");
}

TEST(Rounding, HalvesGoToEvenAndDecimalsUseTheExactBinaryValue) {
  EXPECT_EQ(velmo::round_half_even(600.5), 600);
  EXPECT_EQ(velmo::round_half_even(601.5), 602);
  EXPECT_EQ(velmo::round_half_even(-0.5), 0);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.846, 2), 0.85);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.844, 2), 0.84);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.855, 2), 0.85);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.125, 2), 0.12);
}
