#include "core/platform/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace velmo::test {

namespace {

// Starts argv[0] (searched in PATH) with the extra environment; `keep_fd`
// stays open in the child. Returns -1 when the fork fails; a failed exec
// exits the child with 127.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log, int keep_fd = -1) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  const int out = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  const int in = open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) close(fd);
  setpgid(0, 0);
  execvpe(argp[0], argp.data(), envp.data());
  _exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log, int keep_fd)
    : pid_(spawn(argv, env, log, keep_fd)) {}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void Child::stop() {
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (!wait_for([this] { return !running(); }, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

Xvfb::Xvfb(const std::string& log) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // -noreset: by default the server starts over whenever its last client
  // leaves, and a connection opened meanwhile fails (XOpenDisplay gives
  // NULL); between two tests that is the normal case.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-noreset"},
      std::map<std::string, std::string>{}, log, fds[1]);
  close(fds[1]);
  // The server writes its display number once it accepts clients; a loaded
  // machine can take a while to compile the keymap.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    if (poll(&p, 1, 200) > 0) {
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  const auto nl = number.find('\n');
  if (nl != std::string::npos) display_.append(":").append(number, 0, nl);
}

Xvfb::~Xvfb() = default;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace velmo::test
