#include "core/vision/code_reader.h"

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>

#include <opencv2/imgproc.hpp>

namespace velmo {
namespace {

// Codabar carries no check character and MaxiCode is read only as a pure
// image, so both stay out: a texture on a part must never read as a code.
constexpr auto LINEAR = ZXing::BarcodeFormat::EAN8 | ZXing::BarcodeFormat::EAN13 | ZXing::BarcodeFormat::UPCA |
                        ZXing::BarcodeFormat::UPCE | ZXing::BarcodeFormat::Code128 | ZXing::BarcodeFormat::Code39 |
                        ZXing::BarcodeFormat::Code93 | ZXing::BarcodeFormat::ITF | ZXing::BarcodeFormat::DataBar |
                        ZXing::BarcodeFormat::DataBarExpanded;
constexpr auto MATRIX = ZXing::BarcodeFormat::QRCode | ZXing::BarcodeFormat::MicroQRCode |
                        ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::Aztec | ZXing::BarcodeFormat::PDF417;

// Interleaved 2 of 5 has no start and stop characters of its own, so a row
// that crosses part of a symbol can read as a shorter valid one. Only the
// 14-digit form used on packaging (with its check digit, checked by the
// decoder) is taken.
bool plausible(const ZXing::Result& r) {
  return r.format() != ZXing::BarcodeFormat::ITF || r.bytes().size() == 14;
}

// Contrast stretched between the 1st and 99th percentile, so paper lands
// above the middle grey and ink below it whatever the exposure.
void stretch(cv::Mat& grey) {
  int hist[256] = {};
  for (int y = 0; y < grey.rows; ++y) {
    const auto* p = grey.ptr<std::uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) ++hist[p[x]];
  }
  const long total = static_cast<long>(grey.total());
  long acc = 0;
  int lo = 0, hi = 255;
  for (int v = 0; v < 256; ++v) {
    acc += hist[v];
    if (acc <= total / 100) lo = v;
    if (acc < total - total / 100) hi = v + 1;
  }
  if (hi - lo < 16) return;
  grey.convertTo(grey, CV_8U, 255.0 / (hi - lo), -255.0 * lo / (hi - lo));
}

ZXing::DecodeHints hints_for(ZXing::BarcodeFormats formats, ZXing::Binarizer binarizer) {
  ZXing::DecodeHints hints;
  hints.setFormats(formats);
  hints.setBinarizer(binarizer);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  hints.setTryDownscale(false);
  hints.setReturnErrors(false);
  hints.setTryCode39ExtendedMode(false);
  hints.setValidateITFCheckSum(true);
  // Two scan lines must agree before a bar code counts.
  hints.setMinLineCount(2);
  return hints;
}

// A grey copy of the region.
cv::Mat grey_of(const cv::Mat& frame, const cv::Rect& roi) {
  cv::Mat sub = frame(roi);
  if (sub.channels() == 1) return sub.clone();  // stretched in place later
  cv::Mat grey;
  cv::cvtColor(sub, grey, sub.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

ZXing::Results decode(const cv::Mat& grey, const ZXing::DecodeHints& hints) {
  ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum, static_cast<int>(grey.step[0]));
  return ZXing::ReadBarcodes(view, hints);
}

CodeRead to_read(const ZXing::Result& r, const cv::Matx23d& to_frame) {
  CodeRead out;
  out.format = ZXing::ToString(r.format());
  const auto& bytes = r.bytes();
  out.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto& p = r.position();
  const ZXing::PointI pts[4] = {p.topLeft(), p.topRight(), p.bottomRight(), p.bottomLeft()};
  for (int i = 0; i < 4; ++i) {
    const cv::Vec3d v(pts[i].x, pts[i].y, 1.0);
    const cv::Vec2d f = to_frame * v;
    out.corners[static_cast<std::size_t>(i)] = cv::Point2f(static_cast<float>(f[0]), static_cast<float>(f[1]));
  }
  return out;
}

}  // namespace

struct CodeReader::TextEngine {
  std::mutex mutex;
  tesseract::TessBaseAPI api;
  bool ready = false;
};

CodeReader::CodeReader(CodeReaderOptions options) : options_(std::move(options)) {
  if (options_.read_text) {
    text_ = std::make_unique<TextEngine>();
    text_->ready = text_->api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) == 0;
    if (text_->ready) {
      // The engine prints its own chatter; a windowed program has no console.
#ifdef _WIN32
      text_->api.SetVariable("debug_file", "NUL");
#else
      text_->api.SetVariable("debug_file", "/dev/null");
#endif
      const std::string whitelist = options_.text_whitelist.empty()
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-./"
                                        : options_.text_whitelist;
      text_->api.SetVariable("tessedit_char_whitelist", whitelist.c_str());
    }
  }
}

CodeReader::~CodeReader() {
  if (text_ && text_->ready) text_->api.End();
}

std::vector<CodeRead> CodeReader::read(const cv::Mat& frame, cv::Rect region) const {
  return CodeReading(*this, frame, region).finish();
}

namespace {

// The decoding passes of a reading, in the order they are taken: those
// always needed first, then those that run only when the others found
// nothing.
enum Pass : std::size_t {
  LINEAR_PASS,     // bar codes, fixed threshold
  MATRIX_PASS,     // 2D symbols, local binarizer
  TURNED_PASS,     // bar codes on the region turned by 45 degrees, when none read straight
  ACROSS_PASS,     // DataMatrix on the transposed region, when nothing was read
  TOP_PASS,        // DataMatrix and Aztec in the upper part, when still nothing
  BOTTOM_PASS,     // ... and in the lower part
  PASSES
};

struct PassResult {
  std::vector<CodeRead> reads;
  bool found = false;  // a valid, plausible symbol among them
  bool begun = false, done = false;
  std::exception_ptr error;
};

}  // namespace

struct CodeReading::State {
  cv::Mat frame;
  cv::Rect region;
  // Once prepared: the stretched grey region, its scale and its place in the frame.
  cv::Mat grey;
  double up = 1.0;
  cv::Rect roi;
  cv::Matx23d shift;
  std::mutex mu;
  std::condition_variable changed;
  bool prepared = false;  // stays false for a region too small to read
  std::array<PassResult, PASSES> passes;

  bool known_found(Pass p) const { return passes[p].done && passes[p].found; }
  // Whether the codes put together may still use pass `p`; once false it
  // stays false, as only finished passes change the answer.
  bool needed(Pass p, bool try_angles) const {
    switch (p) {
      case LINEAR_PASS:
      case MATRIX_PASS: return true;
      case TURNED_PASS: return try_angles && !known_found(LINEAR_PASS);
      case ACROSS_PASS:
        return !known_found(LINEAR_PASS) && !known_found(MATRIX_PASS) &&
               !(passes[LINEAR_PASS].done && known_found(TURNED_PASS));
      case TOP_PASS: return needed(ACROSS_PASS, try_angles) && !known_found(ACROSS_PASS);
      case BOTTOM_PASS: return needed(TOP_PASS, try_angles) && !known_found(TOP_PASS);
      case PASSES: break;
    }
    return false;
  }
};

CodeReading::CodeReading(const CodeReader& reader, cv::Mat frame, cv::Rect region)
    : reader_(reader), state_(std::make_unique<State>()) {
  state_->frame = std::move(frame);
  state_->region = region;
}

CodeReading::~CodeReading() = default;

namespace {

// The symbols of `results` that pass their checks, in frame pixels.
void keep(const ZXing::Results& results, const cv::Matx23d& to_frame, PassResult& out) {
  for (const auto& r : results) {
    if (!r.isValid() || !plausible(r)) continue;
    out.reads.push_back(to_read(r, to_frame));
    out.found = true;
  }
}

void run_pass(Pass pass, const cv::Mat& grey, double up, const cv::Rect& roi, const cv::Matx23d& shift,
              PassResult& out) {
  switch (pass) {
    case LINEAR_PASS:
      // Bar codes: a fixed threshold on the stretched region. At one to two
      // pixels per module the adaptive binarizers smear thin bars into their
      // neighbours, while paper and ink stay on either side of the middle grey.
      keep(decode(grey, hints_for(LINEAR, ZXing::Binarizer::FixedThreshold)), shift, out);
      break;
    case MATRIX_PASS:
      // 2D symbols find their own orientation; the local binarizer copes with
      // light falling across them.
      keep(decode(grey, hints_for(MATRIX, ZXing::Binarizer::LocalAverage)), shift, out);
      break;
    case TURNED_PASS: {
      // Turn the region by 45 degrees on a canvas large enough to hold it; the
      // decoder's own quarter turns then cover the angles in between.
      const cv::Point2f centre(grey.cols / 2.0f, grey.rows / 2.0f);
      const int side = static_cast<int>(std::ceil(std::hypot(grey.cols, grey.rows)));
      cv::Matx23d rot = cv::getRotationMatrix2D(centre, 45.0, 1.0);
      rot(0, 2) += side / 2.0 - centre.x;
      rot(1, 2) += side / 2.0 - centre.y;
      cv::Mat turned;
      // A plain border: replicated edge pixels would draw stripes that read as bars.
      cv::warpAffine(grey, turned, rot, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::mean(grey));
      cv::Matx23d back;
      cv::invertAffineTransform(rot, back);
      const cv::Matx33d back3(back(0, 0), back(0, 1), back(0, 2), back(1, 0), back(1, 1), back(1, 2), 0, 0, 1);
      const cv::Matx33d shift3(shift(0, 0), shift(0, 1), shift(0, 2), shift(1, 0), shift(1, 1), shift(1, 2), 0, 0, 1);
      const cv::Matx33d to_frame3 = shift3 * back3;
      const cv::Matx23d to_frame(to_frame3(0, 0), to_frame3(0, 1), to_frame3(0, 2), to_frame3(1, 0), to_frame3(1, 1),
                                 to_frame3(1, 2));
      keep(decode(turned, hints_for(LINEAR, ZXing::Binarizer::FixedThreshold)), to_frame, out);
      break;
    }
    case ACROSS_PASS: {
      // The DataMatrix finder sets out from lines through the image's middle
      // and misses a small symbol a few modules off them: about half of those
      // on a part's region at 1280 x 720. Looked for again across the other
      // axis (the image transposed), then in the upper and lower part of the
      // region, it is found nine times in ten.
      // Only the finders that depend on where the symbol lies look again: the
      // other 2D finders scan every row and would find nothing new (the
      // transposed image has the same centre, from which the Aztec finder
      // sets out, so that one joins in the bands only).
      cv::Mat across;
      cv::transpose(grey, across);
      const cv::Matx23d transposed(0, 1 / up, roi.x, 1 / up, 0, roi.y);
      keep(decode(across, hints_for(ZXing::BarcodeFormat::DataMatrix, ZXing::Binarizer::LocalAverage)), transposed,
           out);
      // Seen in a mirror: its corners go round the other way.
      for (auto& r : out.reads) std::swap(r.corners[1], r.corners[3]);
      break;
    }
    case TOP_PASS:
    case BOTTOM_PASS: {
      const int half = grey.rows / 2, overlap = half / 3;
      const cv::Rect band = pass == TOP_PASS ? cv::Rect(0, 0, grey.cols, half + overlap)
                                             : cv::Rect(0, half - overlap, grey.cols, grey.rows - half + overlap);
      const cv::Matx23d to_frame(1 / up, 0, roi.x, 0, 1 / up, roi.y + band.y / up);
      keep(decode(grey(band), hints_for(ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::Aztec,
                                        ZXing::Binarizer::LocalAverage)),
           to_frame, out);
      break;
    }
    case PASSES: break;
  }
}

// Takes and runs the passes no thread has begun, while the result may need them.
void run_open_passes(CodeReading::State& s, bool try_angles) {
  for (;;) {
    Pass pass = PASSES;
    {
      std::lock_guard lock(s.mu);
      for (std::size_t p = 0; p < PASSES; ++p)
        if (!s.passes[p].begun && s.needed(static_cast<Pass>(p), try_angles)) {
          s.passes[p].begun = true;
          pass = static_cast<Pass>(p);
          break;
        }
    }
    if (pass == PASSES) return;
    PassResult result;
    try {
      run_pass(pass, s.grey, s.up, s.roi, s.shift, result);
    } catch (...) {
      result.error = std::current_exception();
    }
    {
      std::lock_guard lock(s.mu);
      PassResult& slot = s.passes[pass];
      slot.reads = std::move(result.reads);
      slot.found = result.found;
      slot.error = result.error;
      slot.done = true;
    }
    s.changed.notify_all();
  }
}

}  // namespace

void CodeReading::help() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->prepared) return;
  }
  run_open_passes(*state_, reader_.options_.try_angles);
}

std::vector<CodeRead> CodeReading::finish() {
  State& s = *state_;
  std::vector<CodeRead> out;
  const cv::Mat& frame = s.frame;
  const cv::Rect whole(0, 0, frame.cols, frame.rows);
  const cv::Rect roi = s.region.empty() ? whole : (s.region & whole);
  if (frame.empty() || frame.depth() != CV_8U || roi.width < 8 || roi.height < 8) return out;
  cv::Mat grey = grey_of(frame, roi);
  // Code modules on a part seen across the whole tray are one or two pixels
  // wide; the decoder's thresholds find their edges far more often on a
  // doubled image, and the part region is small enough to afford it.
  const double up = std::max(grey.cols, grey.rows) <= reader_.options_.upscale_below_px ? 2.0 : 1.0;
  if (up > 1.0) cv::resize(grey, grey, cv::Size(), up, up, cv::INTER_CUBIC);
  stretch(grey);
  {
    std::lock_guard lock(s.mu);
    s.grey = grey;
    s.up = up;
    s.roi = roi;
    s.shift = cv::Matx23d(1 / up, 0, roi.x, 0, 1 / up, roi.y);
    s.prepared = true;
  }
  const bool try_angles = reader_.options_.try_angles;
  run_open_passes(s, try_angles);
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&s] {
    return std::all_of(s.passes.begin(), s.passes.end(), [](const PassResult& p) { return !p.begun || p.done; });
  });
  for (const PassResult& p : s.passes)
    if (p.error) std::rethrow_exception(p.error);
  // Put together as the passes would have run one after another.
  const auto take = [&out, &s](Pass p) {
    out.insert(out.end(), s.passes[p].reads.begin(), s.passes[p].reads.end());
    return s.passes[p].found;
  };
  const bool linear_found = take(LINEAR_PASS);
  if (!linear_found && try_angles) take(TURNED_PASS);
  bool matrix_found = take(MATRIX_PASS);
  if (out.empty() && !matrix_found) {
    matrix_found = take(ACROSS_PASS);
    if (!matrix_found) matrix_found = take(TOP_PASS);
    if (!matrix_found) take(BOTTOM_PASS);
  }
  lock.unlock();
  if (out.empty() && reader_.text_) return reader_.read_text(grey, s.shift);
  return out;
}

std::vector<CodeRead> CodeReader::read_text(const cv::Mat& grey, const cv::Matx23d& to_frame) const {
  std::vector<CodeRead> out;
  if (!text_->ready) return out;
  std::lock_guard lock(text_->mutex);
  auto& api = text_->api;
  api.SetImage(grey.data, grey.cols, grey.rows, 1, static_cast<int>(grey.step[0]));
  if (api.Recognize(nullptr) != 0) return out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  std::set<std::string> seen;
  do {
    std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
    if (!word) continue;
    const std::string text(word.get());
    // Lone characters and short fragments are what noise and edges read as.
    if (static_cast<int>(text.size()) < options_.min_text_length) continue;
    if (it->Confidence(tesseract::RIL_WORD) < 60.0f) continue;
    if (!seen.insert(text).second) continue;
    int l = 0, t = 0, r = 0, b = 0;
    if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    CodeRead read;
    read.format = PRINTED_TEXT_FORMAT;
    read.text = text;
    const cv::Point2d box[4] = {{double(l), double(t)}, {double(r), double(t)}, {double(r), double(b)}, {double(l), double(b)}};
    for (int i = 0; i < 4; ++i) {
      const cv::Vec2d f = to_frame * cv::Vec3d(box[i].x, box[i].y, 1.0);
      read.corners[static_cast<std::size_t>(i)] = cv::Point2f(static_cast<float>(f[0]), static_cast<float>(f[1]));
    }
    out.push_back(std::move(read));
  } while (it->Next(tesseract::RIL_WORD));
  api.Clear();
  return out;
}

std::string sku_alphabet(const std::vector<std::string>& skus) {
  std::set<char> chars;
  for (const auto& sku : skus) {
    for (char c : sku) {
      const auto u = static_cast<unsigned char>(c);
      // The recogniser's whitelist is per byte: letters beyond ASCII cannot be listed.
      if (u > 0x20 && u < 0x7f) chars.insert(c);
    }
  }
  return std::string(chars.begin(), chars.end());
}

std::string escape_code_text(std::string_view bytes, std::size_t max_chars) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  std::size_t shown = 0;
  std::size_t i = 0;
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  };
  while (i < bytes.size()) {
    if (shown == max_chars) {
      out += "…";
      break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            hex(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      ++shown;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlong forms, no surrogates) is kept;
    // anything else is escaped byte by byte.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    ok = ok && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    // C1 controls and the line/paragraph separators would break a line as well.
    ok = ok && !(cp >= 0x80 && cp <= 0x9F) && cp != 0x2028 && cp != 0x2029;
    // Characters that turn the text that follows round or are not seen at
    // all (bidirectional overrides and isolates, zero-width characters, the
    // byte-order mark) would make a code look like another: shown by number.
    const bool unseen = (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2060 && cp <= 0x2069) || cp == 0x061C || cp == 0xFEFF;
    if (ok && unseen) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
      i += len;
    } else if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      hex(c);
      ++i;
    }
    ++shown;
  }
  return out;
}

}  // namespace velmo
