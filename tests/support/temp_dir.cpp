/*
 * Gives tests scoped state that is undone on destruction, a temporary folder or an environment
 * variable, plus helpers for file contents and exception texts. Each constructor records what its
 * destructor needs to clean up or restore.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace velmo::test {

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    // False means the folder already exists, so another number is drawn instead of sharing it.
    if (std::filesystem::create_directories(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken write permission off the folder, which would block the removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate getenv's pointer.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) setenv(name_.c_str(), value->c_str(), 1);
  else unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace velmo::test
