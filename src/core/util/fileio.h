#pragma once
// Every file the program opens goes through here. Paths are UTF-8 text in the
// core; Windows would read a narrow path in the ANSI code page, so a user
// folder such as "José" or an item label in Cyrillic would not open. These
// helpers turn UTF-8 into the platform's own path form (wide on Windows).
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::fileio {

// What the byte helpers throw: what() is the whole message, reason the part
// after "cannot read {path}: " (for callers that phrase their own message).
struct FileError : std::runtime_error {
  FileError(const std::string& message, std::string why) : std::runtime_error(message), reason(std::move(why)) {}
  std::string reason;
};

// UTF-8 text to a filesystem path and back, the same on every platform.
std::filesystem::path path_of(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& p);

// What the path names when that is not a regular file: "a folder", "a named
// pipe", "a device", "a socket" or "a special file"; nothing for a regular
// file or a path that does not exist. Opening a pipe or a device waits for a
// writer or for the device, perhaps for ever, so every opening below refuses
// them (and folders), and readers that hand a path to a library check here
// first.
std::optional<std::string> special_kind(const std::string& path);

// Streams on a UTF-8 path; check is_open() as with any stream. A path that is
// not a regular file gives a stream that is not open.
std::ifstream open_in(const std::string& path, std::ios::openmode mode = std::ios::binary);
std::ofstream open_out(const std::string& path, std::ios::openmode mode = std::ios::binary | std::ios::trunc);
// C stream on a UTF-8 path ("rb", "wb", ...), never nullptr. Throws
// "cannot read {path}: {reason}" ("cannot write" for the writing modes),
// the reason "it is a named pipe, not a file" and so on for what special_kind
// names.
std::FILE* open_file(const std::string& path, const char* mode);

inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// The whole file. Throws "cannot read {path}: {reason}", also when the file
// holds more than max_bytes (so a hostile file cannot exhaust memory).
std::string read_bytes(const std::string& path, std::size_t max_bytes = NO_LIMIT);
// Replaces the file's content. Throws "cannot write {path}: {reason}".
// With sync the data is flushed to the disk before returning.
void write_bytes(const std::string& path, std::string_view bytes, bool sync = false);
// Writes a synced temporary file beside the target and moves it into place,
// so a reader (or a crash) sees either the old file or the new one, whole.
void write_bytes_atomic(const std::string& path, std::string_view bytes);

}  // namespace velmo::fileio
