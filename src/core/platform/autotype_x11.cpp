// X11 layer of the keyboard wedge: key events through the XTest extension,
// on a connection of our own per operation (the toolkit's is not ours to
// use, and a short-lived one survives an X server restart).
#if !defined(_WIN32) && defined(VELMO_HAVE_XTEST)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/platform/autotype.h"
#include "core/platform/autotype_internal.h"
#include "core/util/log.h"

// Xlib's macros (None, Status, True, ...) stay below our own headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmo::autotype {

namespace {

// How long a spare keycode keeps its temporary keysym after the last typing.
// The receiving program re-reads the keymap only when it handles the change
// notice; restoring earlier would make it read our key events against the
// restored map and lose the character.
constexpr auto RESTORE_GRACE = std::chrono::seconds(5);

class Connection {
 public:
  Connection() : dpy_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (dpy_ != nullptr) {
      XCloseDisplay(dpy_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return dpy_; }

 private:
  Display* dpy_;
};

// Every X request of this layer is made under this lock, which also guards
// the error count and the record of bound keycodes.
std::mutex g_mutex;
int g_x_errors = 0;

int count_error(Display*, XErrorEvent*) {
  ++g_x_errors;
  return 0;
}

// Protocol errors caused by our own requests (a window gone meanwhile, a
// refused keymap change) are counted instead of reaching Xlib's default
// handler, which ends the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : d_(d) {
    XSync(d_, False);
    g_x_errors = 0;
    old_ = XSetErrorHandler(count_error);
  }
  ~ErrorTrap() {
    XSync(d_, False);
    XSetErrorHandler(old_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed() {
    XSync(d_, False);
    return g_x_errors > 0;
  }

 private:
  Display* d_;
  XErrorHandler old_;
};

struct Key {
  KeyCode code;
  bool shift;
};

// The core keymap as read once per typing; only the two levels of the first
// group count (plain and Shift), never AltGr levels.
class Keymap {
 public:
  explicit Keymap(Display* d) {
    XDisplayKeycodes(d, &min_, &max_);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &width_);
    if (syms != nullptr) {
      syms_.assign(syms, syms + static_cast<size_t>(max_ - min_ + 1) * width_);
      XFree(syms);
    } else {
      width_ = 0;
    }
  }

  int width() const { return width_; }

  std::optional<Key> find(KeySym ks) const {
    if (width_ == 0 || ks == NoSymbol) {
      return std::nullopt;
    }
    for (int level = 0; level < std::min(width_, 2); ++level) {
      for (int code = min_; code <= max_; ++code) {
        if (at(code, level) == ks) {
          return Key{static_cast<KeyCode>(code), level == 1};
        }
      }
    }
    return std::nullopt;
  }

  // A keycode with no keysym at all, searched from the top where the
  // keycodes no keyboard sends live; 0 when there is none.
  KeyCode spare() const {
    for (int code = max_; code >= min_ && width_ > 0; --code) {
      bool empty = true;
      for (int level = 0; level < width_ && empty; ++level) {
        empty = at(code, level) == NoSymbol;
      }
      if (empty) {
        return static_cast<KeyCode>(code);
      }
    }
    return 0;
  }

  std::vector<KeySym> row(KeyCode code) const {
    auto first = syms_.begin() + static_cast<long>(code - min_) * width_;
    return {first, first + width_};
  }

  void set_row(KeyCode code, const std::vector<KeySym>& row) {
    std::copy(row.begin(), row.end(), syms_.begin() + static_cast<long>(code - min_) * width_);
  }

 private:
  KeySym at(int code, int level) const { return syms_[static_cast<size_t>((code - min_) * width_ + level)]; }

  int min_ = 0;
  int max_ = -1;
  int width_ = 0;
  std::vector<KeySym> syms_;
};

bool is_cased(KeySym ks) {
  KeySym lower = NoSymbol;
  KeySym upper = NoSymbol;
  XConvertCase(ks, &lower, &upper);
  return lower != upper;
}

// Spare keycodes bound to characters the keymap has no key for, with what
// they held before; put back by a worker once typing has been idle for
// RESTORE_GRACE, and at exit.
class Bindings {
 public:
  struct Bound {
    std::vector<KeySym> original;
    KeySym first;  // what the first level holds while bound
  };

  ~Bindings() {
    {
      std::lock_guard lock(g_mutex);
      stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
      worker_.join();
    }
    std::lock_guard lock(g_mutex);
    restore_locked();
  }

  // Binds `ks` to a spare keycode (plain level the lower case, Shift level
  // the upper case, so the key behaves like a letter key); caller holds g_mutex.
  std::optional<Key> bind(Display* d, Keymap& map, KeySym ks) {
    const KeyCode code = map.spare();
    if (code == 0) {
      return std::nullopt;
    }
    KeySym lower = NoSymbol;
    KeySym upper = NoSymbol;
    XConvertCase(ks, &lower, &upper);
    std::vector<KeySym> row(static_cast<size_t>(map.width()), NoSymbol);
    row[0] = lower;
    if (lower != upper && row.size() > 1) {
      row[1] = upper;
    }
    bound_[code] = Bound{map.row(code), row[0]};
    XChangeKeyboardMapping(d, code, map.width(), row.data(), 1);
    map.set_row(code, row);
    // The spare key itself, even where another key has the same keysym
    // (typing without `hid` binds every character).
    return Key{code, ks != row[0]};
  }

  // Caller holds g_mutex.
  void schedule_restore() {
    if (bound_.empty()) {
      return;
    }
    deadline_ = std::chrono::steady_clock::now() + RESTORE_GRACE;
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

  // Caller holds g_mutex; false when the server refused part of the restore.
  bool restore_locked() {
    if (bound_.empty()) {
      return true;
    }
    bool ok = true;
    Connection c;
    if (c.get() != nullptr) {
      Display* d = c.get();
      ErrorTrap trap(d);
      for (const auto& [code, b] : bound_) {
        int width = 0;
        KeySym* now = XGetKeyboardMapping(d, code, 1, &width);
        // Somebody else may have re-bound the key meanwhile; theirs stays.
        const bool ours = now != nullptr && width > 0 && now[0] == b.first;
        if (now != nullptr) {
          XFree(now);
        }
        if (ours) {
          std::vector<KeySym> row = b.original;
          XChangeKeyboardMapping(d, code, static_cast<int>(row.size()), row.data(), 1);
        }
      }
      ok = !trap.failed();
    }
    // Without a server the bindings went with it.
    bound_.clear();
    return ok;
  }

 private:
  void run() {
    std::unique_lock lock(g_mutex);
    while (!stop_) {
      if (bound_.empty()) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        restore_locked();
      } else {
        wake_.wait_until(lock, deadline_);
      }
    }
  }

  std::map<KeyCode, Bound> bound_;
  std::chrono::steady_clock::time_point deadline_{};
  std::condition_variable wake_;
  std::thread worker_;
  bool stop_ = false;
};

Bindings& bindings() {
  static Bindings b;
  return b;
}

bool caps_lock_on(Display* d) {
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
    return false;
  }
  return (state.locked_mods & LockMask) != 0;
}

std::optional<unsigned long> card32_property(Display* d, Window w, const char* name, Atom type) {
  const Atom prop = XInternAtom(d, name, True);
  if (prop == None) {
    return std::nullopt;
  }
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> value;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && actual == type && format == 32 && count >= 1) {
    value = reinterpret_cast<unsigned long*>(data)[0];  // format-32 data comes as longs
  }
  if (data != nullptr) {
    XFree(data);
  }
  return value;
}

// The window a window manager reports active, else the one holding the
// input focus; None when nothing (or the pointer root) has it.
Window focused_window(Display* d) {
  const Window root = DefaultRootWindow(d);
  if (auto active = card32_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != None) {
    return static_cast<Window>(*active);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == PointerRoot) {
    return None;
  }
  return focus;
}

bool same_machine(Display* d, Window w) {
  XTextProperty prop{};
  if (XGetWMClientMachine(d, w, &prop) == 0 || prop.value == nullptr) {
    return true;  // not stated: the process id alone decides
  }
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  const bool same = std::strncmp(reinterpret_cast<const char*>(prop.value), host, prop.nitems) == 0 &&
                    std::strlen(host) == prop.nitems;
  XFree(prop.value);
  return same;
}

bool tap(Display* d, KeyCode code, std::optional<KeyCode> shift) {
  bool ok = true;
  if (shift) {
    ok = XTestFakeKeyEvent(d, *shift, True, CurrentTime) != 0 && ok;
  }
  ok = XTestFakeKeyEvent(d, code, True, CurrentTime) != 0 && ok;
  ok = XTestFakeKeyEvent(d, code, False, CurrentTime) != 0 && ok;
  if (shift) {
    ok = XTestFakeKeyEvent(d, *shift, False, CurrentTime) != 0 && ok;
  }
  // One character per injection: everything is at the server before the gap.
  XSync(d, False);
  return ok;
}

}  // namespace

namespace {

bool xtest_reachable() {
  static const bool reachable = log_errors("autotype.AVAILABLE", [] {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      return false;  // a Wayland session without X, or no desktop at all
    }
    std::lock_guard lock(g_mutex);
    Connection c;
    if (c.get() == nullptr) {
      return false;
    }
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    return XTestQueryExtension(c.get(), &event, &error, &major, &minor) != 0;
  });
  return reachable;
}

}  // namespace

bool AVAILABLE() { return window_system_supported() && xtest_reachable(); }

// Runs op(display) under the lock on a connection of its own; false when
// typing is unavailable or the server cannot be reached.
template <typename F>
bool with_display(F&& op) {
  if (!AVAILABLE()) {
    return false;
  }
  std::lock_guard lock(g_mutex);
  Connection c;
  return c.get() != nullptr && op(c.get());
}

bool foreground_is_self() {
  return log_errors("autotype.foreground_is_self", [] {
    return with_display([](Display* d) {
      ErrorTrap trap(d);
      const Window root = DefaultRootWindow(d);
      const Atom cardinal = XA_CARDINAL;
      // The focus may sit on a child of a top-level window (or on a window
      // manager's frame around it): walk up to the first window that names
      // its process.
      for (Window w = focused_window(d); w != None && w != root;) {
        if (auto pid = card32_property(d, w, "_NET_WM_PID", cardinal)) {
          return !trap.failed() && *pid == static_cast<unsigned long>(getpid()) && same_machine(d, w);
        }
        Window root_return = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, w, &root_return, &parent, &children, &count) == 0) {
          return false;
        }
        if (children != nullptr) {
          XFree(children);
        }
        w = parent;
      }
      return false;
    });
  });
}

bool type_text(const std::string& text, bool enter, double delay, bool hid) {
  return log_errors("autotype.type_text", [&] {
    return !text.empty() && with_display([&](Display* d) {
      const std::u32string chars = detail::decode_text(text);
      ErrorTrap trap(d);
      Keymap map(d);
      const KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);

      // Characters without a key get one up front, so the receiver sees a
      // single settled keymap change before the first key event.
      std::map<KeySym, Key> keys;
      bool bound_any = false;
      for (char32_t ch : chars) {
        const KeySym ks = detail::keysym_of(ch);
        if (ks == NoSymbol || keys.count(ks)) {
          continue;
        }
        // Return and Tab always use their own keys; without `hid` the rest go
        // through Unicode keysyms on spare keys.
        const bool own_key = hid || ks == XK_Return || ks == XK_Tab;
        std::optional<Key> key = own_key ? map.find(ks) : std::nullopt;
        if (!key) {
          key = bindings().bind(d, map, ks);
          bound_any = bound_any || key.has_value();
        }
        if (key) {
          keys[ks] = *key;
        }
      }
      if (trap.failed()) {
        bindings().schedule_restore();
        return false;
      }

      auto send_char = [&](char32_t ch) {
        const auto it = keys.find(detail::keysym_of(ch));
        if (it == keys.end()) {
          return detail::Sent::skipped;
        }
        bool shift = it->second.shift;
        // Caps Lock turns a letter key's plain level upper-case; Shift then
        // gives the lower case, so it is inverted for letters while it is on.
        if (is_cased(it->first) && caps_lock_on(d)) {
          shift = !shift;
        }
        if (shift && shift_code == 0) {
          return detail::Sent::skipped;
        }
        const bool ok = tap(d, it->second.code, shift ? std::optional<KeyCode>(shift_code) : std::nullopt);
        return ok && !trap.failed() ? detail::Sent::ok : detail::Sent::refused;
      };
      auto send_enter = [&] {
        const auto ret = map.find(XK_Return);
        return ret && tap(d, ret->code, std::nullopt) && !trap.failed();
      };
      const bool ok = detail::drive(chars, enter, delay, send_char, send_enter);
      if (bound_any) {
        bindings().schedule_restore();
      }
      return ok;
    });
  });
}

bool detail::restore_keymap_now() {
  std::lock_guard lock(g_mutex);
  return bindings().restore_locked();
}

}  // namespace velmo::autotype
#endif
