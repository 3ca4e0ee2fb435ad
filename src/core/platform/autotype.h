#pragma once
// Keyboard wedge: types a text into whichever window of another program has
// the keyboard focus, one character at a time, the way a barcode scanner in
// keyboard mode does. Windows sends scan codes through SendInput; Linux sends
// key events through the X server's XTest extension. Elsewhere every call
// does nothing and reports false, so callers need no platform branches.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmo::autotype {

inline constexpr double CHAR_DELAY = 0.005;   // seconds between two injected characters
inline constexpr double TIMER_TICK = 0.016;  // assumed sleep granularity; shorter waits are spun

// Whether typing is possible on this desktop. Fixed on Windows; on Linux it
// is true when an X display with the XTest extension is reachable (checked
// once, on first use) and window_system_supported().
bool AVAILABLE();

// The window system this program's own windows are drawn through, as the
// interface toolkit names it ("xcb", "wayland", "windows", "offscreen", ...);
// empty, the default, while the program shows no window at all.
void set_window_system(const std::string& name);
std::string window_system();
// Typing is only safe while foreground_is_self() can see our own windows.
// On Linux it looks at X11 windows, so a program drawn natively on Wayland
// (or off screen) would pass for "something else is in front" and type
// into whatever X program happens to have the X focus, or into nothing.
bool window_system_supported();

// True when the window holding the keyboard focus belongs to this process,
// so typing would land in this program's own window.
bool foreground_is_self();

// Types `text` (UTF-8); with `enter`, an Enter key follows. `hid` sends keys
// (with a per-character Unicode fallback for characters the layout has no
// key for); otherwise every character goes the Unicode way. False when
// typing is unavailable, the text is empty or the system refused an event.
bool type_text(const std::string& text, bool enter = false, double delay = CHAR_DELAY, bool hid = true);

// One keyboard record of the input handed to the system: a scan code (or,
// with KEY_UNICODE, one UTF-16 code unit) and the key-event flags. The flag
// values are the platform's own, so a record maps one to one onto it.
inline constexpr std::uint32_t KEY_UP = 2;        // break instead of make
inline constexpr std::uint32_t KEY_UNICODE = 4;   // `scan` is a UTF-16 code unit
inline constexpr std::uint32_t KEY_SCANCODE = 8;  // `scan` is a set-1 scan code
inline constexpr std::uint16_t SHIFT_SCAN = 0x2A;
inline constexpr std::uint16_t ENTER_SCAN = 0x1C;

struct KeyRecord {
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const KeyRecord&) const = default;
};

// What the keystroke list needs to know about the active keyboard layout.
// The real one asks the system; tests hand in a fake layout.
struct Layout {
  // Virtual key in the low byte, shift state (1 Shift, 2 Ctrl, 4 Alt) in the
  // high byte; -1 when the layout has no key for the character.
  std::function<std::int16_t(char16_t)> vk_scan;
  // Scan code of a virtual key, 0 when none.
  std::function<unsigned(unsigned)> vk_to_scan;
  std::function<bool()> caps_lock;
};

// The records that type `text` (UTF-8): scan codes with Shift around the
// characters that need it and Caps Lock compensated, a Unicode make/break
// pair for characters the layout has no plain or Shift key for (every
// character when `hid` is false), Enter for line breaks, and a final Enter
// tap with `enter`. Nothing is sent. The first form asks the active layout
// and is empty off Windows; the second works anywhere.
std::vector<KeyRecord> keystrokes(const std::string& text, bool enter = false, bool hid = true);
std::vector<KeyRecord> keystrokes(const std::string& text, bool enter, bool hid, const Layout& layout);

// Waits `seconds`: sleeps while the wait is longer than one timer tick, then
// spins to the end time.
void _pause(double seconds);

}  // namespace velmo::autotype
