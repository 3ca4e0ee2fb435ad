#include "core/vision/mask_ops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace velmo::mask_ops {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit rows assume a little-endian machine");

using Word = std::uint64_t;
constexpr int BITS = 64;

// A mask as rows of bits: bit b of word k of a row is pixel 64k + b. Bits
// past the last column are always clear.
struct BitRows {
  int rows = 0, cols = 0, words = 0;
  std::vector<Word> data;
  BitRows(int r, int c) : rows(r), cols(c), words((c + BITS - 1) / BITS), data(static_cast<size_t>(r) * words, 0) {}
  Word* row(int y) { return data.data() + static_cast<size_t>(y) * words; }
  const Word* row(int y) const { return data.data() + static_cast<size_t>(y) * words; }
  // The bits of the last word that lie inside the image.
  Word tail_mask() const { return cols % BITS ? (Word{1} << (cols % BITS)) - 1 : ~Word{0}; }
};

// One bit per byte of `v`: set where the byte is not zero.
inline unsigned nonzero_bits(Word v) {
  constexpr Word low7 = 0x7F7F7F7F7F7F7F7FULL, high = 0x8080808080808080ULL;
  const Word t = (((v & low7) + low7) | v) & high;
  return static_cast<unsigned>(((t >> 7) * 0x0102040810204080ULL) >> 56);
}

BitRows pack(const cv::Mat& src, bool invert) {
  BitRows out(src.rows, src.cols);
  const Word tail = out.tail_mask();
  for (int y = 0; y < src.rows; ++y) {
    const uchar* p = src.ptr<uchar>(y);
    Word* w = out.row(y);
    int x = 0;
    for (; x + 8 <= src.cols; x += 8) {
      Word v;
      std::memcpy(&v, p + x, sizeof v);
      w[x / BITS] |= static_cast<Word>(nonzero_bits(v)) << (x % BITS);
    }
    for (; x < src.cols; ++x)
      if (p[x]) w[x / BITS] |= Word{1} << (x % BITS);
    if (invert) {
      for (int k = 0; k < out.words; ++k) w[k] = ~w[k];
      w[out.words - 1] &= tail;
    }
  }
  return out;
}

// 8 bytes of 0 or 255 for each byte of bits.
const std::array<Word, 256>& byte_spread() {
  static const std::array<Word, 256> lut = [] {
    std::array<Word, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if (b >> i & 1) t[b] |= Word{0xFF} << (8 * i);
    return t;
  }();
  return lut;
}

// The bits of `area` into `dst`, as 0 or 255 (the other way round with
// `invert`).
void unpack(const BitRows& bits, const cv::Rect& area, cv::Mat& dst, bool invert) {
  dst.create(area.size(), CV_8UC1);
  const auto& lut = byte_spread();
  for (int y = 0; y < area.height; ++y) {
    const Word* w = bits.row(area.y + y);
    uchar* p = dst.ptr<uchar>(y);
    int i = 0;
    for (; i + 8 <= area.width; i += 8) {
      const int x = area.x + i, k = x / BITS, s = x % BITS;
      Word b = w[k] >> s;
      if (s > BITS - 8 && k + 1 < bits.words) b |= w[k + 1] << (BITS - s);
      const unsigned byte = (invert ? ~static_cast<unsigned>(b) : static_cast<unsigned>(b)) & 0xFF;
      std::memcpy(p + i, &lut[byte], 8);
    }
    for (; i < area.width; ++i) {
      const int x = area.x + i;
      const bool set = (w[x / BITS] >> (x % BITS) & 1) != invert;
      p[i] = set ? 255 : 0;
    }
  }
}

// dst |= src shifted so that dst(x) takes src(x + d), along one row of
// bits; nothing comes in from beyond either end.
void or_shifted(Word* dst, const Word* src, int words, int d) {
  if (d == 0) {
    for (int k = 0; k < words; ++k) dst[k] |= src[k];
    return;
  }
  const int q = d > 0 ? d / BITS : -((-d + BITS - 1) / BITS);
  const int s = d - q * BITS;  // 0..63
  for (int k = 0; k < words; ++k) {
    const int a = k + q;
    const Word lo = a >= 0 && a < words ? src[a] : 0;
    const Word hi = s && a + 1 >= 0 && a + 1 < words ? src[a + 1] << (BITS - s) : 0;
    dst[k] |= (lo >> s) | hi;
  }
}

// Each kernel row: its offset from the anchor row and the span of column
// offsets it covers.
struct Span {
  int dy, lo, hi;
};

bool spans_of(const cv::Mat& kernel, std::vector<Span>& out) {
  if (kernel.empty() || kernel.type() != CV_8UC1) return false;
  const int ay = kernel.rows / 2, ax = kernel.cols / 2;
  for (int i = 0; i < kernel.rows; ++i) {
    const uchar* k = kernel.ptr<uchar>(i);
    int first = -1, last = -1;
    for (int j = 0; j < kernel.cols; ++j)
      if (k[j]) {
        if (first < 0) first = j;
        else if (last != j - 1) return false;  // a broken row
        last = j;
      }
    if (first >= 0) out.push_back({i - ay, first - ax, last - ax});
  }
  return true;
}

// out(x, y) is set where in(x + dx, y + dy) is for some (dx, dy) of the
// kernel, nothing coming in from beyond the edges.
void dilate_bits(const BitRows& in, BitRows& out, const std::vector<Span>& spans) {
  // Each row is widened once per distinct span of the kernel's rows, by
  // doubling its reach, then the kernel's rows are ORed.
  std::vector<std::pair<int, int>> widths;
  std::vector<int> plane_of;
  for (const Span& s : spans) {
    const std::pair<int, int> w{s.lo, s.hi};
    auto it = std::find(widths.begin(), widths.end(), w);
    plane_of.push_back(static_cast<int>(it - widths.begin()));
    if (it == widths.end()) widths.push_back(w);
  }
  const int words = in.words;
  std::vector<BitRows> planes(widths.size(), BitRows(in.rows, in.cols));
  std::vector<Word> step(static_cast<size_t>(words));
  for (size_t p = 0; p < widths.size(); ++p) {
    const auto [lo, hi] = widths[p];
    for (int y = 0; y < in.rows; ++y) {
      Word* dst = planes[p].row(y);
      const Word* src = in.row(y);
      if (lo > 0 || hi < 0) {  // a row beside the anchor: each shift in turn
        for (int d = lo; d <= hi; ++d) or_shifted(dst, src, words, d);
        continue;
      }
      // The row's reach [-left, right] grows by at most one more than it
      // already is on that side, so that nothing pushed past an end is
      // missed when it would have come back.
      or_shifted(dst, src, words, 0);
      for (int right = 0; right < hi;) {
        const int by = std::min(right + 1, hi - right);
        std::copy(dst, dst + words, step.begin());
        or_shifted(dst, step.data(), words, by);
        right += by;
      }
      for (int left = 0; left < -lo;) {
        const int by = std::min(left + 1, -lo - left);
        std::copy(dst, dst + words, step.begin());
        or_shifted(dst, step.data(), words, -by);
        left += by;
      }
    }
  }
  out = BitRows(in.rows, in.cols);
  const Word tail = out.tail_mask();
  for (int y = 0; y < in.rows; ++y) {
    Word* dst = out.row(y);
    for (size_t i = 0; i < spans.size(); ++i) {
      const int sy = y + spans[i].dy;
      if (sy < 0 || sy >= in.rows) continue;
      const Word* src = planes[static_cast<size_t>(plane_of[i])].row(sy);
      for (int k = 0; k < words; ++k) dst[k] |= src[k];
    }
    dst[words - 1] &= tail;
  }
}

// Every bit flipped, those past the last column staying clear.
void complement(BitRows& bits) {
  const Word tail = bits.tail_mask();
  for (int y = 0; y < bits.rows; ++y) {
    Word* w = bits.row(y);
    for (int k = 0; k < bits.words; ++k) w[k] = ~w[k];
    w[bits.words - 1] &= tail;
  }
}

// Every bit outside `area` cleared.
void keep_only(BitRows& bits, const cv::Rect& area) {
  for (int y = 0; y < bits.rows; ++y) {
    Word* w = bits.row(y);
    if (y < area.y || y >= area.y + area.height) {
      std::fill(w, w + bits.words, 0);
      continue;
    }
    for (int k = 0; k < bits.words; ++k) {
      const int x0 = k * BITS;
      const int from = std::clamp(area.x - x0, 0, BITS), to = std::clamp(area.x + area.width - x0, 0, BITS);
      const Word keep = from >= to ? 0 : ((to == BITS ? ~Word{0} : (Word{1} << to) - 1) & ~((Word{1} << from) - 1));
      w[k] &= keep;
    }
  }
}

// One erosion or dilation, or an opening or closing as both in turn. The
// first step of a view reads the pixels around it within the kernel's
// reach, as OpenCV does; the second sees only the first's result.
enum class Step { dilate, erode, open, close };

void morph(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel, Step what) {
  CV_Assert(src.type() == CV_8UC1);
  // OpenCV's maximum over the kernel's rows is the faster below 9 x 9.
  std::vector<Span> spans;
  if (kernel.rows * kernel.cols < 81 || !spans_of(kernel, spans) || spans.empty()) {
    switch (what) {
      case Step::dilate: cv::dilate(src, dst, kernel); break;
      case Step::erode: cv::erode(src, dst, kernel); break;
      case Step::open: cv::morphologyEx(src, dst, cv::MORPH_OPEN, kernel); break;
      case Step::close: cv::morphologyEx(src, dst, cv::MORPH_CLOSE, kernel); break;
    }
    return;
  }
  if (src.empty()) {
    dst.create(src.size(), CV_8UC1);
    return;
  }
  int left = 0, right = 0, up = 0, down = 0;
  for (const Span& s : spans) {
    left = std::max(left, -s.lo), right = std::max(right, s.hi);
    up = std::max(up, -s.dy), down = std::max(down, s.dy);
  }
  cv::Size whole;
  cv::Point at;
  src.locateROI(whole, at);
  up = std::min(up, at.y), left = std::min(left, at.x);
  down = std::min(down, whole.height - at.y - src.rows), right = std::min(right, whole.width - at.x - src.cols);
  cv::Mat around = src;
  around.adjustROI(up, down, left, right);
  const cv::Rect area(left, up, src.cols, src.rows);
  // An erosion is the dilation of the background: worked on the complement.
  const bool first_erodes = what == Step::erode || what == Step::open;
  BitRows bits = pack(around, first_erodes), next(0, 0);
  dilate_bits(bits, next, spans);
  if (what == Step::dilate || what == Step::erode) {
    unpack(next, area, dst, first_erodes);
    return;
  }
  complement(next);
  keep_only(next, area);
  dilate_bits(next, bits, spans);
  unpack(bits, area, dst, !first_erodes);
}

}  // namespace

void dilate(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) { morph(src, dst, kernel, Step::dilate); }

void erode(const cv::Mat& src, cv::Mat& dst, const cv::Mat& kernel) { morph(src, dst, kernel, Step::erode); }

void morphology(const cv::Mat& src, cv::Mat& dst, int op, const cv::Mat& kernel) {
  CV_Assert(op == cv::MORPH_OPEN || op == cv::MORPH_CLOSE);
  morph(src, dst, kernel, op == cv::MORPH_OPEN ? Step::open : Step::close);
}

Components::Components(const cv::Mat& mask) {
  CV_Assert(mask.type() == CV_8UC1);
  std::vector<int> parent;
  auto find = [&parent](int i) {
    while (parent[static_cast<size_t>(i)] != i) {
      parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
      i = parent[static_cast<size_t>(i)];
    }
    return i;
  };
  size_t prev_begin = 0, prev_end = 0;
  row_start_.reserve(static_cast<size_t>(mask.rows) + 1);
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* p = mask.ptr<uchar>(y);
    const size_t begin = runs_.size();
    row_start_.push_back(static_cast<int>(begin));
    int x = 0;
    while (x < mask.cols) {
      // Skip the background eight pixels at a time where it is that wide.
      while (x + 8 <= mask.cols) {
        Word v;
        std::memcpy(&v, p + x, sizeof v);
        if (v) break;
        x += 8;
      }
      while (x < mask.cols && !p[x]) ++x;
      if (x >= mask.cols) break;
      const int x0 = x;
      while (x < mask.cols && p[x]) ++x;
      runs_.push_back({y, x0, x, 0});
      parent.push_back(static_cast<int>(runs_.size() - 1));
    }
    // Join each run with the runs of the row above it touches, diagonals
    // included; the earlier run stays the root.
    size_t j = prev_begin;
    for (size_t i = begin; i < runs_.size(); ++i) {
      const Run& c = runs_[i];
      while (j < prev_end && runs_[j].x1 < c.x0) ++j;
      for (size_t k = j; k < prev_end && runs_[k].x0 <= c.x1; ++k) {
        const int a = find(static_cast<int>(k)), b = find(static_cast<int>(i));
        if (a != b) parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
      }
    }
    prev_begin = begin;
    prev_end = runs_.size();
  }
  row_start_.push_back(static_cast<int>(runs_.size()));
  // Numbers in the order each component's first run comes.
  std::vector<int> label_of_root(runs_.size(), 0);
  areas_.assign(1, 0);
  boxes_.assign(1, cv::Rect());
  std::vector<cv::Point> far(1);  // one past each box's bottom-right corner
  for (size_t i = 0; i < runs_.size(); ++i) {
    Run& r = runs_[i];
    const size_t root = static_cast<size_t>(find(static_cast<int>(i)));
    if (!label_of_root[root]) {
      label_of_root[root] = static_cast<int>(areas_.size());
      areas_.push_back(0);
      boxes_.emplace_back(r.x0, r.y, 0, 0);
      far.emplace_back(r.x1, r.y + 1);
    }
    r.label = label_of_root[root];
    const size_t k = static_cast<size_t>(r.label);
    areas_[k] += r.x1 - r.x0;
    boxes_[k].x = std::min(boxes_[k].x, r.x0);
    far[k].x = std::max(far[k].x, r.x1);
    far[k].y = r.y + 1;
  }
  for (size_t k = 1; k < boxes_.size(); ++k) {
    boxes_[k].width = far[k].x - boxes_[k].x;
    boxes_[k].height = far[k].y - boxes_[k].y;
  }
  // The runs of each component together, for its mask.
  first_run_.assign(areas_.size() + 1, 0);
  for (const Run& r : runs_) ++first_run_[static_cast<size_t>(r.label) + 1];
  std::partial_sum(first_run_.begin(), first_run_.end(), first_run_.begin());
  order_.resize(runs_.size());
  std::vector<int> next(first_run_.begin(), first_run_.end() - 1);
  for (size_t i = 0; i < runs_.size(); ++i) order_[static_cast<size_t>(next[static_cast<size_t>(runs_[i].label)]++)] =
      static_cast<int>(i);
}

int Components::label_at(cv::Point p) const {
  if (p.y < 0 || p.y + 1 >= static_cast<int>(row_start_.size())) return 0;
  const auto first = runs_.begin() + row_start_[static_cast<size_t>(p.y)];
  const auto last = runs_.begin() + row_start_[static_cast<size_t>(p.y) + 1];
  const auto it = std::upper_bound(first, last, p.x, [](int x, const Run& r) { return x < r.x1; });
  return it != last && it->x0 <= p.x ? it->label : 0;
}

std::vector<bool> Components::holding(const cv::Mat& marks, cv::Point offset) const {
  CV_Assert(marks.type() == CV_8UC1);
  std::vector<bool> out(areas_.size(), false);
  for (const Run& r : runs_) {
    if (out[static_cast<size_t>(r.label)]) continue;
    const uchar* m = marks.ptr<uchar>(r.y + offset.y) + offset.x;
    for (int x = r.x0; x < r.x1; ++x)
      if (m[x]) {
        out[static_cast<size_t>(r.label)] = true;
        break;
      }
  }
  return out;
}

cv::Mat Components::mask_of(int k) const {
  const cv::Rect& b = box(k);
  cv::Mat out(b.size(), CV_8UC1, cv::Scalar(0));
  for (int i = first_run_[static_cast<size_t>(k)]; i < first_run_[static_cast<size_t>(k) + 1]; ++i)
    fill(out, runs_[static_cast<size_t>(order_[static_cast<size_t>(i)])], 255, -b.tl());
  return out;
}

void Components::fill(cv::Mat& out, const Run& r, uchar value, cv::Point offset) {
  std::memset(out.ptr<uchar>(r.y + offset.y) + r.x0 + offset.x, value, static_cast<size_t>(r.x1 - r.x0));
}

}  // namespace velmo::mask_ops
