#pragma once
// An exclusive lock shared between processes (the desktop program and the
// command-line tool work on the same folder), held for the object's lifetime.
// The lock file itself stays in place: removing it would let two processes
// lock two different files of the same name.
#include <chrono>
#include <filesystem>

namespace velmo {

class FileLock {
 public:
  // Waits up to `patience` for the lock, creating the file if missing; throws
  // std::runtime_error when it cannot be had.
  explicit FileLock(const std::filesystem::path& path,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(10000));
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace velmo
