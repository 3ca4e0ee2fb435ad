#pragma once
// Image files read and written through our own byte I/O (UTF-8 paths on every
// platform) and OpenCV's in-memory codecs. The header's size is checked before
// anything is decoded, so a small file that claims a huge picture is refused
// instead of taking gigabytes, and every failure reads the same plain way.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace velmo {

// Largest picture decoded: 50 megapixels (150 MB as 8-bit BGR).
inline constexpr long long MAX_IMAGE_PIXELS = 50'000'000;
// Largest image file read into memory.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = 256u << 20;
// Most memory one decoding may take: the 8-bit BGR picture plus the decoder's
// own buffers (a TIFF strip or tile at a time).
inline constexpr std::size_t MAX_DECODE_BYTES = 320u << 20;

struct ImageHeader {
  std::string format;  // "JPEG", "PNG", "BMP", "TIFF", "WebP", "PNM"
  long long width = 0;
  long long height = 0;
  // Bytes the decoder needs besides the picture itself (TIFF strip or tile buffers).
  double work_bytes = 0;
};

// Format and picture size from the first bytes of a file; throws
// std::runtime_error with the plain reason (unknown format, truncated header).
ImageHeader image_header(std::string_view bytes);

// The header of an image file, read from its first bytes only. Throws
// std::runtime_error "cannot read image {path}: {reason}".
ImageHeader read_image_header(const std::string& path);

// Decodes in-memory image bytes (cv::IMREAD_* flags). Throws
// std::runtime_error "cannot read image {name}: {reason}".
cv::Mat decode_image(std::string_view bytes, const std::string& name, int flags = cv::IMREAD_COLOR);
// Reads and decodes an image file; same failures as decode_image.
cv::Mat read_image(const std::string& path, int flags = cv::IMREAD_COLOR);

// A failure's text fit for a message: an OpenCV error (its source file, line
// and failed assertion) becomes plain words, its own text going to the log;
// any other text comes back as valid UTF-8.
std::string failure_message(const std::exception& e);

// Encodes by the path's extension (".png", ".jpg", ...) and writes the file;
// with atomic the bytes go through a temporary file moved into place. Throws
// std::runtime_error "cannot write image {path}: {reason}".
void write_image(const std::string& path, const cv::Mat& image, const std::vector<int>& params = {},
                 bool atomic = false);

}  // namespace velmo
