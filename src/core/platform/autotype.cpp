/*
 * Turns UTF-8 text into keystrokes and paces their sending. Text is decoded to code points first;
 * each code point then becomes make/break records, by scan code where the layout allows it and as
 * UTF-16 units otherwise. The typing loop knows nothing of the platform: it gets one callback per
 * character and one for Enter, and stops at the first refusal. The window system name is the state
 * kept here, read and written under its own mutex.
 */
#include "core/platform/autotype.h"

#include <unicode/uchar.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/platform/autotype_internal.h"
#include "core/util/log.h"

namespace velmo::autotype {

namespace detail {

std::u32string decode_text(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    char32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else {
      // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would pass
      // U+10FFFF, so they get length 0 and stay U+FFFD.
      size_t need = (b >= 0xC2 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : (b >= 0xF0 && b < 0xF5) ? 4 : 0;
      if (need && i + need <= n) {
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. E2 82 AC starts as 0x2, grows to 0x82 and ends as 0x20AC.
        char32_t v = b & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          if ((s[i + k] & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (s[i + k] & 0x3F);
        }
        const char32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        // On failure `len` stays 1, so decoding resumes at the very next byte: a text ending in
        // the cut sequence E2 82 gives two U+FFFD, and a valid character after a bad lead byte is
        // kept.
        if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          c = v;
          len = need;
        }
      }
    }
    if (c == U'\r' && i + 1 < n && s[i + 1] == '\n') {
      ++len;
      c = U'\n';
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// Without `enter`, the result tells whether at least one character was sent; with it, the result
// is that of the Enter alone, even when every character was skipped.
bool drive(const std::u32string& text, bool enter, double delay, const std::function<Sent(char32_t)>& send_char,
           const std::function<bool()>& send_enter) {
  bool any = false;
  for (char32_t c : text) {
    // The gap goes before a character, so the first one sent goes out at once.
    if (any) {
      _pause(delay);
    }
    Sent r = send_char(c);
    if (r == Sent::refused) {
      return false;
    }
    any = any || r == Sent::ok;
  }
  if (!enter) {
    return any;
  }
  if (any) {
    _pause(delay);
  }
  return send_enter();
}

std::uint32_t keysym_of(char32_t c) {
  if (c == U'\n' || c == U'\r') {
    return 0xFF0D;  // Return
  }
  if (c == U'\t') {
    return 0xFF09;  // Tab
  }
  // Surrogates and values past U+10FFFF are no characters, so they get 0 just like the control
  // characters.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  if (c < 0x100) {
    return c;
  }
  // U+20AC, for example, becomes 0x010020AC.
  return 0x01000000u | c;
}

}  // namespace detail

namespace {

void add_tap(std::vector<KeyRecord>& out, std::uint16_t scan) {
  out.push_back({scan, KEY_SCANCODE});
  out.push_back({scan, KEY_SCANCODE | KEY_UP});
}

void add_unicode(std::vector<KeyRecord>& out, char32_t c) {
  auto unit = [&](std::uint16_t u) {
    out.push_back({u, KEY_UNICODE});
    out.push_back({u, KEY_UNICODE | KEY_UP});
  };
  if (c < 0x10000) {
    unit(static_cast<std::uint16_t>(c));
  } else {
    // The record holds 16 bits: characters beyond them go as their UTF-16
    // surrogate pair, both halves in the same injection.
    const char32_t v = c - 0x10000;
    // U+1F600 leaves v = 0xF600, which gives 0xD83D and 0xDE00, four records in all.
    unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
    unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// The scan-code keystrokes of one character; false when the layout has no
// plain or Shift key for it.
bool add_scan(std::vector<KeyRecord>& out, char32_t c, const Layout& layout) {
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return false;
  }
  const std::int16_t r = layout.vk_scan(static_cast<char16_t>(c));
  if (r == -1) {
    return false;
  }
  // The cast to unsigned comes before the shift so that a negative result cannot carry sign bits
  // into the shift state.
  const unsigned vk = static_cast<std::uint16_t>(r) & 0xFF;
  const unsigned state = (static_cast<std::uint16_t>(r) >> 8) & 0xFF;
  // AltGr is Ctrl+Alt to the receiver, which many programs take as a command.
  if (state & (2 | 4)) {
    return false;
  }
  const unsigned scan = layout.vk_to_scan(vk);
  if (scan == 0) {
    return false;
  }
  bool shift = state & 1;
  // Caps Lock already flips letters at the receiver, so Shift is inverted for them: with it on,
  // "a" goes out with Shift and "A" without. Digits and punctuation keep the layout's own Shift
  // state.
  if (u_isalpha(static_cast<UChar32>(c)) && layout.caps_lock()) {
    shift = !shift;
  }
  if (shift) {
    out.push_back({SHIFT_SCAN, KEY_SCANCODE});
  }
  add_tap(out, static_cast<std::uint16_t>(scan));
  if (shift) {
    out.push_back({SHIFT_SCAN, KEY_SCANCODE | KEY_UP});
  }
  return true;
}

}  // namespace

void detail::char_keystrokes(std::vector<KeyRecord>& out, char32_t c, bool hid, const Layout& layout) {
  if (c == U'\n' || c == U'\r') {
    add_tap(out, ENTER_SCAN);
  } else if (!(hid && add_scan(out, c, layout))) {
    // add_scan appends nothing until all its checks have passed, so a false leaves no half-built
    // keystroke ahead of the Unicode records.
    add_unicode(out, c);
  }
}

std::vector<KeyRecord> keystrokes(const std::string& text, bool enter, bool hid, const Layout& layout) {
  return log_errors("autotype.keystrokes", [&] {
    std::vector<KeyRecord> out;
    for (char32_t c : detail::decode_text(text)) {
      detail::char_keystrokes(out, c, hid, layout);
    }
    if (enter) {
      add_tap(out, ENTER_SCAN);
    }
    return out;
  });
}

namespace {
std::mutex g_window_system_mutex;
std::string g_window_system;
}  // namespace

void set_window_system(const std::string& name) {
  std::lock_guard lock(g_window_system_mutex);
  g_window_system = name;
}

std::string window_system() {
  std::lock_guard lock(g_window_system_mutex);
  return g_window_system;
}

bool window_system_supported() {
#ifdef _WIN32
  return true;
#else
  std::lock_guard lock(g_window_system_mutex);
  return g_window_system.empty() || g_window_system == "xcb";
#endif
}

void _pause(double seconds) {
  // Written as a negation so that NaN returns here too.
  if (!(seconds > 0)) {
    return;
  }
  using clock = std::chrono::steady_clock;
  // The end time is fixed before sleeping, so a sleep that overruns shortens the spin instead of
  // adding to the wait. For 0.050 s it sleeps about 0.034 s and spins the rest; the default 0.005
  // s is spun entirely.
  const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  if (seconds > TIMER_TICK) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - TIMER_TICK));
  }
  while (clock::now() < end) {
  }
}

#ifndef _WIN32
// Scan-code records are what Windows takes; X11 types keysyms instead.
std::vector<KeyRecord> keystrokes(const std::string&, bool, bool) { return {}; }
#endif

#if !defined(_WIN32) && !defined(VELMO_HAVE_XTEST)
// No keyboard injection on this system: everything reports false.
bool AVAILABLE() { return false; }
bool foreground_is_self() { return false; }
bool type_text(const std::string&, bool, double, bool) { return false; }
// True because no keymap is ever changed here, so nothing is left to restore.
bool detail::restore_keymap_now() { return true; }
#endif

}  // namespace velmo::autotype
