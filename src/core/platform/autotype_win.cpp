// Win32 layer of the keyboard wedge: only the few user32/kernel32 calls and
// records it needs, declared here with the platform's layout.
#ifdef _WIN32
#include <cstddef>
#include <cstdint>

#include "core/platform/autotype.h"
#include "core/platform/autotype_internal.h"
#include "core/util/log.h"

namespace velmo::autotype::win {

struct KeybdInput {
  std::uint16_t wVk;
  std::uint16_t wScan;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uintptr_t dwExtraInfo;
};

// Never sent; declared so that the union, and with it the record, has the
// platform's size.
struct MouseInput {
  // This is the largest union member, 32 bytes on 64-bit including 4 bytes of padding before the
  // pointer-sized field. With the 8 bytes in front of the union that makes the 40 asserted below.
  std::int32_t dx;
  std::int32_t dy;
  std::uint32_t mouseData;
  std::uint32_t dwFlags;
  std::uint32_t time;
  std::uintptr_t dwExtraInfo;
};

struct HardwareInput {
  std::uint32_t uMsg;
  std::uint16_t wParamL;
  std::uint16_t wParamH;
};

struct Input {
  std::uint32_t type;
  union {
    MouseInput mi;
    KeybdInput ki;
    HardwareInput hi;
  };
};

// SendInput refuses every other record size.
static_assert(sizeof(Input) == (sizeof(void*) == 8 ? 40 : 28));
// The pointer-sized field aligns the union to 8 on 64-bit, which puts 4 bytes of padding after
// `type`.
static_assert(offsetof(Input, ki) == (sizeof(void*) == 8 ? 8 : 4));

// Left incomplete: window handles are only compared with null and passed back to the system.
struct Window;

constexpr std::uint32_t INPUT_KEYBOARD = 1;
constexpr int VK_CAPITAL = 0x14;
constexpr unsigned MAPVK_VK_TO_VSC = 0;

}  // namespace velmo::autotype::win

extern "C" {
__declspec(dllimport) unsigned __stdcall SendInput(unsigned count, velmo::autotype::win::Input* inputs, int size);
__declspec(dllimport) short __stdcall VkKeyScanW(wchar_t ch);
__declspec(dllimport) unsigned __stdcall MapVirtualKeyW(unsigned code, unsigned map_type);
__declspec(dllimport) short __stdcall GetKeyState(int virtual_key);
__declspec(dllimport) velmo::autotype::win::Window* __stdcall GetForegroundWindow();
__declspec(dllimport) unsigned long __stdcall GetWindowThreadProcessId(velmo::autotype::win::Window* window,
                                                                       unsigned long* process_id);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId();
}

namespace velmo::autotype {

namespace {

// The object is built once, but its callbacks ask the system on each call, so a layout or Caps
// Lock change shows up even between two characters of one text. The low bit of GetKeyState is the
// toggle state; the high bit would mean the key is held down.
const Layout& active_layout() {
  static const Layout layout{[](char16_t c) { return static_cast<std::int16_t>(VkKeyScanW(static_cast<wchar_t>(c))); },
                             [](unsigned vk) { return MapVirtualKeyW(vk, win::MAPVK_VK_TO_VSC); },
                             [] { return (GetKeyState(win::VK_CAPITAL) & 1) != 0; }};
  return layout;
}

// One SendInput call; accepted when the system took every record.
bool _send(const std::vector<KeyRecord>& records) {
  if (records.empty()) {
    return false;
  }
  // Both longest cases need exactly four: Shift down, key down, key up, Shift up, or a surrogate
  // pair with a make and a break for each half. Anything longer is refused whole, before a record
  // is sent.
  win::Input inputs[4] = {};  // a character is at most four records
  if (records.size() > 4) {
    return false;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    inputs[i].type = win::INPUT_KEYBOARD;
    // The virtual key stays 0 because the flags tell the system to read `wScan`, as a scan code or
    // as a UTF-16 unit. The KeyRecord flags are the platform's own values and are copied
    // unchanged.
    inputs[i].ki = win::KeybdInput{0, records[i].scan, records[i].flags, 0, 0};
  }
  const auto n = static_cast<unsigned>(records.size());
  // SendInput returns how many records it inserted, so a partial insertion counts as refused too.
  return SendInput(n, inputs, static_cast<int>(sizeof(win::Input))) == n;
}

}  // namespace

bool AVAILABLE() { return true; }

std::vector<KeyRecord> keystrokes(const std::string& text, bool enter, bool hid) {
  return keystrokes(text, enter, hid, active_layout());
}

bool foreground_is_self() {
  return log_errors("autotype.foreground_is_self", [] {
    win::Window* window = GetForegroundWindow();
    // There can be no foreground window for a moment, for instance while activation is changing;
    // that counts as not ours.
    if (window == nullptr) {
      return false;
    }
    // Starts at 0, which is no ordinary process's id, so a failed lookup does not match this
    // process.
    unsigned long pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return pid == GetCurrentProcessId();
  });
}

bool type_text(const std::string& text, bool enter, double delay, bool hid) {
  return log_errors("autotype.type_text", [&] {
    if (text.empty()) {
      return false;
    }
    // One buffer serves the whole text; send_char clears it first, so each injection holds the
    // records of a single character.
    std::vector<KeyRecord> records;
    auto send_char = [&](char32_t c) {
      records.clear();
      detail::char_keystrokes(records, c, hid, active_layout());
      if (records.empty()) {
        return detail::Sent::skipped;
      }
      // A refusal makes drive stop, so neither the remaining characters nor the final Enter are
      // sent after a gap in the text.
      return _send(records) ? detail::Sent::ok : detail::Sent::refused;
    };
    auto send_enter = [] { return _send({{ENTER_SCAN, KEY_SCANCODE}, {ENTER_SCAN, KEY_SCANCODE | KEY_UP}}); };
    return detail::drive(detail::decode_text(text), enter, delay, send_char, send_enter);
  });
}

// Characters without a key go as Unicode records here, so the keymap is never touched and there is
// nothing to put back.
bool detail::restore_keymap_now() { return true; }

}  // namespace velmo::autotype
#endif
