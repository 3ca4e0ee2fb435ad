#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmo::test {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  // Peak resident memory of the program, in KiB (the kernel's accounting at
  // exit). It counts the caller's own resident size at the call too, since the
  // child starts as a copy of it: keep the caller small when the figure matters.
  long peak_rss_kb = 0;
};

// Runs a program (no shell) with extra environment variables, feeding stdin_text.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& stdin_text = "");

// A TCP port on 127.0.0.1 that was free a moment ago (for servers the tests start).
int free_loopback_port();

// Path of a program built into the build's bin folder.
std::string bin_path(const std::string& name);

}  // namespace velmo::test
