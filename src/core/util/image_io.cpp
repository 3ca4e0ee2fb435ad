#include "core/util/image_io.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace velmo {
namespace {

// The decoders' own limit on the pixels of a picture, so that whatever the
// header checks below miss, a decoder never allocates more than our limit.
// OpenCV reads it once, at the first decoding; this runs while the program
// loads, before any thread could decode or read the environment.
[[maybe_unused]] const bool decoder_limit_set = [] {
  const std::string pixels = std::to_string(MAX_IMAGE_PIXELS);
#ifdef _WIN32
  return _putenv_s("OPENCV_IO_MAX_IMAGE_PIXELS", pixels.c_str()) == 0;
#else
  return setenv("OPENCV_IO_MAX_IMAGE_PIXELS", pixels.c_str(), 1) == 0;
#endif
}();

// A reason without the "cannot read image {name}: " prefix.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::string_view;

uint32_t u8_at(Bytes b, size_t i) { return static_cast<unsigned char>(b[i]); }
uint32_t be16(Bytes b, size_t i) { return u8_at(b, i) << 8 | u8_at(b, i + 1); }
uint32_t le16(Bytes b, size_t i) { return u8_at(b, i + 1) << 8 | u8_at(b, i); }
uint32_t be32(Bytes b, size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
uint32_t le32(Bytes b, size_t i) { return le16(b, i + 2) << 16 | le16(b, i); }
uint32_t le24(Bytes b, size_t i) { return u8_at(b, i + 2) << 16 | le16(b, i); }

bool starts_with(Bytes b, Bytes prefix) { return b.substr(0, prefix.size()) == prefix; }

void need(Bytes b, size_t n, const char* format) {
  if (b.size() < n) throw Bad(std::string("truncated ") + format + " header");
}

// Walks the chunks up to IEND: a file cut short is refused before decoding,
// since the decoder would otherwise fail with its own text or half a picture.
ImageHeader png_header(Bytes b, bool whole_file) {
  need(b, 24, "PNG");
  if (b.substr(12, 4) != "IHDR") throw Bad("damaged PNG header");
  ImageHeader h{"PNG", be32(b, 16), be32(b, 20)};
  if (!whole_file) return h;
  size_t pos = 8;
  for (;;) {
    if (b.size() - pos < 12) throw Bad("truncated PNG");
    const uint64_t len = be32(b, pos);
    if (len > 0x7fffffffu) throw Bad("damaged PNG data");
    const Bytes type = b.substr(pos + 4, 4);
    if (b.size() - pos - 12 < len) throw Bad("truncated PNG");
    pos += 12 + static_cast<size_t>(len);
    if (type == "IEND") return h;
  }
}

bool is_sof(uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the markers up to EOI, skipping entropy-coded data; the frame header
// (SOF) gives the size. A file that ends before EOI is truncated: the decoder
// would fill the missing part with grey and call it a success.
ImageHeader jpeg_header(Bytes b, bool whole_file) {
  std::optional<ImageHeader> h;
  size_t pos = 2;
  const size_t n = b.size();
  for (;;) {
    while (pos < n && u8_at(b, pos) != 0xFF) ++pos;  // stray bytes: the decoder skips them too
    while (pos < n && u8_at(b, pos) == 0xFF) ++pos;
    if (pos >= n) break;
    const uint32_t m = u8_at(b, pos++);
    if (m == 0xD9) {
      if (!h) throw Bad("damaged JPEG data");
      return *h;
    }
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;  // markers without a length
    if (n - pos < 2) break;
    const size_t len = be16(b, pos);
    if (len < 2) throw Bad("damaged JPEG data");
    if (n - pos < len) break;
    if (is_sof(m) && !h) {
      if (len < 7) throw Bad("damaged JPEG header");
      h = ImageHeader{"JPEG", be16(b, pos + 5), be16(b, pos + 3)};
      if (!whole_file) return *h;
    }
    if (m == 0xDA && !h) throw Bad("damaged JPEG header");
    pos += len;
    if (m == 0xDA) {
      // Entropy-coded data runs to the next marker other than a stuffed zero or a restart.
      while (pos + 1 < n) {
        if (u8_at(b, pos) == 0xFF) {
          const uint32_t next = u8_at(b, pos + 1);
          if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
        }
        ++pos;
      }
      if (pos + 1 >= n) break;
    }
  }
  if (!whole_file && !h) throw Bad("truncated JPEG header");
  throw Bad("truncated JPEG");
}

ImageHeader bmp_header(Bytes b) {
  need(b, 26, "BMP");
  const uint32_t dib = le32(b, 14);
  if (dib == 12) return {"BMP", le16(b, 18), le16(b, 20)};
  const auto w = static_cast<int32_t>(le32(b, 18)), hgt = static_cast<int32_t>(le32(b, 22));
  return {"BMP", std::abs(static_cast<long long>(w)), std::abs(static_cast<long long>(hgt))};
}

// The first directory's fields that size the decoder's work. A field named
// twice is refused: the decoder takes the first entry, and a check that read
// another one would let a picture of any size through.
ImageHeader tiff_header(Bytes b) {
  need(b, 8, "TIFF");
  const bool le = b[0] == 'I';
  auto r16 = [&](size_t i) { return le ? le16(b, i) : be16(b, i); };
  auto r32 = [&](size_t i) { return le ? le32(b, i) : be32(b, i); };
  if (r16(2) != 42) throw Bad("unsupported TIFF variant");
  const size_t ifd = r32(4);
  if (ifd > b.size() || b.size() - ifd < 2) throw Bad("truncated TIFF header");
  const size_t count = r16(ifd);
  if ((b.size() - ifd - 2) / 12 < count) throw Bad("truncated TIFF header");
  enum { WIDTH, HEIGHT, BITS, SAMPLES, ROWS_PER_STRIP, TILE_WIDTH, TILE_HEIGHT, FIELDS };
  const uint32_t tags[FIELDS] = {256, 257, 258, 277, 278, 322, 323};
  long long v[FIELDS];
  std::fill(std::begin(v), std::end(v), -1);
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const auto* f = std::find(std::begin(tags), std::end(tags), r16(e));
    if (f == std::end(tags)) continue;
    long long& out = v[f - std::begin(tags)];
    if (out >= 0) throw Bad("damaged TIFF header (a size field given twice)");
    const uint32_t type = r16(e + 2), n = r32(e + 4);
    // Sizes hold one value; bits per sample one per sample, the first of which counts.
    if (n == 0 || (n != 1 && f != tags + BITS)) throw Bad("damaged TIFF header");
    const size_t width = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
    if (width == 0) throw Bad("damaged TIFF header");
    size_t at = e + 8;
    if (static_cast<uint64_t>(n) * width > 4) {
      at = r32(e + 8);
      if (at > b.size() || b.size() - at < width) throw Bad("truncated TIFF header");
    }
    out = width == 1 ? u8_at(b, at) : width == 2 ? r16(at) : r32(at);
  }
  if (v[WIDTH] < 0 || v[HEIGHT] < 0) throw Bad("damaged TIFF header");
  ImageHeader h{"TIFF", v[WIDTH], v[HEIGHT]};
  // The decoder reads a strip or a tile at a time into a buffer of 8-bit RGBA,
  // after the library has unpacked it at its own depth.
  const bool tiled = v[TILE_WIDTH] >= 0 || v[TILE_HEIGHT] >= 0;
  double tile_w = static_cast<double>(h.width), tile_h = static_cast<double>(h.height);
  if (tiled) {
    if (v[TILE_WIDTH] > 0) tile_w = static_cast<double>(v[TILE_WIDTH]);
    if (v[TILE_HEIGHT] > 0) tile_h = static_cast<double>(v[TILE_HEIGHT]);
  } else if (v[ROWS_PER_STRIP] > 0 && v[ROWS_PER_STRIP] < h.height) {
    tile_h = static_cast<double>(v[ROWS_PER_STRIP]);
  }
  const double samples = static_cast<double>(std::max(v[SAMPLES], 1ll));
  const double sample_bytes = static_cast<double>((std::max(v[BITS], 1ll) + 7) / 8);
  h.work_bytes = tile_w * tile_h * (4 + samples * sample_bytes);
  return h;
}

ImageHeader webp_header(Bytes b) {
  need(b, 30, "WebP");
  const Bytes chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (be16(b, 23) != 0x9d01 || u8_at(b, 25) != 0x2a) throw Bad("damaged WebP header");
    return {"WebP", le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (u8_at(b, 20) != 0x2f) throw Bad("damaged WebP header");
    const uint32_t bits = le32(b, 21);
    return {"WebP", (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") return {"WebP", le24(b, 24) + 1ll, le24(b, 27) + 1ll};
  throw Bad("damaged WebP header");
}

// "P1".."P6", then width and height as decimal text, with comments allowed.
ImageHeader pnm_header(Bytes b) {
  size_t pos = 2;
  long long v[2];
  for (long long& out : v) {
    for (;;) {
      while (pos < b.size() && std::isspace(u8_at(b, pos))) ++pos;
      if (pos < b.size() && b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n') ++pos;
        continue;
      }
      break;
    }
    if (pos >= b.size() || !std::isdigit(u8_at(b, pos))) throw Bad("damaged PNM header");
    out = 0;
    while (pos < b.size() && std::isdigit(u8_at(b, pos))) {
      out = out * 10 + (b[pos++] - '0');
      if (out > 1'000'000'000) throw Bad("damaged PNM header");
    }
  }
  return {"PNM", v[0], v[1]};
}

ImageHeader header_of(Bytes b, bool whole_file) {
  if (b.empty()) throw Bad("the file is empty");
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return png_header(b, whole_file);
  if (starts_with(b, "\xff\xd8")) return jpeg_header(b, whole_file);
  if (starts_with(b, "BM")) return bmp_header(b);
  if (starts_with(b, "II*") || starts_with(b, Bytes("MM\0*", 4))) return tiff_header(b);
  if (starts_with(b, "RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return webp_header(b);
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return pnm_header(b);
  throw Bad("not a JPEG, PNG, BMP, TIFF, WebP or PNM image");
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

ImageHeader image_header(std::string_view bytes) {
  try {
    return header_of(bytes, false);
  } catch (const Bad& e) {
    throw std::runtime_error(e.what());
  }
}

ImageHeader read_image_header(const std::string& path) {
  std::FILE* f = nullptr;
  try {
    f = fileio::open_file(path, "rb");
  } catch (const fileio::FileError& e) {
    throw std::runtime_error("cannot read image " + path + ": " + e.reason);
  }
  // Enough for every header we read: JPEG metadata segments come first and
  // are at most 64 KB each, so a few of them fit.
  std::string head(256u << 10, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  try {
    return header_of(head, false);
  } catch (const Bad& e) {
    throw std::runtime_error("cannot read image " + path + ": " + e.what());
  }
}

cv::Mat decode_image(std::string_view bytes, const std::string& name, int flags) {
  const std::string prefix = "cannot read image " + name + ": ";
  try {
    const ImageHeader h = header_of(bytes, true);
    if (h.width <= 0 || h.height <= 0) throw Bad("damaged " + h.format + " header");
    if (h.width > MAX_IMAGE_PIXELS / h.height)
      throw Bad(std::to_string(h.width) + " × " + std::to_string(h.height) +
                " pixels is more than the limit of " + std::to_string(MAX_IMAGE_PIXELS / 1'000'000) +
                " megapixels");
    if (static_cast<double>(h.width) * static_cast<double>(h.height) * 3 + h.work_bytes >
        static_cast<double>(MAX_DECODE_BYTES))
      throw Bad("decoding it needs more than " + std::to_string(MAX_DECODE_BYTES >> 20) + " MB of memory");
    if (bytes.size() > static_cast<size_t>(INT_MAX)) throw Bad("the file is too large");
    cv::Mat img;
    try {
      // imdecode copies nothing: the Mat header only wraps our bytes.
      const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1,
                        const_cast<char*>(bytes.data()));
      img = cv::imdecode(raw, flags);
    } catch (const cv::Exception&) {
      img.release();
    } catch (const std::bad_alloc&) {
      throw Bad("not enough memory to decode the picture");
    }
    if (img.empty()) throw Bad("damaged " + h.format + " data");
    return img;
  } catch (const Bad& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

cv::Mat read_image(const std::string& path, int flags) {
  std::string bytes;
  try {
    bytes = fileio::read_bytes(path, MAX_IMAGE_FILE_BYTES);
  } catch (const fileio::FileError& e) {
    throw std::runtime_error("cannot read image " + path + ": " + e.reason);
  }
  return decode_image(bytes, path, flags);
}

std::string failure_message(const std::exception& e) {
  if (const auto* cv_error = dynamic_cast<const cv::Exception*>(&e)) {
    debuglog::error(std::string("image library failure: ") + cv_error->what());
    return "the picture could not be processed: an image operation failed (the log has the details)";
  }
  return valid_utf8(e.what());
}

void write_image(const std::string& path, const cv::Mat& image, const std::vector<int>& params, bool atomic) {
  const std::string ext = lower(fileio::utf8_of(fileio::path_of(path).extension()));
  std::vector<uchar> buf;
  std::string reason;
  if (image.empty()) {
    reason = "the picture is empty";
  } else {
    try {
      if (!cv::imencode(ext, image, buf, params)) reason = "the picture cannot be encoded as " + ext;
    } catch (const cv::Exception&) {
      reason = ext.empty() ? "the file name has no image extension" : "no image format for '" + ext + "'";
    }
  }
  if (!reason.empty()) throw std::runtime_error("cannot write image " + path + ": " + reason);
  const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), buf.size());
  try {
    if (atomic)
      fileio::write_bytes_atomic(path, bytes);
    else
      fileio::write_bytes(path, bytes);
  } catch (const fileio::FileError& e) {
    throw std::runtime_error("cannot write image " + path + ": " + e.reason);
  }
}

}  // namespace velmo
