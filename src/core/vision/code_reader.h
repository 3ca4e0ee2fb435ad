#pragma once
// Codes printed on parts and their labels: 1D and 2D symbols read with
// ZXing, and, where none is found and the setting allows it, a printed part
// number read with Tesseract. Works on the camera frame at full resolution,
// limited to the part's region: the canonical 2 px/mm view is too coarse for
// code modules.
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace velmo {

// Format name of a printed number read by text recognition.
inline constexpr const char* PRINTED_TEXT_FORMAT = "Text";

struct CodeRead {
  std::string format;                   // "EAN-13", "QRCode", "DataMatrix", ... or PRINTED_TEXT_FORMAT
  std::string text;                     // the bytes as read (any bytes: escape before showing)
  std::array<cv::Point2f, 4> corners;  // frame pixels: top-left, top-right, bottom-right, bottom-left of the symbol
  bool printed_text() const { return format == PRINTED_TEXT_FORMAT; }
  bool operator==(const CodeRead&) const = default;
};

struct CodeReaderOptions {
  // A second pass over the region turned by 45 degrees for bar codes: a row
  // scan only crosses every bar of a code tilted less than about 30 degrees.
  bool try_angles = true;
  // Regions up to this size (longest side, pixels) are doubled before decoding.
  int upscale_below_px = 1000;
  // Printed part numbers, read only when no code was found.
  bool read_text = false;
  // Characters a printed part number may hold (the catalog's SKU alphabet);
  // empty: letters, digits and "-./".
  std::string text_whitelist;
  // Shortest printed number accepted, in characters.
  int min_text_length = 4;
};

class CodeReading;

class CodeReader {
 public:
  explicit CodeReader(CodeReaderOptions options = {});
  ~CodeReader();
  CodeReader(const CodeReader&) = delete;
  CodeReader& operator=(const CodeReader&) = delete;

  const CodeReaderOptions& options() const { return options_; }

  // Codes inside `region` of the 8-bit BGR or grey frame (the whole frame
  // when the region is empty). A symbol that fails its checks (damaged,
  // half hidden, a checksum that does not add up) is left out, never
  // guessed. Thread-safe.
  std::vector<CodeRead> read(const cv::Mat& frame, cv::Rect region = {}) const;

 private:
  friend class CodeReading;
  std::vector<CodeRead> read_text(const cv::Mat& grey, const cv::Matx23d& to_frame) const;

  CodeReaderOptions options_;
  struct TextEngine;
  std::unique_ptr<TextEngine> text_;
};

// One reading of a region, as `CodeReader::read` does it, split into its
// decoding passes so that a second thread can take some of them: the one
// that started the reading elsewhere and would otherwise sit waiting for it.
// The codes found are the same whoever runs which pass.
class CodeReading {
 public:
  // The reader must outlive the reading.
  CodeReading(const CodeReader& reader, cv::Mat frame, cv::Rect region);
  ~CodeReading();
  CodeReading(const CodeReading&) = delete;
  CodeReading& operator=(const CodeReading&) = delete;

  // Runs passes no thread has begun until none is left that the result may
  // need. Returns at once while the region is still being prepared.
  void help();
  // The whole reading, by the thread that owns it, once: prepares the
  // region, runs the passes left, waits for those taken by a helper and
  // puts the codes together.
  std::vector<CodeRead> finish();

  // What the passes share, defined beside them.
  struct State;

 private:
  const CodeReader& reader_;
  std::unique_ptr<State> state_;
};

// A reading under way on a thread of its own, or none (default-constructed:
// no codes). Whoever waits for it first helps with the passes that thread
// has not begun.
class PendingCodes {
 public:
  PendingCodes() = default;
  PendingCodes(std::shared_ptr<CodeReading> reading, std::future<std::vector<CodeRead>> result)
      : reading_(std::move(reading)), result_(std::move(result)) {}
  // Once, as a future's get(); no codes when no reading was started.
  std::vector<CodeRead> get() {
    if (!result_.valid()) return {};
    if (reading_) reading_->help();
    return result_.get();
  }

 private:
  std::shared_ptr<CodeReading> reading_;
  std::future<std::vector<CodeRead>> result_;
};

// The characters used by the given SKUs (each once, sorted); white space
// and control characters are left out.
std::string sku_alphabet(const std::vector<std::string>& skus);

// A code's bytes in a form safe to show and to log: printable UTF-8 as it
// is, backslash doubled, control characters and bytes that are not UTF-8 as
// escapes (\n, \t, \xHH), characters that reorder or hide text (bidi
// overrides, zero-width) as \uXXXX, cut after `max_chars` characters with "…".
std::string escape_code_text(std::string_view bytes, std::size_t max_chars = 64);

}  // namespace velmo
