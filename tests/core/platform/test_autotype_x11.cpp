// Typing through XTest on a private X server into another program's text
// field, and the desktop program doing it by itself after a hands-free scan.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/autotype.h"
#include "core/platform/autotype_internal.h"
#include "core/platform/x_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmo::test {
namespace {

using namespace std::chrono_literals;
namespace autotype = velmo::autotype;

// Generous: a loaded 2-core machine starts Qt programs slowly.
constexpr auto STARTUP = 90s;
constexpr auto ARRIVAL = 30s;

// One X server for the whole program: AVAILABLE() is decided once per
// process, so DISPLAY is set before anything asks.
class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<TempDir>("velmo-xtest");
    server = std::make_unique<Xvfb>((dir->path() / "xvfb.log").string());
    if (server->ok()) setenv("DISPLAY", server->display().c_str(), 1);
  }
  void TearDown() override {
    // Nothing may stay bound on a server that is about to go.
    autotype::detail::restore_keymap_now();
    server.reset();
  }
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Xvfb> server;
};
XEnvironment* const g_x = static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));

// The text-field program; its report file says when it has the focus and
// what arrived with each Enter.
class Target {
 public:
  explicit Target(const std::string& name)
      : out_((g_x->dir->path() / (name + ".txt")).string()),
        child_({bin_path("velmo-type-target"), out_}, {{"QT_QPA_PLATFORM", "xcb"}},
               (g_x->dir->path() / (name + ".log")).string()) {}
  bool wait_ready() {
    return wait_for([&] { return !lines().empty() && lines().back() == "ready"; }, STARTUP);
  }
  std::vector<std::string> entered() const {
    std::vector<std::string> out;
    for (const auto& l : file_lines(out_))
      if (l.rfind("enter:", 0) == 0) out.push_back(l.substr(6));
    return out;
  }
  std::vector<std::string> lines() const { return file_lines(out_); }

 private:
  std::string out_;
  Child child_;
};

struct Display_ {
  Display* d = XOpenDisplay(nullptr);
  ~Display_() {
    if (d) XCloseDisplay(d);
  }
};

std::vector<KeySym> keymap(Display* d) {
  int min = 0, max = 0, width = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &width);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * width);
  XFree(syms);
  return out;
}

class X11Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_x->server->ok()) GTEST_SKIP() << "Xvfb did not start (is it installed?)";
  }
};

TEST_F(X11Typing, TextArrivesIntactInTheFocusedFieldOfAnotherProgram) {
  ASSERT_TRUE(autotype::AVAILABLE());
  Target target("typing");
  ASSERT_TRUE(target.wait_ready());
  EXPECT_FALSE(autotype::foreground_is_self());
  Display_ x;
  ASSERT_NE(x.d, nullptr);
  const auto before = keymap(x.d);

  // Plain keys with Shift; keysyms the keymap lacks on borrowed keys; Caps
  // Lock on leaves the case as written, also on a borrowed letter key;
  // without `hid` every character goes through a borrowed key.
  struct {
    std::string text;
    bool caps;
    bool hid;
  } texts[] = {
      {"Order 42: Ab-Z_x/9", false, true},
      {"Preis \xE2\x80\x94 12 \xC3\x97 \xC3\xBC \xE2\x82\xAC", false, true},  // — × ü €
      {"SKU-Ab1 \xC3\xBC\xC3\x9C", true, true},                               // üÜ
      {"aB-\xC3\xBC", true, false},
  };
  std::vector<std::string> want;
  for (const auto& [text, caps, hid] : texts) {
    SCOPED_TRACE(text);
    XkbLockModifiers(x.d, XkbUseCoreKbd, LockMask, caps ? LockMask : 0);
    XSync(x.d, False);
    EXPECT_TRUE(autotype::type_text(text, true, autotype::CHAR_DELAY, hid));
    want.push_back(text);
    EXPECT_TRUE(wait_for([&] { return target.entered().size() >= want.size(); }, ARRIVAL));
  }
  XkbLockModifiers(x.d, XkbUseCoreKbd, LockMask, 0);
  XSync(x.d, False);
  EXPECT_EQ(target.entered(), want);

  // Without Enter the text waits in the field; the next Enter submits it.
  EXPECT_TRUE(autotype::type_text("abc", false));
  EXPECT_TRUE(autotype::type_text("d", true));
  EXPECT_TRUE(wait_for([&] { return target.entered().size() > want.size(); }, ARRIVAL));
  EXPECT_EQ(target.entered().back(), "abcd");
  EXPECT_FALSE(autotype::type_text("", true));

  // The borrowed keys get their old (empty) mapping back.
  EXPECT_TRUE(autotype::detail::restore_keymap_now());
  EXPECT_EQ(keymap(x.d), before);
}

// Drawn natively on Wayland (or off screen), our windows are invisible to
// the "our own window is in front" check, which would then wave typing
// through into whatever X program has the X focus: nothing is typed there,
// though an X server with XTest is right at hand.
TEST_F(X11Typing, NothingIsTypedWhileOurWindowsAreNotX11Windows) {
  Target target("elsewhere");
  ASSERT_TRUE(target.wait_ready());
  struct {
    const char* window_system;
    bool types;
  } cases[] = {{"wayland", false}, {"offscreen", false}, {"xcb", true}, {"", true}};
  size_t arrived = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_system);
    autotype::set_window_system(c.window_system);
    EXPECT_EQ(autotype::AVAILABLE(), c.types);
    EXPECT_EQ(autotype::type_text("W-1", true), c.types);
    if (c.types) {
      ++arrived;
      EXPECT_TRUE(wait_for([&] { return target.entered().size() >= arrived; }, ARRIVAL));
    }
  }
  autotype::set_window_system("");
  // The refused ones never reached the field, not even late.
  EXPECT_EQ(target.entered(), std::vector<std::string>(2, "W-1"));
}

TEST_F(X11Typing, ForegroundIsSelfFollowsTheFocusUpToTheTopLevelWindow) {
  Display_ x;
  ASSERT_NE(x.d, nullptr);
  const Window root = DefaultRootWindow(x.d);
  const Window top = XCreateSimpleWindow(x.d, root, 0, 0, 200, 100, 0, 0, 0);
  const Window child = XCreateSimpleWindow(x.d, top, 10, 10, 50, 50, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(x.d, top, XInternAtom(x.d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(x.d, top);
  XMapWindow(x.d, child);
  XSync(x.d, False);
  ASSERT_TRUE(wait_for(
      [&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(x.d, child, &a) && a.map_state == IsViewable;
      },
      ARRIVAL));
  for (Window w : {top, child}) {
    XSetInputFocus(x.d, w, RevertToParent, CurrentTime);
    XSync(x.d, False);
    EXPECT_TRUE(autotype::foreground_is_self()) << (w == top ? "top" : "child");
  }
  // Another process's window: a stranger's pid.
  const unsigned long other = pid + 1;
  XChangeProperty(x.d, top, XInternAtom(x.d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&other), 1);
  XSync(x.d, False);
  EXPECT_FALSE(autotype::foreground_is_self());
  XSetInputFocus(x.d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(x.d, False);
  EXPECT_FALSE(autotype::foreground_is_self());
  XDestroyWindow(x.d, top);
  XSync(x.d, False);
}

// The top-level window of process `pid` that is on screen, or None.
Window window_of(Display* d, pid_t pid) {
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return false;
  Window found = None;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XWindowAttributes a{};
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid))
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// The desktop program in the background, fed by a rendered image sequence,
// scans a part laid down by itself and types the item into the order form
// that holds the focus; Caps Lock is on and the text carries characters the
// keymap has no key for.
TEST_F(X11Typing, HandsFreeScanIsTypedIntoTheProgramInFront) {
#ifndef VELMO_HAVE_SCANNING_SCREEN
  GTEST_SKIP() << "the desktop program has no Scan & Find screen with hands-free scanning yet";
#endif
  TempDir work("velmo-handsfree");
  const std::string data = (work / "data").string();
  auto run = [&](const std::string& program, const std::vector<std::string>& args) {
    auto r = run_process(bin_path(program), args, {{"VELMOIDENTA_DATA_DIR", data}});
    EXPECT_EQ(r.exit_code, 0) << program << ": " << r.out << r.err;
  };
  const std::string part = "rect:60x30@150,100/10:textured";
  run("velmo-render-scene", {"--out", (work / "empty.png").string()});
  run("velmo-render-scene", {"--out", (work / "photo.png").string(), "--part", part});
  run("velmoidenta-cli", {"items", "add", "--name", "B\xC3\xBCrste \xE2\x80\x94 Typ A", "--sku", "Ab-12"});
  run("velmoidenta-cli", {"reference", (work / "empty.png").string()});
  run("velmoidenta-cli", {"enroll", "--sku", "Ab-12", (work / "photo.png").string()});
  for (const char* key : {"auto_type", "auto_trigger.enabled", "setup_wizard_done", "pin_setup_done"})
    run("velmoidenta-cli", {"config", "set", key, "true"});
  // The camera sees an empty tray until the form holds the focus; the frames
  // with the part are added then (the image-sequence source finds them when
  // it loops).
  const auto seq = work / "seq";
  run("velmo-render-scene", {"--sequence", seq.string(), "--empty-frames", "40", "--placed-frames", "0"});
  run("velmo-render-scene", {"--sequence", (work / "placed").string(), "--empty-frames", "0", "--placed-frames",
                             "120", "--part", "rect:60x30@160,95/40:textured", "--seed", "9"});
  ASSERT_FALSE(HasFailure());

  Display_ x;
  ASSERT_NE(x.d, nullptr);
  const auto before = keymap(x.d);
  const std::string app_log = (work / "app.log").string();
  Child app({bin_path("velmoidenta")},
            {{"QT_QPA_PLATFORM", "xcb"},
             {"VELMOIDENTA_DATA_DIR", data},
             {"VELMOIDENTA_CAMERA", (seq / "frame_%04d.png").string()},
             {"VELMOIDENTA_DEBUG_LOG", "1"}},
            app_log);
  Window app_window = None;
  ASSERT_TRUE(wait_for([&] { return (app_window = window_of(x.d, app.pid())) != None; }, STARTUP))
      << read_file(app_log);
  Target form("form");
  ASSERT_TRUE(form.wait_ready()) << read_file(app_log);
  XkbLockModifiers(x.d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(x.d, False);
  for (int i = 0; i < 120; ++i) {
    char from[32], to[32];
    std::snprintf(from, sizeof from, "frame_%04d.png", i);
    std::snprintf(to, sizeof to, "frame_%04d.png", 40 + i);
    std::filesystem::rename(work / "placed" / from, seq / to);
  }

  const bool typed = wait_for([&] { return !form.entered().empty(); }, 120s);
  XkbLockModifiers(x.d, XkbUseCoreKbd, LockMask, 0);
  XSync(x.d, False);
  ASSERT_TRUE(typed) << read_file(app_log);
  EXPECT_EQ(form.entered().front(), "Ab-12 \xC2\xB7 B\xC3\xBCrste \xE2\x80\x94 Typ A") << read_file(app_log);
  // The program stayed in the background the whole time.
  EXPECT_EQ(form.lines().front(), "ready");
  for (const auto& line : form.lines()) EXPECT_NE(line, "focus-lost");
  // Its borrowed keys are given back a moment after the typing.
  EXPECT_TRUE(wait_for([&] { return keymap(x.d) == before; }, ARRIVAL));

  // A manual scan (Ctrl+Enter) with the program's own window in front types
  // nothing. The part stays on the tray from now on, so the watcher holds.
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d.png", i);
    std::filesystem::copy_file(seq / "frame_0040.png", work / "next.png");
    std::filesystem::rename(work / "next.png", seq / name);
  }
  XSetInputFocus(x.d, app_window, RevertToParent, CurrentTime);
  XSync(x.d, False);
  ASSERT_TRUE(wait_for([&] { return form.lines().back() == "focus-lost"; }, ARRIVAL));
  const std::string skipped = "autotype: skipped - Velmo is the foreground window";
  const KeyCode ctrl = XKeysymToKeycode(x.d, XK_Control_L), enter = XKeysymToKeycode(x.d, XK_Return);
  // The scan key is pressed again while a scan has not produced the line
  // yet (the first press may meet a busy screen).
  EXPECT_TRUE(wait_for(
      [&] {
        if (read_file(app_log).find(skipped) != std::string::npos) return true;
        for (auto [key, down] : {std::pair{ctrl, True}, {enter, True}, {enter, False}, {ctrl, False}})
          XTestFakeKeyEvent(x.d, key, down, CurrentTime);
        XSync(x.d, False);
        std::this_thread::sleep_for(2s);
        return false;
      },
      120s))
      << read_file(app_log);
  EXPECT_EQ(form.entered().size(), 1u);
}

}  // namespace
}  // namespace velmo::test
