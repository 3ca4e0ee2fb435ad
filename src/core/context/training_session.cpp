/*
 * Holds the captures taken for one item, marks those training would refuse, and stores them. A
 * capture enters through add, is judged against the captures ahead of it that would be kept, and
 * leaves the list when it is stored or refused during a stepwise save. Such a save runs
 * begin_save, then save_preparation and store_prepared in turn, then end_save, all sharing run_;
 * save drives the same steps itself. The all-or-nothing path takes begin_save's checks but stores
 * every capture in one call. Failures of either path become a TrainingOutcome through attempt.
 */
#include "core/context/training_session.h"

#include <future>

#include <opencv2/imgcodecs.hpp>

#include "core/store/db.h"
#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/paths.h"

namespace velmo {

namespace {

using Stop = TrainingOutcome::Stop;

// Runs one store; a failure is sorted into `out` by its type and, for the
// database, by SQLite's result code (another connection holding the write
// lock is not a fault of ours).
template <typename F>
bool attempt(TrainingOutcome& out, F&& store) {
  // The std::exception handler has to stay last: ArchiveNotWritable is a runtime_error and would
  // otherwise lose its folder and end as a plain failure. On success `out` is left untouched.
  try {
    store();
    return true;
  } catch (const DuplicateImageError& e) {
    out.stop = Stop::refused;
    out.message = e.what();
    out.capture_index = e.capture_index;
    out.refused_by_code = e.by_code;
  } catch (const CaptureNotMeasured& e) {
    out.stop = Stop::not_measured;
    out.message = e.what();
    out.capture_index = e.capture_index;
    out.reason = e.reason;
  } catch (const ArchiveNotWritable& e) {
    out.stop = Stop::archive;
    out.message = e.what();
    out.folder = e.folder;
  } catch (const DatabaseError& e) {
    out.stop = e.busy ? Stop::busy : Stop::failed;
    out.message = e.what();
  } catch (const std::exception& e) {
    out.stop = Stop::failed;
    out.message = e.what();
  }
  return false;
}

}  // namespace

void TrainingSession::set_item(std::optional<ItemId> item) {
  item_ = item;
  judge();
}

const PendingCapture& TrainingSession::add(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb,
                                           const std::optional<Footprint2D>& footprint, bool judge_now,
                                           const std::optional<cv::Rect>& frame_box) {
  PendingCapture p;
  // A cv::Mat copy shares its pixels, so the clone keeps the capture intact when the caller reuses
  // its frame buffer.
  p.frame = frame.clone();
  p.footprint = footprint;
  if (judge_now) {
    // Symbols only, as training records them.
    auto codes = ctx_.settings.read_codes ? ctx_.read_codes_async(p.frame, frame_box, false)
                                          : PendingCodes{};
    // A failure here must not leave add: the capture is still appended, without a vector, and
    // judge then neither marks it nor counts it against later ones.
    try {
      p.vector = ctx_.capture_vector(frame, crop_rgb);
    } catch (const std::exception&) {
      // Not judged now (already logged); saving still applies the rule.
    }
    p.codes = codes.get();
  }
  pending_.push_back(std::move(p));
  judge(pending_.size() - 1);
  // The reference points into pending_, so it holds only until the list next changes.
  return pending_.back();
}

void TrainingSession::remove(size_t index) {
  if (index >= pending_.size()) return;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  // The captures behind the removed one have moved up by one, so judging starts at the same index:
  // with four captures and index 1 removed, the former 2 and 3 are judged again as 1 and 2, and
  // capture 0 keeps its mark.
  judge(index);
}

// Walks the whole list even when `from` is late, because the earlier captures' standing marks
// decide what is in `kept`. If B repeats A, B is refused and left out, so C is judged against A
// alone. Without an item the marks from `from` on are just cleared.
void TrainingSession::judge(size_t from) {
  std::vector<AppContext::CaptureKey> kept;
  for (size_t i = 0; i < pending_.size(); ++i) {
    PendingCapture& p = pending_[i];
    if (i >= from) {
      // Remembered so that judging again logs a refusal only when it is new or its text changed.
      const std::optional<std::string> before = p.refusal;
      p.refusal.reset();
      if (item_ && p.vector) {
        kept.push_back({*p.vector, p.footprint, p.codes});
        try {
          p.refusal = ctx_.capture_refusal(*item_, kept);
        } catch (const std::exception&) {
          // Not judged (already logged); saving still applies the rule.
        }
        // The candidate comes off whatever the verdict, even after a throw; it goes back on below
        // only if it was not refused.
        kept.pop_back();
      }
      if (p.refusal && p.refusal != before)
        debuglog::info("Item Training: capture " + std::to_string(i + 1) + " will not be stored: " + *p.refusal);
    }
    // Captures are stored one after the other and a refused one is dropped:
    // a later capture is judged against those that would be stored.
    if (!p.refusal && p.vector) kept.push_back({*p.vector, p.footprint, p.codes});
  }
}

std::vector<SavedImage> TrainingSession::saved_images(ItemId item_id) {
  std::vector<Blob> thumbs = ctx_.db().get_thumbnails(item_id);
  const auto footprints = ctx_.db().thumbnail_footprints(item_id);
  auto codes = ctx_.db().saved_image_codes(item_id);
  std::vector<SavedImage> out;
  // The three lists are matched by position and the thumbnails set the count; a shorter footprint
  // or code list leaves those fields empty.
  for (size_t i = 0; i < thumbs.size(); ++i)
    out.push_back({std::move(thumbs[i]), i < footprints.size() ? footprints[i] : std::nullopt,
                   i < codes.size() ? std::move(codes[i]) : std::vector<ItemCode>{}});
  return out;
}

std::optional<cv::Mat> TrainingSession::saved_photo(ItemId item_id, int index) {
  if (index < 0 || !ctx_.db().item_footprints(item_id).empty()) return std::nullopt;
  const auto files = ctx_.archive_files(item_id);
  if (index >= static_cast<int>(files.size())) return std::nullopt;
  try {
    return read_image(files[static_cast<size_t>(index)], cv::IMREAD_COLOR);
  } catch (const std::exception& e) {
    debuglog::error(std::string("saved photo: ") + e.what());
    return std::nullopt;
  }
}

void TrainingSession::check_archive(ItemId item_id) {
  std::string dir;
  bool ok = false;
  try {
    dir = ctx_.item_image_dir(item_id);
    ok = paths::_is_writable(dir);  // makes the folder
  } catch (const std::exception& e) {
    debuglog::error(std::string("training archive not writable: ") + e.what());
  }
  // A folder that cannot be made and one that cannot be written both end in this one exception,
  // which attempt sorts as Stop::archive.
  if (!ok) throw ArchiveNotWritable(dir);
}

TrainingOutcome TrainingSession::save(const SaveOptions& options) {
  if (auto refused = begin_save()) return *refused;
  if (options.all_or_nothing) {
    TrainingOutcome out = save_whole(run_->item_id, options);
    run_.reset();
    judge();
    return out;
  }
  while (const auto prepare = save_preparation()) {
    // Checked between captures only: a cancel that arrives during a preparation takes effect after
    // that capture is stored.
    if (options.cancel && options.cancel->load()) {
      stop_save(Stop::cancelled);
      break;
    }
    // The preparation runs inside store_prepared, so its exceptions are sorted the same way as
    // those of the store.
    if (!store_prepared([&] { return options.offload ? options.offload(prepare) : prepare(); })) break;
    if (options.progress) options.progress(run_->out.captures, run_->total);
  }
  return end_save();
}

std::optional<TrainingOutcome> TrainingSession::begin_save() {
  TrainingOutcome out;
  // A fresh outcome reads as done, so failure is set before the checks; an unwritable archive
  // replaces it with its own stop.
  out.stop = Stop::failed;
  if (run_) {
    out.message = "a save is already running";
    return out;
  }
  if (!item_ || !ctx_.item_by_id(*item_)) {
    out.message = "no item selected";
    return out;
  }
  if (pending_.empty()) {
    out.message = "no captured images";
    return out;
  }
  const ItemId item_id = *item_;
  if (!attempt(out, [&] { check_archive(item_id); })) return out;
  // The total is fixed here because pending_ shrinks with each capture stored.
  run_ = SaveRun{item_id, static_cast<int>(pending_.size()), false, {}};
  return std::nullopt;
}

std::function<PreparedCaptures()> TrainingSession::save_preparation() const {
  if (!run_ || run_->stopped || pending_.empty()) return {};
  AppContext* ctx = &ctx_;
  // The lambda holds its own Mat, which shares the reference-counted pixels, so it stays valid on
  // another thread even if pending_ changes.
  const cv::Mat frame = pending_.front().frame;
  return [ctx, frame] { return ctx->_prepare_captures({frame}, true); };
}

bool TrainingSession::store_prepared(const std::function<PreparedCaptures()>& result) {
  if (!run_ || run_->stopped || pending_.empty()) return false;
  SaveRun& run = *run_;
  TrainingOutcome& out = run.out;
  const int done = out.captures;
  const cv::Mat frame = pending_.front().frame;
  int rows = 0;
  if (!attempt(out, [&] { rows = ctx_.train_prepared(run.item_id, {frame}, result()); })) {
    // Stored one at a time, every capture is the first to the enrollment.
    if (out.capture_index) out.capture_index = done;
    if (out.stop == Stop::not_measured) out.message = "capture " + std::to_string(done + 1) + ": " + out.reason;
    // Dropped so that the next save does not stop on it again. With five captures and the third
    // refused, two are stored, capture_index is 2 and two stay pending.
    if (out.stop == Stop::refused) pending_.erase(pending_.begin());
    run.stopped = true;
    return false;
  }
  // A stored capture leaves the list at once, so a failure later keeps
  // exactly the captures not stored.
  pending_.erase(pending_.begin());
  out.vectors += rows;
  ++out.captures;
  return true;
}

void TrainingSession::stop_save(TrainingOutcome::Stop stop, const std::string& message) {
  // The first stop stands: a later call cannot overwrite the outcome already recorded.
  if (!run_ || run_->stopped) return;
  run_->stopped = true;
  run_->out.stop = stop;
  run_->out.message = message;
}

std::pair<int, int> TrainingSession::save_progress() const {
  if (!run_) return {0, 0};
  return {run_->out.captures, run_->total};
}

TrainingOutcome TrainingSession::end_save() {
  if (!run_) return {};
  TrainingOutcome out = std::move(run_->out);
  run_.reset();
  // What is left is judged against what is stored now.
  judge();
  return out;
}

TrainingOutcome TrainingSession::save_whole(ItemId item_id, const SaveOptions& options) {
  TrainingOutcome out;
  if (options.cancel && options.cancel->load()) {
    out.stop = Stop::cancelled;
    return out;
  }
  std::vector<cv::Mat> frames;
  for (const auto& p : pending_) frames.push_back(p.frame);
  const int total = static_cast<int>(frames.size());
  AppContext* ctx = &ctx_;
  // Refers to the local `frames`, unlike the stepwise preparation, so an offload must be finished
  // with it before returning.
  const std::function<PreparedCaptures()> prepare = [ctx, &frames] { return ctx->_prepare_captures(frames, true); };
  int rows = 0;
  if (!attempt(out, [&] {
        rows = ctx_.train_prepared(item_id, frames, options.offload ? options.offload(prepare) : prepare());
      }))
    return out;
  // Reached only when the single store succeeded; after a refusal or failure the whole list stays,
  // the refused capture included.
  pending_.clear();
  out.vectors = rows;
  out.captures = total;
  if (options.progress) options.progress(total, total);
  return out;
}

}  // namespace velmo
