#include "core/util/file_lock.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/util/fileio.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace velmo {
namespace {

constexpr std::chrono::milliseconds LOCK_POLL{20};

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
  throw std::runtime_error("cannot lock " + fileio::utf8_of(path) + ": " + why);
}

}  // namespace

#ifdef _WIN32

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(path, std::system_category().message(static_cast<int>(GetLastError())));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      fail(path, err == ERROR_LOCK_VIOLATION ? "another program holds it"
                                             : std::system_category().message(static_cast<int>(err)));
    }
    std::this_thread::sleep_for(LOCK_POLL);
  }
  handle_ = h;
}

FileLock::~FileLock() {
  OVERLAPPED at{};
  UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &at);
  CloseHandle(static_cast<HANDLE>(handle_));
}

#else

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  // flock, not fcntl: its lock belongs to this open file, so two threads (or
  // two objects) of one process also exclude each other, and closing some
  // other descriptor of the file elsewhere in the process does not drop it.
  // Read access is all a lock needs, so a file created by another account
  // sharing the folder locks as well.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, std::generic_category().message(errno));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      fail(path, err == EWOULDBLOCK ? "another program holds it" : std::generic_category().message(err));
    }
    std::this_thread::sleep_for(LOCK_POLL);
  }
  fd_ = fd;
}

FileLock::~FileLock() { ::close(fd_); }  // closing the file releases the lock

#endif

}  // namespace velmo
