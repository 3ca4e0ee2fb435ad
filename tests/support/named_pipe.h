#pragma once
// A named pipe nobody else opens: opening it to read waits for a writer, and
// opening it to write waits for a reader. A watchdog opens both ends once
// `patience` has passed (and again every few milliseconds until the pipe goes),
// so code that still waits on the pipe is released and its test fails instead
// of hanging.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace velmo::test {

class NamedPipe {
 public:
  explicit NamedPipe(std::filesystem::path path, std::chrono::milliseconds patience = std::chrono::seconds(3))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the named pipe " + path_.string());
    ::signal(SIGPIPE, SIG_IGN);  // a released writer finds its reader gone
    watchdog_ = std::thread([this, patience] {
      const auto until = std::chrono::steady_clock::now() + patience;
      while (!done_) {
        if (std::chrono::steady_clock::now() >= until) release();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~NamedPipe() {
    done_ = true;
    watchdog_.join();
  }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  void release() const {
    const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    const int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    if (r >= 0) ::close(r);
  }

  std::filesystem::path path_;
  std::atomic<bool> done_{false};
  std::thread watchdog_;
};

}  // namespace velmo::test
