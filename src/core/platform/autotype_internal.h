#pragma once
// Pieces of the keyboard wedge shared by its platform layers and reached by
// the tests; not part of the interface callers use.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/autotype.h"

namespace velmo::autotype::detail {

// Appends the records of one character (see keystrokes); a line feed is an
// Enter tap.
void char_keystrokes(std::vector<KeyRecord>& out, char32_t c, bool hid, const Layout& layout);

// UTF-8 to code points; a malformed byte becomes U+FFFD, and a CR LF pair
// becomes one line feed so that a Windows line break presses Enter once.
std::u32string decode_text(const std::string& text);

enum class Sent { skipped, ok, refused };

// The typing loop every platform shares: one injection per character,
// `delay` apart (no pause before the first one sent), stop at the first
// refused character; with `enter`, an Enter injection of its own follows.
bool drive(const std::u32string& text, bool enter, double delay, const std::function<Sent(char32_t)>& send_char,
           const std::function<bool()>& send_enter);

// X11 keysym of a character: Latin-1 keysyms are the code point, Return and
// Tab for line feed and tab, the Unicode keysym range for everything else;
// 0 for control characters that no key types.
std::uint32_t keysym_of(char32_t c);

// Binding keysyms to spare keycodes outlives one typing: the receiving
// program reads the changed keymap only when it gets round to the change
// notice, so the original keymap comes back a while after the last typing.
// Restores it at once, waiting for nothing; false when the X server refused.
bool restore_keymap_now();

}  // namespace velmo::autotype::detail
