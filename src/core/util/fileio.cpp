/*
 * Opens, reads and writes files named by UTF-8 paths, turning failures into FileError with a
 * readable reason. Whole-file reads and writes go through open_file, which accepts regular files
 * only, so a pipe or device is refused instead of blocking or swallowing data. The atomic write
 * builds on the plain one: it fills a temporary file beside the target, syncs it, then renames it
 * over the target.
 */
#include "core/util/fileio.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velmo::fileio {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// The bare reason travels beside the full message, so a caller can report it again under another
// path.
[[noreturn]] void fail(const char* verb, const std::string& path, const std::string& reason) {
  throw FileError(std::string("cannot ") + verb + " " + path + ": " + reason, reason);
}

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// Covers only what the system already holds, so the stream must be flushed before this call.
bool sync_to_disk(std::FILE* f) {
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return ::fsync(fileno(f)) == 0;
#endif
}

// Moves from onto to, replacing to; on failure returns the reason.
std::string replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return "";
  return std::system_category().message(static_cast<int>(GetLastError()));
#else
  if (::rename(from.c_str(), to.c_str()) == 0) return "";
  return errno_text(errno);
#endif
}

std::string not_a_file(const std::string& kind) { return "it is " + kind + ", not a file"; }

const char* verb_of(const char* mode) { return mode[0] == 'r' ? "read" : "write"; }

}  // namespace

// The char8_t string makes the path decode as UTF-8; a plain char string would be read in the
// native narrow encoding, which on Windows may differ.
fs::path path_of(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Gives nullopt for a regular or missing file and also when the status cannot be read, leaving the
// open call that follows to report the real error.
std::optional<std::string> special_kind(const std::string& path) {
  std::error_code ec;
  switch (fs::status(path_of(path), ec).type()) {
    case fs::file_type::regular:
    case fs::file_type::not_found:
    case fs::file_type::none: return std::nullopt;
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::character:
    case fs::file_type::block: return "a device";
    case fs::file_type::socket: return "a socket";
    default: return ec ? std::nullopt : std::optional<std::string>("a special file");
  }
}

std::ifstream open_in(const std::string& path, std::ios::openmode mode) {
  if (special_kind(path)) return std::ifstream();
  return std::ifstream(path_of(path), mode | std::ios::in);
}

std::ofstream open_out(const std::string& path, std::ios::openmode mode) {
  if (special_kind(path)) return std::ofstream();
  return std::ofstream(path_of(path), mode | std::ios::out);
}

std::FILE* open_file(const std::string& path, const char* mode) {
  const char* verb = verb_of(mode);
#ifdef _WIN32
  if (auto kind = special_kind(path)) fail(verb, path, not_a_file(*kind));
  const std::wstring wide_mode(mode, mode + std::strlen(mode));  // modes are plain ASCII
  std::FILE* f = _wfopen(path_of(path).c_str(), wide_mode.c_str());
  if (!f) fail(verb, path, errno_text(errno));
  // Device names (CON, NUL, COM1) and pipes open like files.
  const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))));
  if (type != FILE_TYPE_DISK) {
    std::fclose(f);
    fail(verb, path, not_a_file(type == FILE_TYPE_PIPE ? "a named pipe" : "a device"));
  }
  return f;
#else
  // Opened without waiting, so a named pipe with no writer cannot hold us
  // before the descriptor tells what it is.
  const bool both = std::strchr(mode, '+') != nullptr;
  // "r+" gives O_RDWR without O_CREAT, so a missing file fails, while "w+" adds creation and
  // truncation.
  int flags = both ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, because the status lookup below may overwrite errno.
    const int err = errno;
    if (auto kind = special_kind(path)) fail(verb, path, not_a_file(*kind));  // a pipe nobody reads: ENXIO
    fail(verb, path, errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(verb, path, errno_text(err));
  }
  // Judges the opened descriptor rather than the path, which could name something else by now; the
  // path is asked again only to word the message.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(verb, path, not_a_file(special_kind(path).value_or("a special file")));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) {
    const int err = errno;
    ::close(fd);
    fail(verb, path, errno_text(err));
  }
  return f;
#endif
}

std::string read_bytes(const std::string& path, std::size_t max_bytes) {
  std::FILE* f = open_file(path, "rb");
  std::string out;
  std::error_code ec;
  const auto size = fs::file_size(path_of(path), ec);
  // The size only saves reallocations. The limit is enforced in the loop, since the file may grow
  // or its size be unavailable.
  if (!ec && size <= max_bytes) out.reserve(static_cast<std::size_t>(size));
  char buf[1 << 16];
  std::string failure;
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    // out never exceeds max_bytes, so the subtraction cannot wrap, whereas adding the sizes could.
    // With a limit of 100000, a first read of 65536 leaves 34464, and a second read of 40000 stops
    // here.
    if (n > max_bytes - out.size()) {
      failure = "the file is larger than " + std::to_string(max_bytes) + " bytes";
      break;
    }
    out.append(buf, n);
    // A short count means end of file or an error, and ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f)) failure = errno_text(errno);
      break;
    }
  }
  // Failures are only noted inside the loop, so the file is closed before anything is thrown.
  std::fclose(f);
  if (!failure.empty()) fail("read", path, failure);
  return out;
}

void write_bytes(const std::string& path, std::string_view bytes, bool sync) {
  std::FILE* f = open_file(path, "wb");
  int err = 0;
  // fwrite may only fill the buffer, so a full disk can first show up at the flush.
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0) err = errno;
  if (!err && sync && !sync_to_disk(f)) err = errno;
  // The close runs whatever happened before, and its own error counts only when no earlier one was
  // kept.
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) fail("write", path, errno_text(err));
}

void write_bytes_atomic(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  // Unique per process and per call: two processes sharing the data folder
  // never write into each other's temporary file.
  const std::string tmp = path + ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(counter++);
  try {
    write_bytes(tmp, bytes, true);
  } catch (const FileError& e) {
    std::error_code ec;
    fs::remove(path_of(tmp), ec);
    // Names the file the caller asked for, not the temporary one. The removal uses an error code
    // so it cannot throw in place of this error.
    fail("write", path, e.reason);
  }
  // Only reached once the new bytes are synced and closed; until then the target keeps its old
  // content.
  const std::string reason = replace_file(path_of(tmp), path_of(path));
  if (!reason.empty()) {
    std::error_code ec;
    fs::remove(path_of(tmp), ec);
    fail("write", path, reason);
  }
}

}  // namespace velmo::fileio
