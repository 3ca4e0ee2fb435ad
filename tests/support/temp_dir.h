#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmo::test {

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for a scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value);
  ~EnvGuard();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
// The text of the failure f raises, or "(no failure)".
std::string what_of(const std::function<void()>& f);
void write_file(const std::filesystem::path& p, const std::string& text);

}  // namespace velmo::test
