// Enrollment flow: captures become stored vectors (with footprints and
// augmented variants in calibration mode), duplicates are refused before
// anything is written, and every photograph is archived at full resolution.
//
// The catalog rows, the box dimensions and the archive change together. A
// writing flow holds the catalog's write lock from its duplicate test to its
// commit; a photo on its way into or out of the archive is named
// "angle_{n}.jpg.r{row}.pending", where row is the first vector row of its
// saved image, and it belongs at angle_{n}.jpg exactly when that row exists.
// After the commit the flow moves it into place (or removes it); whoever
// takes the lock next for that item settles what a killed process left.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/context/app_context.h"
#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/spread.h"
#include "core/util/text.h"
#include "core/vision/augment.h"

namespace fs = std::filesystem;

namespace velmo {

namespace {

const char* const PENDING_MESSAGE =
    "Capture the empty-tray background first (Settings \u2192 \"Capture empty-tray background\").";

// Shortest text that reads back to the same number, always with a fraction
// for whole numbers (0.97, 0.85, 1.0), as settings values are shown in logs.
std::string repr(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Sequence number of an archive file name "angle_{n}.jpg", or -1.
long long angle_number(const std::string& name) {
  static const std::regex pat(R"(^angle_(\d+)\.jpg$)");
  std::smatch m;
  if (!std::regex_match(name, m, pat)) return -1;
  try {
    return std::stoll(m[1].str());
  } catch (...) {
    return -1;
  }
}

std::string angle_name(long long n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "angle_%02lld.jpg", n);
  return buf;
}

std::string pending_name(long long n, std::int64_t row) {
  return angle_name(n) + ".r" + std::to_string(row) + ".pending";
}

struct PendingPhoto {
  long long number = -1;
  std::int64_t row = -1;
  fs::path path;
};

std::vector<PendingPhoto> pending_photos(const fs::path& dir) {
  static const std::regex pat(R"(^angle_(\d+)\.jpg\.r(\d+)\.pending$)");
  std::vector<PendingPhoto> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = fileio::utf8_of(e.path().filename());
    std::smatch m;
    if (!std::regex_match(name, m, pat)) continue;
    try {
      out.push_back({std::stoll(m[1].str()), std::stoll(m[2].str()), e.path()});
    } catch (...) {
    }
  }
  return out;
}

// Highest photo number in the folder, photos on their way in or out included.
long long highest_number(const fs::path& dir) {
  long long top = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) top = std::max(top, angle_number(fileio::utf8_of(e.path().filename())));
  for (const auto& p : pending_photos(dir)) top = std::max(top, p.number);
  return top;
}

bool write_bytes(const fs::path& path, const std::vector<uchar>& bytes) {
  try {
    fileio::write_bytes(fileio::utf8_of(path),
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  } catch (const fileio::FileError& e) {
    debuglog::error(e.what());
    return false;
  }
}

// Folder labels stay well inside every file system's name limit whatever
// the item is called (a 300-character name would fail with "File name too
// long"); the "{item_id}_" prefix alone finds the folder again.
constexpr size_t MAX_LABEL_BYTES = 100;

std::string short_label(std::string label) {
  if (label.size() <= MAX_LABEL_BYTES) return label;
  size_t cut = MAX_LABEL_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  label.resize(cut);
  const size_t end = label.find_last_not_of("-. ");
  return end == std::string::npos ? "item" : label.substr(0, end + 1);
}

// Moves photos staged by a committed flow into place. Another process may
// have settled one already, so a missing source is fine when the target is
// there.
void finish_archive(const std::vector<std::pair<std::string, std::string>>& staged) {
  for (const auto& [from, to] : staged) {
    std::error_code ec;
    fs::rename(fileio::path_of(from), fileio::path_of(to), ec);
    if (ec && !fs::exists(fileio::path_of(to))) debuglog::error("archive: cannot move " + from + " into place: " + ec.message());
  }
}

// Per-item best score of one vector against the stored set plus this batch's
// earlier rows (which count under the item being trained). The stored set
// goes through the search kernel: one pass, best score per item.
std::map<ItemId, double> best_per_item(const Vector& q, const VectorSetWithDims& stored,
                                       const std::vector<Vector>& batch, ItemId item_id) {
  std::map<ItemId, double> best;
  if (stored.matrix.rows > 0)
    for (const Match& m : search(q, stored.matrix, stored.item_ids, std::numeric_limits<int>::max()))
      best[m.item_id] = m.score;
  for (const auto& v : batch) {
    float s = 0.f;
    for (size_t i = 0; i < v.size() && i < q.size(); ++i) s += v[i] * q[i];
    auto [it, fresh] = best.try_emplace(item_id, s);
    if (!fresh && s > it->second) it->second = s;
  }
  return best;
}

}  // namespace

std::optional<Blob> AppContext::_thumb_jpeg(const cv::Mat& frame, int size) {
  try {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    std::vector<uchar> buf;
    if (!cv::imencode(".jpg", small, buf, {cv::IMWRITE_JPEG_QUALITY, 80})) return std::nullopt;
    return Blob(buf.begin(), buf.end());
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

bool AppContext::_footprints_match(const std::optional<Dimensions>& a, const std::optional<Dimensions>& b,
                                   std::optional<double> tol) const {
  if (!a || !b) return false;
  const double t = tol.value_or(settings.calibration.dim_cluster_tol);
  auto close = [t](double x, double y) {
    return std::fabs(x - y) / std::max({std::fabs(x), std::fabs(y), 1e-6}) <= t;
  };
  return close(a->length_mm, b->length_mm) && close(a->width_mm, b->width_mm);
}

namespace {

// The crop and its augmented variants embedded over the cores: each worker
// rotates its share of the plan and embeds it on one core; the vectors keep
// the plan's order (the order augment_crop gives).
void embed_variants(const Embedder& embedder, const cv::Mat& crop, const AugmentationConfig& cfg,
                    std::vector<Vector>& vectors, std::vector<std::string>& tags) {
  const std::vector<AugmentStep> steps = augment_steps(cfg);
  std::vector<size_t> first{0, 1};  // "orig" at 0; step k's copies from first[k + 1]
  for (const auto& step : steps) first.push_back(first.back() + step.copies());
  vectors.assign(first.back(), Vector{});
  tags.assign(first.back(), std::string{});
  const size_t tasks = steps.size() + 1;
  spread(tasks, spread_width(tasks), [&](size_t task) {
    if (task == 0) {
      vectors[0] = embedder.embed_one_core(crop);
      tags[0] = "orig";
      return;
    }
    auto copies = augment_step(crop, steps[task - 1]);
    for (size_t j = 0; j < copies.size(); ++j) {
      vectors[first[task] + j] = embedder.embed_one_core(copies[j].image);
      tags[first[task] + j] = std::move(copies[j].tag);
    }
  });
}

std::vector<uchar> encode_photo(const cv::Mat& frame) {
  std::vector<uchar> jpeg;
  try {
    if (!cv::imencode(".jpg", frame, jpeg)) jpeg.clear();
  } catch (const cv::Exception&) {
    jpeg.clear();  // encoded again while archiving, where the failure is reported
  }
  return jpeg;
}

}  // namespace

PreparedCaptures AppContext::_prepare_captures(const std::vector<cv::Mat>& frames, bool for_archive) {
  return log_errors("AppContext._prepare_captures", [&] {
    if (calibration_pending()) throw std::runtime_error(PENDING_MESSAGE);
    PreparedCaptures p;
    // Codes and symbols only: a printed number read wrong once would stay
    // recorded on the item. Another thread, any thread: the catalog is not
    // touched.
    const auto capture_codes = [&](const cv::Mat& frame, const std::optional<cv::Rect>& box) {
      return settings.read_codes ? read_codes_async(frame, box, false) : PendingCodes{};
    };
    // The archive photos are encoded beside the measuring, which leaves a
    // core free; the future waits for the encoder on every way out.
    std::future<std::vector<std::vector<uchar>>> photos;
    if (for_archive)
      photos = std::async(std::launch::async, [&frames] {
        std::vector<std::vector<uchar>> out;
        for (const auto& f : frames) out.push_back(encode_photo(f));
        return out;
      });
    if (calibration_active()) {
      const Embedder& emb = embedder();
      int i = 0;
      for (const auto& frame : frames) {
        ++i;
        MeasuredCrop m = _measure_and_crop(frame);
        if (!m.crop)
          throw CaptureNotMeasured("capture " + std::to_string(i) + ": " + m.error.value_or(m.status), i - 1,
                                   m.error.value_or(m.status));
        auto codes = capture_codes(frame, m.frame_box);
        cv::Mat crop_bgr;
        cv::cvtColor(*m.crop, crop_bgr, cv::COLOR_RGB2BGR);
        auto thumb = _thumb_jpeg(crop_bgr, m.crop->cols);
        std::vector<Vector> vectors;
        std::vector<std::string> tags;
        embed_variants(emb, *m.crop, settings.augmentation, vectors, tags);
        p.features.push_back(compute_local_features(*m.crop));
        for (size_t k = 0; k < vectors.size(); ++k) {
          p.vectors.push_back(std::move(vectors[k]));
          p.thumbnails.push_back(k == 0 ? thumb : std::nullopt);
          p.footprints.push_back(k == 0 ? m.footprint : std::nullopt);
          p.tags.push_back(std::move(tags[k]));
        }
        p.codes.push_back(codes.get());
      }
    } else {
      for (const auto& frame : frames) {
        auto codes = capture_codes(frame, std::nullopt);
        const cv::Mat rgb = _appearance_image(frame);
        p.vectors.push_back(embedder().embed(rgb));
        p.features.push_back(compute_local_features(rgb));
        p.thumbnails.push_back(_thumb_jpeg(frame, 96));
        p.footprints.push_back(std::nullopt);
        p.tags.push_back(std::nullopt);
        p.codes.push_back(codes.get());
      }
    }
    if (photos.valid()) p.photos = photos.get();
    return p;
  });
}

void AppContext::_reject_duplicate_captures(ItemId item_id, const PreparedCaptures& prepared) {
  log_errors("AppContext._reject_duplicate_captures", [&] {
    if (calibration_active()) _reject_by_footprint(item_id, prepared);
    else _reject_by_appearance(item_id, prepared);
  });
}

std::optional<Vector> AppContext::capture_vector(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb) {
  return log_errors("AppContext.capture_vector", [&]() -> std::optional<Vector> {
    // The vector _prepare_captures gives the photograph itself (its first row).
    if (!calibration_active()) return embedder().embed(_appearance_image(frame));
    if (crop_rgb && !crop_rgb->empty()) return embedder().embed(*crop_rgb);
    MeasuredCrop m = _measure_and_crop(frame);
    if (!m.crop) return std::nullopt;
    return embedder().embed(*m.crop);
  });
}

std::optional<std::string> AppContext::capture_refusal(ItemId item_id, const std::vector<CaptureKey>& captures) {
  return log_errors("AppContext.capture_refusal", [&]() -> std::optional<std::string> {
    if (captures.empty()) return std::nullopt;
    // Each earlier capture stands in with its photograph alone, without the
    // augmented variants training stores beside it: that can only score
    // lower, so what is refused here is refused at saving too.
    PreparedCaptures p;
    for (const auto& c : captures) {
      p.vectors.push_back(c.vector);
      p.thumbnails.push_back(Blob{});  // marks the row as a photograph
      std::optional<Dimensions> fp;
      if (c.footprint) fp = Dimensions{c.footprint->length_mm, c.footprint->width_mm, 0, 0, 0};
      p.footprints.push_back(fp);
      p.tags.push_back(std::nullopt);
      p.codes.push_back(c.codes);
    }
    const int last = static_cast<int>(captures.size()) - 1;
    try {
      _reject_by_codes(item_id, p);
      if (calibration_active()) _reject_by_footprint(item_id, p, last);
      else _reject_by_appearance(item_id, p, last);
    } catch (const DuplicateImageError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
}

void AppContext::_reject_by_footprint(ItemId item_id, const PreparedCaptures& p, int first_checked) {
  const VectorSetWithDims& stored = all_vectors_now();
  // Size references: every measured capture of the active items, taken from
  // the in-memory rows (the same rows the database would list, without
  // scanning every stored vector on disk).
  std::vector<std::pair<ItemId, Dimensions>> size_refs;
  for (int r = 0; r < stored.matrix.rows; ++r)
    if (stored.footprints[r]) size_refs.emplace_back(stored.item_ids[r], *stored.footprints[r]);
  std::vector<Vector> batch;
  int capture = -1;
  for (size_t r = 0; r < p.vectors.size(); ++r) {
    const bool photo = r < p.thumbnails.size() && p.thumbnails[r].has_value();
    if (photo) ++capture;
    const auto& fp = r < p.footprints.size() ? p.footprints[r] : std::optional<Dimensions>{};
    if (photo && fp && capture >= first_checked) {
      std::vector<ItemId> size_match;
      for (const auto& [id, ref] : size_refs)
        if (_footprints_match(fp, ref) && std::find(size_match.begin(), size_match.end(), id) == size_match.end())
          size_match.push_back(id);
      std::sort(size_match.begin(), size_match.end());
      if (!size_match.empty()) {
        auto best = best_per_item(p.vectors[r], stored, batch, item_id);
        std::string ids = "[", app = "[";
        for (size_t k = 0; k < size_match.size(); ++k) {
          ids += (k ? ", " : "") + std::to_string(size_match[k]);
          auto it = best.find(size_match[k]);
          if (it != best.end())
            app += std::string(app.size() > 1 ? ", " : "") + std::to_string(it->first) + ":" + fixed(it->second, 3);
        }
        ids += "]";
        app += "]";
        debuglog::debug("dedup(cal): " + fixed(fp->length_mm, 1) + "x" + fixed(fp->width_mm, 1) +
                        "mm size-match=" + ids + " appearance=" + app +
                        " same-floor=" + repr(settings.duplicate_appearance_floor) +
                        " cross-floor=" + repr(settings.match_threshold));
        const std::string size_text = fixed(fp->length_mm, 0) + "\u00d7" + fixed(fp->width_mm, 0) + " mm";
        if (!settings.allow_same_size_across_items) {
          std::optional<std::pair<ItemId, double>> other;
          for (ItemId id : size_match) {
            if (id == item_id) continue;
            auto it = best.find(id);
            if (it == best.end() || it->second < settings.match_threshold) continue;
            if (!other || it->second > other->second) other = *it;
          }
          if (other) {
            auto row = item_by_id(other->first);
            std::string label = row ? display_of(row) : std::to_string(other->first);
            throw DuplicateImageError("A part this size and appearance (" + size_text + ", " +
                                          fixed(other->second, 2) + ") is already trained on another item \"" +
                                          label + "\". The same part can't be added to a different item.",
                                      capture);
          }
        }
        auto self = best.find(item_id);
        if (std::find(size_match.begin(), size_match.end(), item_id) != size_match.end() && self != best.end() &&
            self->second >= settings.duplicate_appearance_floor) {
          auto row = db_->get_item(item_id);
          std::string label = row ? display_of(row) : std::to_string(item_id);
          throw DuplicateImageError("\"" + label + "\" already has this capture (" + size_text + ", appearance " +
                                        fixed(self->second, 2) +
                                        "). It looks the same as one already saved \u2014 set the part on a "
                                        "different face to add a new pose.",
                                    capture);
        }
      }
    }
    batch.push_back(p.vectors[r]);
    if (photo && fp) size_refs.emplace_back(item_id, *fp);
  }
}

void AppContext::_reject_by_appearance(ItemId item_id, const PreparedCaptures& p, int first_checked) {
  const VectorSetWithDims& stored = all_vectors_now();
  std::vector<Vector> batch;
  int capture = -1;
  for (size_t r = 0; r < p.vectors.size(); ++r) {
    const bool photo = r < p.thumbnails.size() && p.thumbnails[r].has_value();
    if (photo) ++capture;
    if (photo && capture >= first_checked && (stored.matrix.rows > 0 || !batch.empty())) {
      auto best = best_per_item(p.vectors[r], stored, batch, item_id);
      auto top = std::max_element(best.begin(), best.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
      debuglog::debug("dedup(app): best appearance " + fixed(top->second, 3) + " (item " +
                      std::to_string(top->first) + "), same-thr " + repr(settings.duplicate_threshold) +
                      " cross-thr " + repr(settings.match_threshold));
      std::optional<std::pair<ItemId, double>> other;
      for (const auto& [id, score] : best)
        if (id != item_id && score >= settings.match_threshold && (!other || score > other->second))
          other = std::make_pair(id, score);
      if (other) {
        auto row = item_by_id(other->first);
        std::string label = row ? display_of(row) : std::to_string(other->first);
        throw DuplicateImageError("This image is already trained on another item \"" + label + "\" (score " +
                                      fixed(other->second, 2) +
                                      "). The same scanned image cannot be added to a different item.",
                                  capture);
      }
      auto self = best.find(item_id);
      if (self != best.end() && self->second >= settings.duplicate_threshold) {
        auto row = db_->get_item(item_id);
        std::string label = row ? display_of(row) : std::to_string(item_id);
        throw DuplicateImageError("\"" + label + "\" already has a matching image (score " + fixed(self->second, 2) +
                                      "). No need to add the same image again.",
                                  capture);
      }
    }
    batch.push_back(p.vectors[r]);
  }
}

int AppContext::_store_rows(ItemId item_id, const PreparedCaptures& p) {
  return db_->add_vectors(item_id, p.vectors, settings.color_variant ? "color" : "gray", settings.tray_mode,
                          p.thumbnails, p.footprints, p.tags);
}

void AppContext::_cache_rows(ItemId item_id, const PreparedCaptures& p, int n) {
  // The new rows have the highest row ids, so appending them keeps the cache
  // in the order a fresh read would give, without re-reading every vector.
  auto row = db_->get_item(item_id);
  if (row && !row->is_deleted) {
    VectorSetWithDims& v = *vectors_;
    for (int i = 0; i < n; ++i) {
      if (v.matrix.rows == 0) v.matrix.cols = static_cast<int>(p.vectors[i].size());
      if (static_cast<int>(p.vectors[i].size()) != v.matrix.cols) {
        vectors_.reset();
        return;
      }
      v.matrix.data.insert(v.matrix.data.end(), p.vectors[i].begin(), p.vectors[i].end());
      ++v.matrix.rows;
      v.item_ids.push_back(item_id);
      v.footprints.push_back(p.footprints[i]);
    }
  }
  vectors_version_ = db_->catalog_version();
}

void AppContext::_store_codes(ItemId item_id, const std::vector<std::int64_t>& saved_ids, const PreparedCaptures& p) {
  if (saved_ids.size() != p.codes.size()) return;
  for (std::size_t i = 0; i < saved_ids.size(); ++i) {
    if (p.codes[i].empty()) continue;
    std::vector<ItemCode> codes;
    for (const auto& c : p.codes[i]) codes.push_back({c.format, c.text});
    db_->add_item_codes(item_id, saved_ids[i], codes);
  }
}

void AppContext::_store_features(const std::vector<std::int64_t>& saved_ids, const PreparedCaptures& p) {
  // One record per saved image, an empty one for a crop without points, so
  // that it is not built again from its photo.
  if (saved_ids.size() != p.features.size()) return;  // prepared elsewhere without features: built on first use
  for (std::size_t i = 0; i < saved_ids.size(); ++i)
    db_->put_capture_features(saved_ids[i], features_to_blob(p.features[i]));
}

int AppContext::train_item(ItemId item_id, const std::vector<cv::Mat>& frames) {
  return log_errors("AppContext.train_item",
                    [&] { return _train_with(item_id, frames, _prepare_captures(frames, true)); });
}

int AppContext::train_prepared(ItemId item_id, const std::vector<cv::Mat>& frames, const PreparedCaptures& prepared) {
  return log_errors("AppContext.train_prepared", [&] { return _train_with(item_id, frames, prepared); });
}

int AppContext::_train_with(ItemId item_id, const std::vector<cv::Mat>& frames, const PreparedCaptures& p) {
  // From the duplicate test to the box dimensions under the write lock:
  // another process enrolling meanwhile waits and then tests against these
  // rows, and photo numbers are picked by one writer at a time.
  Database::WriteTransaction tx(*db_);
  _settle_archive(item_id);
  _reject_by_codes(item_id, p);
  _reject_duplicate_captures(item_id, p);
  _step("checked");
  const bool was_current = cache_current();
  const size_t before = db_->saved_image_ids(item_id).size();
  const int n = _store_rows(item_id, p);
  auto ids = db_->saved_image_ids(item_id);
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(before, ids.size())));  // ours
  _store_features(ids, p);
  _store_codes(item_id, ids, p);
  _step("rows");
  auto staged = _archive_frames(item_id, frames, ids, p.photos);
  _step("staged");
  if (calibration_active()) recompute_item_dimensions(item_id);
  tx.commit();
  _step("committed");
  finish_archive(staged);
  if (was_current) _cache_rows(item_id, p, n);
  return static_cast<int>(p.vectors.size());
}

std::string AppContext::item_image_dir(ItemId item_id, bool create) {
  return log_errors("AppContext.item_image_dir", [&] {
    const fs::path root = fileio::path_of(paths::training_dir());
    const std::string prefix = std::to_string(item_id) + "_";
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root, ec))
      if (e.is_directory() && fileio::utf8_of(e.path().filename()).rfind(prefix, 0) == 0)
        found.push_back(fileio::utf8_of(e.path().filename()));
    if (!found.empty()) {
      std::sort(found.begin(), found.end());
      return fileio::utf8_of((root / found.front()));
    }
    auto row = db_->get_item(item_id);
    const std::string label = row ? short_label(safe_name(label_of(*row))) : "item";
    fs::path dir = root / fileio::path_of(prefix + label);
    if (create) fs::create_directories(dir);
    return fileio::utf8_of(dir);
  });
}

std::vector<std::string> AppContext::archive_files(ItemId item_id) {
  std::vector<std::pair<long long, std::string>> files;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fileio::path_of(item_image_dir(item_id)), ec)) {
    long long n = angle_number(fileio::utf8_of(e.path().filename()));
    if (n >= 0 && e.is_regular_file()) files.emplace_back(n, fileio::utf8_of(e.path()));
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

std::vector<std::pair<std::string, std::string>> AppContext::_archive_frames(
    ItemId item_id, const std::vector<cv::Mat>& frames, const std::vector<std::int64_t>& rows,
    const std::vector<std::vector<uchar>>& encoded) {
  // The archive serves rebuilding only: a photo that cannot be written is
  // logged and the enrollment goes on without it.
  std::vector<std::pair<std::string, std::string>> staged;
  try {
    if (rows.size() != frames.size()) {
      debuglog::error("archive: " + std::to_string(frames.size()) + " photos for " + std::to_string(rows.size()) +
                      " saved images of item " + std::to_string(item_id) + "; not archived");
      return staged;
    }
    const fs::path dir = fileio::path_of(item_image_dir(item_id, true));
    long long n = highest_number(dir);
    for (size_t i = 0; i < frames.size(); ++i) {
      const long long number = ++n;
      std::vector<uchar> encoded_here;
      const bool ready = i < encoded.size() && !encoded[i].empty();
      if (!ready && !cv::imencode(".jpg", frames[i], encoded_here)) {
        debuglog::error("archive: cannot encode photo " + std::to_string(i + 1));
        continue;
      }
      const std::vector<uchar>& jpeg = ready ? encoded[i] : encoded_here;
      const fs::path tmp = dir / pending_name(number, rows[i]);
      if (!write_bytes(tmp, jpeg)) {
        debuglog::error("archive: cannot write " + fileio::utf8_of(tmp));
        std::error_code ec;
        fs::remove(tmp, ec);
        continue;
      }
      staged.emplace_back(fileio::utf8_of(tmp), fileio::utf8_of((dir / angle_name(number))));
    }
  } catch (const std::exception& e) {
    debuglog::error(std::string("archive of item ") + std::to_string(item_id) + ": " + e.what());
  }
  return staged;
}

std::optional<std::pair<std::string, std::string>> AppContext::stage_archive_photo(ItemId item_id,
                                                                                    std::int64_t first_row,
                                                                                    const std::string& jpeg) {
  const auto ids = db_->saved_image_ids(item_id);
  const auto at = std::find(ids.begin(), ids.end(), first_row);
  if (at == ids.end()) return std::nullopt;  // removed since
  const fs::path dir = fileio::path_of(item_image_dir(item_id, true));
  // In step while the photos there, and those staged for saved images that
  // exist (earlier ones of the same batch), come before this one.
  const std::set<std::int64_t> live(ids.begin(), ids.end());
  size_t held = archive_files(item_id).size();
  for (const auto& p : pending_photos(dir)) held += live.count(p.row);
  if (held != static_cast<size_t>(at - ids.begin())) {
    debuglog::info("archive of item " + std::to_string(item_id) +
                   " is out of step with its saved images; a photo that came with one is not kept");
    return std::nullopt;
  }
  const long long number = highest_number(dir) + 1;
  const fs::path tmp = dir / pending_name(number, first_row);
  try {
    fileio::write_bytes(fileio::utf8_of(tmp), jpeg);
  } catch (const fileio::FileError& e) {
    debuglog::error(e.what());
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  return std::make_pair(fileio::utf8_of(tmp), fileio::utf8_of(dir / angle_name(number)));
}

void AppContext::place_archive_photos(const std::vector<std::pair<std::string, std::string>>& staged) {
  finish_archive(staged);
}

void AppContext::settle_archives() {
  log_errors("AppContext.settle_archives", [&] {
    std::set<ItemId> items;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fileio::path_of(paths::training_dir()), ec)) {
      if (!e.is_directory()) continue;
      if (pending_photos(e.path()).empty()) continue;
      const std::string name = fileio::utf8_of(e.path().filename());
      ItemId id = 0;
      const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), id);
      if (err == std::errc() && end != name.data() && end < name.data() + name.size() && *end == '_') items.insert(id);
    }
    if (items.empty()) return;
    Database::WriteTransaction tx(*db_);
    for (ItemId id : items) _settle_archive(id);
    tx.commit();
  });
}

void AppContext::_settle_archive(ItemId item_id) {
  _sweep_archive();
  fs::path dir;
  try {
    dir = fileio::path_of(item_image_dir(item_id));
  } catch (const std::exception& e) {
    debuglog::error(std::string("archive of item ") + std::to_string(item_id) + ": " + e.what());
    return;
  }
  auto pending = pending_photos(dir);
  if (pending.empty()) return;
  const auto ids = db_->saved_image_ids(item_id);
  const std::set<std::int64_t> live(ids.begin(), ids.end());
  for (const auto& p : pending) {
    std::error_code ec;
    if (live.count(p.row)) fs::rename(p.path, dir / angle_name(p.number), ec);
    else fs::remove(p.path, ec);
    if (ec) debuglog::error("archive: cannot settle " + fileio::utf8_of(p.path) + ": " + ec.message());
  }
}

bool AppContext::delete_saved_image(ItemId item_id, int index) {
  return log_errors("AppContext.delete_saved_image", [&] {
    Database::WriteTransaction tx(*db_);
    _settle_archive(item_id);
    const auto ids = db_->saved_image_ids(item_id);
    if (index < 0 || index >= static_cast<int>(ids.size())) return false;
    // Position k is the k-th photo only while the archive holds one photo per
    // saved image; otherwise which photo is meant cannot be told, and keeping
    // a photo beats deleting the wrong one.
    std::vector<std::string> files;
    try {
      files = archive_files(item_id);
    } catch (const std::exception& e) {
      debuglog::error(std::string("delete_saved_image: ") + e.what());
    }
    std::optional<fs::path> leaving;
    if (files.size() == ids.size()) {
      const fs::path file = fileio::path_of(files[static_cast<size_t>(index)]);
      const fs::path tagged =
          file.parent_path() / pending_name(angle_number(fileio::utf8_of(file.filename())), ids[static_cast<size_t>(index)]);
      std::error_code ec;
      fs::rename(file, tagged, ec);
      if (ec) debuglog::error("delete_saved_image: cannot remove " + fileio::utf8_of(file) + ": " + ec.message());
      else leaving = tagged;
    } else {
      debuglog::debug("delete_saved_image: item " + std::to_string(item_id) + " has " + std::to_string(files.size()) +
                      " archived photos for " + std::to_string(ids.size()) + " saved images; its photo is kept");
    }
    try {
      db_->delete_saved_image(item_id, index);
      recompute_item_dimensions(item_id);
      _step("staged");
      tx.commit();
    } catch (...) {
      std::error_code ec;
      if (leaving) fs::rename(*leaving, fileio::path_of(files[static_cast<size_t>(index)]), ec);
      throw;
    }
    _step("committed");
    if (leaving) {
      std::error_code ec;
      fs::remove(*leaving, ec);
    }
    return true;
  });
}

void AppContext::clear_item_images(ItemId item_id) {
  std::error_code ec;
  fs::remove_all(fileio::path_of(item_image_dir(item_id)), ec);
}

void AppContext::clear_all_images() {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(fileio::path_of(paths::training_dir()), ec))
    if (e.is_directory()) {
      std::error_code e2;
      fs::remove_all(e.path(), e2);
    }
}

int AppContext::retrain_from_folder(ItemId item_id) {
  return log_errors("AppContext.retrain_from_folder", [&] {
    Database::WriteTransaction tx(*db_);
    _settle_archive(item_id);
    std::vector<cv::Mat> frames;
    for (const auto& f : archive_files(item_id)) {
      try {
        frames.push_back(read_image(f, cv::IMREAD_COLOR));
      } catch (const std::exception& e) {
        debuglog::error(std::string("retrain_from_folder: ") + e.what());
      }
    }
    if (frames.empty()) throw std::runtime_error("no saved images to retrain from");
    PreparedCaptures p = _prepare_captures(frames);
    // Old rows out and new rows in at once: a failure or a kill midway keeps
    // the item as it was.
    db_->clear_item_training(item_id);
    _store_rows(item_id, p);
    const auto saved = db_->saved_image_ids(item_id);
    _store_features(saved, p);
    _store_codes(item_id, saved, p);
    if (calibration_active()) recompute_item_dimensions(item_id);
    tx.commit();
    return static_cast<int>(p.vectors.size());
  });
}

InferredDims AppContext::recompute_item_dimensions(ItemId item_id) {
  return log_errors("AppContext.recompute_item_dimensions", [&] {
    std::vector<Footprint> fps;
    for (const auto& f : db_->item_footprints(item_id)) fps.emplace_back(f.length_mm, f.width_mm);
    InferredDims d = infer_dimensions(fps, settings.calibration.dim_cluster_tol);
    const bool was_current = cache_current();
    db_->set_item_dimensions(item_id, d.dim_a_mm, d.dim_b_mm, d.dim_c_mm, d.status);
    panels_.erase(item_id);  // a kept panel may show the old box size
    if (was_current) vectors_version_ = db_->catalog_version();  // box sizes are not part of the cache
    return d;
  });
}

}  // namespace velmo
