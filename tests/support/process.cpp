/*
 * Runs test programs as child processes and gathers their output, exit code and memory use. Input
 * and both output streams pass through temporary files that share one name stem, so the parent
 * writes the input before the fork and reads the results after the child has ended. Small helpers
 * supply a program path and a port number.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace velmo::test {

std::string bin_path(const std::string& name) { return std::string(VELMO_BIN_DIR) + "/" + name; }

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero from the braces above, so bind lets the kernel pick one and getsockname
  // reads the choice back into a.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {
std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}
}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::string& stdin_text) {
  namespace fs = std::filesystem;
  fs::path outp = fs::temp_directory_path() / ("velmo-proc-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
  fs::path errp = outp;
  errp += ".err";
  fs::path inp = outp;
  inp += ".in";
  {
    FILE* f = std::fopen(inp.c_str(), "wb");
    std::fwrite(stdin_text.data(), 1, stdin_text.size(), f);
    std::fclose(f);
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Runs after the fork, so the test's own environment is untouched; variables not listed are
    // inherited.
    for (const auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    int in = open(inp.c_str(), O_RDONLY);
    int out = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The streams must be in place on 0 to 2 before everything from 3 up is closed.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);  // the child holds none of the test's files (a build lock among them)
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ProcessResult r;
  r.peak_rss_kb = usage.ru_maxrss;
  // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int fo = open(outp.c_str(), O_RDONLY), fe = open(errp.c_str(), O_RDONLY);
  r.out = slurp(fo);
  r.err = slurp(fe);
  close(fo);
  close(fe);
  std::error_code ec;
  fs::remove(outp, ec);
  fs::remove(errp, ec);
  fs::remove(inp, ec);
  return r;
}

}  // namespace velmo::test
