#pragma once
// A private X server (Xvfb) and child processes for tests that need a real
// display: keyboard focus in another program, typing through XTest.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmo::test {

// A program started in the background; stopped (TERM, then KILL) when the
// object goes.
class Child {
 public:
  // `env` adds to (or replaces in) this process's environment; standard
  // output and error go to `log` (appended) or nowhere; `keep_fd` is
  // passed on open.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& log = "", int keep_fd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Xvfb on a display number it picks itself (-displayfd), so parallel tests
// never collide. ok() is false when Xvfb is missing or did not come up.
class Xvfb {
 public:
  explicit Xvfb(const std::string& log = "");
  ~Xvfb();
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::string display_;
  std::unique_ptr<Child> server_;
};

// Polls `done` every 20 ms until it is true or `timeout` has passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The lines of a text file, empty when it does not exist.
std::vector<std::string> file_lines(const std::string& path);

}  // namespace velmo::test
