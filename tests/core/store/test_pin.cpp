#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/store/db.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::RawDb;
using velmo::test::TempDir;

namespace {

const std::string Q1 = SECURITY_QUESTIONS[0];
const std::string Q2 = SECURITY_QUESTIONS[1];

// The failure text of op, or "" when it succeeded.
std::string failure_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

class PinTest : public ::testing::Test {
 protected:
  TempDir dir_{"velmo-pin"};
  std::string path_ = (dir_ / "velmoidenta.sqlite3").string();
  Database db_{path_};

  // The whole stored record, to show that a refused call wrote nothing.
  std::string record() {
    return RawDb(path_).text(
        "SELECT pin_hash || pin_salt || q1 || a1_hash || a1_salt || q2 || a2_hash || a2_salt || enabled || "
        "updated_at FROM app_pin");
  }
};

}  // namespace

TEST(PinRules, PinValidation) {
  EXPECT_EQ(_validate_pin(" 1234 "), "1234");
  EXPECT_EQ(_validate_pin("123456"), "123456");
  const std::string digits = "PIN must contain digits only.", length = "PIN must be 4\u20136 digits.";
  const std::pair<std::string, std::string> bad[] = {
      {"12a4", digits}, {"", digits}, {"   ", digits}, {"12 34", digits}, {"\u0661\u0662\u0663\u0664", digits},
      {"123", length},  {"1234567", length}};
  for (const auto& [pin, msg] : bad) EXPECT_EQ(failure_of([&] { _validate_pin(pin); }), msg) << pin;
}

TEST(PinRules, QuestionValidationAndAnswerNormalisation) {
  EXPECT_EQ(normalize_answer("  Blue \t\n Sky  "), "blue sky");
  EXPECT_EQ(normalize_answer("STRASSE"), normalize_answer("Stra\u00dfe")) << "full case folding";
  EXPECT_EQ(normalize_answer("a\u00a0\u3000b"), "a b");

  auto q = _validate_questions({"  " + Q1 + " ", " Blue  Sky", Q2, "Rex"});
  EXPECT_EQ(q.q1, Q1);
  EXPECT_EQ(q.a1, "blue sky");
  EXPECT_EQ(q.a2, "rex");

  struct Case {
    PinQuestions in;
    const char* msg;
  };
  std::string upper = Q1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {{"", "a", Q2, "b"}, "Both security questions are required."},
      {{Q1, "a", "  ", "b"}, "Both security questions are required."},
      {{Q1, "a", upper, "b"}, "Pick two different security questions."},
      {{Q1, "a", Q2, "  "}, "Both security answers are required."},
      {{Q1, "", Q2, "b"}, "Both security answers are required."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of([&] { _validate_questions(c.in); }), c.msg);
}

TEST(PinRules, SaltsAndHashesAreLowercaseHex) {
  std::string s1 = _new_salt(), s2 = _new_salt();
  EXPECT_TRUE(std::regex_match(s1, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(s1, s2);
  std::string h = _hash_secret("1234", s1);
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(h, _hash_secret("1234", s1));
  EXPECT_NE(h, _hash_secret("1234", s2));
  // PBKDF2-HMAC-SHA256, 200000 iterations (reference value from Python's hashlib).
  EXPECT_EQ(_hash_secret("1234", "000102030405060708090a0b0c0d0e0f"),
            "5026faee3a1304fc6cd62c95902d596340177ede4d50189707d39a26720e8fba");
}

TEST_F(PinTest, SetVerifyAndSwitchTheGate) {
  EXPECT_FALSE(db_.has_pin());
  EXPECT_FALSE(db_.pin_enabled());
  EXPECT_FALSE(db_.verify_pin("1234"));
  EXPECT_FALSE(db_.security_questions());

  EXPECT_EQ(failure_of([&] { db_.set_pin("12a4", Q1, "a", Q2, "b"); }), "PIN must contain digits only.");
  EXPECT_EQ(failure_of([&] { db_.set_pin("1234", Q1, "a", Q1, "b"); }), "Pick two different security questions.");
  EXPECT_FALSE(db_.has_pin());

  db_.set_pin(" 1234 ", Q1, "  Blue  Sky ", Q2, "Rex");
  EXPECT_TRUE(db_.has_pin());
  EXPECT_TRUE(db_.pin_enabled());
  EXPECT_TRUE(db_.verify_pin("1234"));
  EXPECT_TRUE(db_.verify_pin(" 1234"));
  EXPECT_FALSE(db_.verify_pin("1235"));
  EXPECT_EQ(*db_.security_questions(), std::make_pair(Q1, Q2));
  EXPECT_TRUE(db_.verify_answers("blue sky", "REX"));
  EXPECT_FALSE(db_.verify_answers("blue sky", "max"));
  EXPECT_FALSE(db_.verify_answers("red", "rex"));
  RawDb raw(path_);
  EXPECT_EQ(raw.text("SELECT pin_hash FROM app_pin").size(), 64u);
  EXPECT_EQ(raw.text("SELECT length(pin_salt) || length(a1_salt) || length(a2_salt) FROM app_pin"), "323232");
  EXPECT_EQ(raw.count("SELECT COUNT(DISTINCT pin_salt || a1_salt || a2_salt) FROM app_pin "
                      "WHERE pin_salt != a1_salt AND a1_salt != a2_salt"),
            1);
  const std::string created = raw.text("SELECT created_at FROM app_pin");

  EXPECT_EQ(failure_of([&] { db_.set_pin_enabled("9999", false); }), "Current PIN is incorrect.");
  db_.set_pin_enabled("1234", false);
  EXPECT_FALSE(db_.pin_enabled());
  EXPECT_TRUE(db_.has_pin());
  EXPECT_EQ(failure_of([&] { db_.set_pin_enabled("9999", true); }), "Current PIN is incorrect.");
  EXPECT_FALSE(db_.pin_enabled());

  // Setting a PIN over the record replaces it all and switches the gate on.
  db_.set_pin("5678", Q2, "x", Q1, "y");
  EXPECT_TRUE(db_.pin_enabled());
  EXPECT_FALSE(db_.verify_pin("1234"));
  EXPECT_TRUE(db_.verify_pin("5678"));
  EXPECT_EQ(*db_.security_questions(), std::make_pair(Q2, Q1));
  EXPECT_EQ(raw.text("SELECT created_at FROM app_pin"), created);

  db_.clear_all();
  EXPECT_TRUE(db_.has_pin());
}

TEST_F(PinTest, ChangePinValidatesEverythingBeforeWriting) {
  db_.set_pin("1234", Q1, "blue", Q2, "rex");
  const std::string before = record();
  const PinQuestions new_q{Q2, "Max", Q1, "Green"};
  const PinQuestions blank_answer{Q2, "Max", Q1, "  "};

  EXPECT_EQ(failure_of([&] { db_.change_pin("0000", std::nullopt, std::nullopt); }), "Nothing to change.");
  EXPECT_EQ(failure_of([&] { db_.change_pin("1234", "   ", std::nullopt); }), "Nothing to change.");
  EXPECT_EQ(failure_of([&] { db_.change_pin("0000", "5678", std::nullopt); }), "Current PIN is incorrect.");
  EXPECT_EQ(failure_of([&] { db_.change_pin("1234", "56", std::nullopt); }), "PIN must be 4\u20136 digits.");
  EXPECT_EQ(failure_of([&] { db_.change_pin("1234", "5678", blank_answer); }), "Both security answers are required.");
  EXPECT_EQ(record(), before) << "a refused change writes nothing";

  db_.change_pin("1234", " 5678 ", std::nullopt);
  EXPECT_TRUE(db_.verify_pin("5678"));
  EXPECT_TRUE(db_.verify_answers("blue", "rex"));

  db_.change_pin("5678", std::nullopt, new_q);
  EXPECT_TRUE(db_.verify_pin("5678"));
  EXPECT_EQ(*db_.security_questions(), std::make_pair(Q2, Q1));
  EXPECT_TRUE(db_.verify_answers("max", "green"));

  db_.change_pin("5678", "4321", PinQuestions{Q1, "a", Q2, "b"});
  EXPECT_TRUE(db_.verify_pin("4321"));
  EXPECT_TRUE(db_.verify_answers("A", "B"));
}

TEST_F(PinTest, ResetWithAnswersNeedsBothAnswersAndAValidPin) {
  EXPECT_EQ(failure_of([&] { db_.reset_pin_with_answers("a", "b", "1234"); }), "Those answers don't match.");
  db_.set_pin("1234", Q1, "Blue Sky", Q2, "Rex");
  db_.set_pin_enabled("1234", false);
  const std::string before = record();

  EXPECT_EQ(failure_of([&] { db_.reset_pin_with_answers("blue sky", "max", "5678"); }), "Those answers don't match.");
  EXPECT_EQ(failure_of([&] { db_.reset_pin_with_answers("blue sky", "rex", "56"); }), "PIN must be 4\u20136 digits.");
  EXPECT_EQ(record(), before);

  db_.reset_pin_with_answers(" BLUE   sky", "rex", "567890");
  EXPECT_TRUE(db_.verify_pin("567890"));
  EXPECT_FALSE(db_.verify_pin("1234"));
  EXPECT_FALSE(db_.pin_enabled()) << "the gate switch is left as it was";
  EXPECT_EQ(*db_.security_questions(), std::make_pair(Q1, Q2));
}
