/*
 * Checks the small helpers for text, web addresses, rounding and parallel work. The text and
 * address tests run tables of input and expected output, with the input printed on failure. The
 * spread tests count task runs in atomics, because the tasks may run on several threads at once.
 * These tests need no files or shared setup and can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/util/rounding.h"
#include "core/util/spread.h"
#include "core/util/text.h"

// Each character that is not kept becomes its own hyphen, so the colon and space in "A/B: 10 mm"
// give two. Hyphens and dots are then stripped from the ends, and the fallback name is used when
// nothing is left, as for "...".
TEST(SafeName, KeepsLettersAndDigitsOfAnyScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"A/B: 10 mm", "A-B--10-mm"}, {"...", "item"},          {"", "item"},
      {"Ölfilter_ø12.5", "Ölfilter_ø12.5"}, {"  -x- ", "x"}, {"部品 №7", "部品--7"},
      {"٣٤ قطعة", "٣٤-قطعة"},      {"a\\b|c", "a-b-c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(velmo::safe_name(in), want) << in;
  EXPECT_EQ(velmo::safe_name("///", "x"), "x");
}

// Each bad byte gets its own replacement character, so the two bytes of a sequence that was cut
// short give two.
TEST(Utf8, BytesOutsideWellFormedSequencesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Schlüssel — 部品 😀", "Schlüssel — 部品 😀"},
      {"Schl\xfcssel", "Schl\uFFFDssel"},                  // Latin-1
      {"\xC0\xAF", "\uFFFD\uFFFD"},                         // overlong "/"
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},               // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},     // past U+10FFFF
      {"ab\xE2\x82", "ab\uFFFD\uFFFD"},                     // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(velmo::valid_utf8(in), want) << in;
}

TEST(UrlUserInfo, ComesOffBeforeAnythingElseReadsTheAddress) {
  struct Case {
    std::string url, bare, user, password, shown;
  } cases[] = {
      {"https://u:pw@h.example/a?t=1#f", "https://h.example/a?t=1#f", "u", "pw", "https://h.example/a"},
      {"https://u:p/w?x#y@h.example:81/a", "https://h.example:81/a", "u", "p/w?x#y", "https://h.example:81/a"},
      {"https://u:p@w@h.example/", "https://h.example/", "u", "p@w", "https://h.example/"},
      {"https://h.example:8080/u/a@b?m=c@d", "https://h.example:8080/u/a@b?m=c@d", "", "", "https://h.example:8080/u/a@b"},
      {"https://h.example/?mail=a@b", "https://h.example/?mail=a@b", "", "", "https://h.example/"},
      {"https://u@h.example/", "https://h.example/", "u", "", "https://h.example/"},
      {"no address", "no address", "", "", "no address"},
  };
  for (const auto& c : cases) {
    const velmo::UrlUserInfo info = velmo::split_user_info(c.url);
    EXPECT_EQ(info.url, c.bare) << c.url;
    EXPECT_EQ(info.user, c.user) << c.url;
    EXPECT_EQ(info.password, c.password) << c.url;
    EXPECT_EQ(info.has_password, !c.password.empty()) << c.url;
    EXPECT_EQ(velmo::url_for_message(c.url), c.shown) << c.url;
  }
}

TEST(Rounding, HalvesGoToEvenAndDecimalsUseTheExactBinaryValue) {
  EXPECT_EQ(velmo::round_half_even(600.5), 600);
  EXPECT_EQ(velmo::round_half_even(601.5), 602);
  EXPECT_EQ(velmo::round_half_even(-0.5), 0);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.846, 2), 0.85);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.844, 2), 0.84);
  // The nearest double to 0.855 lies slightly below it, so it rounds down without being a tie.
  // 0.125 is exact, a true tie, and goes to the even 0.12.
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.855, 2), 0.85);
  EXPECT_DOUBLE_EQ(velmo::round_decimal(0.125, 2), 0.12);
}

TEST(Spread, EveryTaskRunsOnceAndAFailureReachesTheCallerAfterAllStop) {
  for (int width : {1, 2, 5}) {
    // 37 is divisible by neither 2 nor 5, so the tasks cannot be shared out evenly and a lost
    // remainder would show.
    std::vector<std::atomic<int>> runs(37);
    velmo::spread(runs.size(), width, [&](size_t i) { runs[i]++; });
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "width " << width << " task " << i;
  }
  // A failure: the caller gets it once every worker has stopped, and the
  // tasks not yet started are skipped (in order on one thread: 4 of 200 ran).
  for (int width : {1, 3}) {
    std::atomic<int> running{0}, ran{0};
    EXPECT_THROW(velmo::spread(200, width,
                               [&](size_t i) {
                                 ++running;
                                 ++ran;
                                 std::this_thread::sleep_for(std::chrono::microseconds(200));
                                 // Lowered before the throw, so the failing task does not count as
                                 // running; anything above zero afterwards would be a worker still
                                 // busy when spread returned.
                                 --running;
                                 if (i == 3) throw std::runtime_error("task 3");
                               }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    // On one thread tasks 0 to 3 run and the rest are skipped. With more workers the number
    // depends on timing, so it is not checked.
    if (width == 1) {
      EXPECT_EQ(ran.load(), 4);
    }
  }
  EXPECT_GE(velmo::spread_width(100), 1);
  EXPECT_EQ(velmo::spread_width(1), 1);
}
