// Keystroke lists and the typing loop, without typing anything.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/autotype.h"
#include "core/platform/autotype_internal.h"

namespace velmo::autotype {
namespace {

// Scan codes of a US keyboard (set 1) for the keys the tests use.
const std::map<unsigned, unsigned> US_SCAN = {{'A', 0x1E}, {'B', 0x30}, {'Q', 0x10}, {'1', 0x02}, {0xBD, 0x0C}};

// A fake layout: US keys for letters, digits and the hyphen, plus whatever
// `extra` adds (character -> VkKeyScanW result).
Layout fake_layout(bool caps, std::map<char16_t, std::int16_t> extra = {}) {
  // `extra` is copied into the lambda because the layout outlives this call, and it is consulted
  // first, so a test can override a built-in key.
  return Layout{[extra](char16_t c) -> std::int16_t {
                  if (auto it = extra.find(c); it != extra.end()) return it->second;
                  if (c >= 'a' && c <= 'z') return static_cast<std::int16_t>(c - 'a' + 'A');
                  // The low byte is the virtual key and bit 0x100 means Shift, so 'A' gives 0x141
                  // while 'a' gives plain 0x41.
                  if (c >= 'A' && c <= 'Z') return static_cast<std::int16_t>(0x100 | c);
                  if (c >= '0' && c <= '9') return static_cast<std::int16_t>(c);
                  if (c == '-') return 0xBD;
                  return -1;
                },
                [](unsigned vk) -> unsigned {
                  auto it = US_SCAN.find(vk);
                  // Zero stands for a virtual key without a scan code; '2', for instance, has a
                  // key above but no entry in US_SCAN.
                  return it == US_SCAN.end() ? 0 : it->second;
                },
                [caps] { return caps; }};
}

using R = std::vector<KeyRecord>;
R tap(std::uint16_t scan) { return {{scan, KEY_SCANCODE}, {scan, KEY_SCANCODE | KEY_UP}}; }
// Shift encloses the whole tap, giving four records: Shift down, key down, key up, Shift up.
R shifted(std::uint16_t scan) {
  R r{{SHIFT_SCAN, KEY_SCANCODE}};
  for (auto k : tap(scan)) r.push_back(k);
  r.push_back({SHIFT_SCAN, KEY_SCANCODE | KEY_UP});
  return r;
}
// The UTF-16 unit takes the place of the scan code, so a character beyond 16 bits needs two of
// these, one per surrogate.
R uni(std::uint16_t unit) { return {{unit, KEY_UNICODE}, {unit, KEY_UNICODE | KEY_UP}}; }
R cat(std::initializer_list<R> parts) {
  R out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// With Caps Lock on, the Shift state the layout asks for is flipped for letters: 'A' becomes a
// bare tap and 'b' gains Shift, while '-' and '1' keep their plain taps.
TEST(Keystrokes, ScanCodesShiftCapsLockAndFallbacks) {
  const std::int16_t german_at = 0x0600 | 'Q';  // AltGr (Ctrl+Alt) + Q
  struct Case {
    const char* name;
    std::string text;
    bool enter;
    bool hid;
    bool caps;
    R want;
  } cases[] = {
      {"caps off", "Ab-1", false, true, false, cat({shifted(0x1E), tap(0x30), tap(0x0C), tap(0x02)})},
      {"caps on inverts letters only", "Ab-1", false, true, true,
       cat({tap(0x1E), shifted(0x30), tap(0x0C), tap(0x02)})},
      {"AltGr character goes Unicode", "@", false, true, false, uni('@')},
      {"no key in the layout", "\xC3\xBC", false, true, false, uni(0xFC)},  // ü
      {"line breaks press Enter once", "a\nb\r\nq", false, true, false,
       cat({tap(0x1E), tap(ENTER_SCAN), tap(0x30), tap(ENTER_SCAN), tap(0x10)})},
      {"enter appended", "1", true, true, false, cat({tap(0x02), tap(ENTER_SCAN)})},
      {"hid off: all Unicode", "A1", false, false, false, cat({uni('A'), uni('1')})},
      {"beyond 16 bits: surrogate pair", "\xF0\x9F\x98\x80", false, true, false, cat({uni(0xD83D), uni(0xDE00)})},
      {"malformed UTF-8", "\xFF", false, true, false, uni(0xFFFD)},
      {"empty", "", false, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // '@' is mapped in every case to 0x0651, key Q with Ctrl (2) and Alt (4) in the high byte, but
    // only the AltGr case has it in its text.
    EXPECT_EQ(keystrokes(c.text, c.enter, c.hid, fake_layout(c.caps, {{'@', german_at}})), c.want);
  }
}

TEST(Keystrokes, CapsLockCountsLettersOfAnyScript) {
  // A Cyrillic layout key: plain level gives the small letter.
  const Layout ru = fake_layout(true, {{u'ж', 'B'}});
  // The layout asks for no Shift, but Caps Lock would turn the letter into its capital, so Shift
  // has to be held around scan code 0x30. Inverting ASCII letters alone would give a bare tap.
  EXPECT_EQ(keystrokes("\xD0\xB6", false, true, ru), shifted(0x30));
}

TEST(Keystrokes, OffWindowsThereAreNone) {
#ifndef _WIN32
  EXPECT_TRUE(keystrokes("Ab-1", true).empty());
#endif
}

TEST(TypingLoop, OneInjectionPerCharacterWithTheGapThenEnter) {
  using clock = std::chrono::steady_clock;
  std::vector<std::pair<char32_t, clock::time_point>> sent;
  auto send_char = [&](char32_t c) {
    sent.emplace_back(c, clock::now());
    // Skipped characters are recorded as well, so `sent` counts calls rather than typed
    // characters.
    return c == U'\x01' ? detail::Sent::skipped : detail::Sent::ok;
  };
  auto send_enter = [&] {
    sent.emplace_back(U'\n', clock::now());
    return true;
  };
  EXPECT_TRUE(detail::drive(U"Ab-1", true, CHAR_DELAY, send_char, send_enter));
  // Four characters plus the Enter; the loop below therefore also checks the gap before the Enter.
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].second - sent[i - 1].second, std::chrono::microseconds(4900)) << i;
  }
  EXPECT_EQ(sent.back().first, U'\n');

  // Only skipped characters: nothing typed, no Enter either way but the asked one.
  sent.clear();
  // A run that injects nothing reports false, whereas a requested Enter is enough for success even
  // with empty text.
  EXPECT_FALSE(detail::drive(U"\x01", false, 0, send_char, send_enter));
  EXPECT_TRUE(detail::drive(U"", true, 0, send_char, send_enter));
}

TEST(TypingLoop, ARefusedCharacterEndsTheTyping) {
  std::u32string seen;
  bool enter_sent = false;
  auto send_char = [&](char32_t c) {
    seen.push_back(c);
    return c == U'x' ? detail::Sent::refused : detail::Sent::ok;
  };
  // The assignment both records the call and returns true as the result of sending Enter.
  EXPECT_FALSE(detail::drive(U"abxcd", true, 0, send_char, [&] { return enter_sent = true; }));
  // The refused 'x' is in the list because the refusal is the answer to that very call; 'c' and
  // 'd' are not tried.
  EXPECT_EQ(seen, U"abx");
  EXPECT_FALSE(enter_sent);
}

TEST(TypingLoop, PauseWaitsAtLeastTheTime) {
  for (double s : {0.005, 0.03}) {
    const auto t0 = std::chrono::steady_clock::now();
    _pause(s);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), s);
  }
}

// Latin-1 characters are their own keysyms and others are 0x1000000 plus the code point, so U+2014
// becomes 0x1002014. Line feed and tab map to the Return and Tab keys instead.
TEST(X11Keysyms, OfCharacters) {
  struct {
    char32_t c;
    std::uint32_t ks;
  } cases[] = {{U'a', 0x61}, {U'~', 0x7E}, {U'ü', 0xFC}, {U'—', 0x1002014}, {U'€', 0x10020AC},
               {U'\n', 0xFF0D}, {U'\t', 0xFF09}, {U'\U0001F600', 0x101F600}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::keysym_of(c.c), c.ks) << static_cast<unsigned>(c.c);
  }
  // Zero means no keysym; it covers DEL and the C1 range as well as the low controls.
  for (char32_t control : {U'\x01', U'\x7F', U'\x85'}) EXPECT_EQ(detail::keysym_of(control), 0u);
}

}  // namespace
}  // namespace velmo::autotype
