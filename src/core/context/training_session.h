#pragma once
// Training one item: the captures taken for it and not stored yet, what
// training would refuse of each (judged as each is taken, so a screen can
// say so at once), and storing them. The Training screen and the
// command-line tool's enroll drive it, so both follow one rule; the caller
// decides on which thread the slow preparation runs.
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/context/app_context.h"

namespace velmo {

// The item's archive folder cannot take the training photos. A photo the
// archive cannot take would be dropped by the enrollment without a word, and
// the item could never be rebuilt from its photos: so nothing is stored.
class ArchiveNotWritable : public std::runtime_error {
 public:
  explicit ArchiveNotWritable(std::string dir)
      : std::runtime_error("the folder \u201c" + dir + "\u201d is not writable"), folder(std::move(dir)) {}
  std::string folder;
};

// One capture waiting to be stored.
struct PendingCapture {
  cv::Mat frame;  // what training embeds
  std::optional<Footprint2D> footprint;
  std::optional<Vector> vector;        // its photograph's, for the duplicate rule
  std::optional<std::string> refusal;  // why training would refuse it, if it would
  std::vector<CodeRead> codes;         // read on it when judged (training reads them again)
};

// One saved image of an item, as a gallery shows it.
struct SavedImage {
  Blob thumbnail;  // JPEG
  std::optional<Footprint2D> footprint;
  std::vector<ItemCode> codes;  // recorded when it was trained (escape the text before showing it)
};

// How a save ended. `message` is the failure's own text; the caller words
// it for its audience.
struct TrainingOutcome {
  enum class Stop {
    done,          // every capture stored
    refused,       // a capture repeats a saved one (DuplicateImageError)
    not_measured,  // no part could be measured on a capture; `message` is "capture N: reason"
    busy,          // another connection held the catalog's write lock past the wait
    archive,       // the archive folder is not writable; nothing stored
    failed,        // anything else
    cancelled,     // asked to stop between two captures
  };
  Stop stop = Stop::done;
  int vectors = 0;   // rows stored
  int captures = 0;  // captures stored
  std::string message;
  std::optional<int> capture_index;  // the capture refused or not measured, by its position when the save began
  bool refused_by_code = false;      // refused: a code on the part is recorded for another item
  std::string reason;                // not_measured: the measuring's own message
  std::string folder;                // archive: the folder that could not be written
  bool ok() const { return stop == Stop::done; }
};

// Runs `prepare` (measuring, augmenting, embedding one capture: the slow
// part) where the caller wants it, say on a worker thread while a window
// keeps painting, and returns its result. Meanwhile the caller's thread
// leaves the context alone. Unset: prepared on the calling thread.
using TrainingOffload = std::function<PreparedCaptures(const std::function<PreparedCaptures()>& prepare)>;

// How TrainingSession::save runs.
struct TrainingSaveOptions {
  // After each capture stored: captures done, of total.
  std::function<void(int done, int total)> progress;
  // Looked at before each capture: the captures stored so far stay.
  const std::atomic<bool>* cancel = nullptr;
  TrainingOffload offload;
  // One store for every capture: a refusal or failure stores nothing (the
  // command-line tool's documented result).
  bool all_or_nothing = false;
};

class TrainingSession {
 public:
  using SaveOptions = TrainingSaveOptions;

  explicit TrainingSession(AppContext& ctx) : ctx_(ctx) {}

  std::optional<ItemId> item() const { return item_; }
  // The item the captures are for; what would be refused is judged again.
  void set_item(std::optional<ItemId> item);
  const std::vector<PendingCapture>& pending() const { return pending_; }
  size_t size() const { return pending_.size(); }
  bool empty() const { return pending_.empty(); }

  // Appends a capture. `crop_rgb` is its measured crop when the caller has
  // it, `frame_box` the part's box in the frame (MeasuredCrop::frame_box;
  // codes are looked for in the tray region or the whole frame without it).
  // With `judge` the capture is marked at once when training would refuse
  // it, its codes read; a capture that cannot be judged now is judged at
  // saving.
  const PendingCapture& add(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb = std::nullopt,
                            const std::optional<Footprint2D>& footprint = std::nullopt, bool judge = true,
                            const std::optional<cv::Rect>& frame_box = std::nullopt);
  // A later capture may have been refused as a repeat of the one removed.
  void remove(size_t index);
  void clear() { pending_.clear(); }
  // Judges the captures from `from` on as training would, each after the
  // earlier ones it would keep (the item's saved images changed, or one
  // before them went). Writes nothing.
  void judge(size_t from = 0);

  // The item's saved images in storage order.
  std::vector<SavedImage> saved_images(ItemId item_id);
  // Saved image `index` at full size: the archived photograph when the item
  // was trained without measuring (it keeps only a small thumbnail
  // otherwise); none for a measured item, whose saved image is the very
  // crop that was embedded, or when the photo cannot be read.
  std::optional<cv::Mat> saved_photo(ItemId item_id, int index);

  // Throws ArchiveNotWritable when the item's archive folder cannot be
  // made or written.
  void check_archive(ItemId item_id);

  // Stores the pending captures on the item, one store per capture (each
  // whole or not at all, unless all_or_nothing): a stored capture leaves the
  // list at once, and so does a refused one; on any other failure the
  // captures not stored stay.
  TrainingOutcome save(const SaveOptions& options = {});

  // The same save in steps, for a caller that prepares each capture as a
  // job and stores what it gave back on its own thread, keeping its window
  // live meanwhile: begin_save() (an outcome when the save cannot begin);
  // then, while save_preparation() gives one, run it anywhere and hand its
  // result to store_prepared(); end_save() gives the outcome. Between
  // begin_save and end_save the session belongs to the save.
  std::optional<TrainingOutcome> begin_save();
  // The next capture's preparation (touches only the frame and the
  // embedder); empty once every capture is stored or the save stopped.
  std::function<PreparedCaptures()> save_preparation() const;
  // Stores the next capture from `result`, which returns the prepared
  // captures or rethrows the preparation's failure. False when it was not
  // stored: the save has stopped and end_save says why.
  bool store_prepared(const std::function<PreparedCaptures()>& result);
  // Stops the save before the next capture, with `stop` as its outcome.
  void stop_save(TrainingOutcome::Stop stop, const std::string& message = {});
  bool saving() const { return run_.has_value(); }
  // Captures stored so far and the number the save began with.
  std::pair<int, int> save_progress() const;
  TrainingOutcome end_save();

 private:
  TrainingOutcome save_whole(ItemId item_id, const SaveOptions& options);

  struct SaveRun {
    ItemId item_id = 0;
    int total = 0;
    bool stopped = false;
    TrainingOutcome out;
  };

  AppContext& ctx_;
  std::optional<ItemId> item_;
  std::vector<PendingCapture> pending_;
  std::optional<SaveRun> run_;
};

}  // namespace velmo
