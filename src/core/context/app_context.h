#pragma once
// The one shared object through which every screen reaches the program's
// state and logic: settings, catalog database, embedder, and the flows built
// on them (catalog sync, identification, enrollment, calibration, backup,
// PIN). Headless, so every flow runs and is tested without a window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/match/vector_index.h"
#include "core/store/catalog_rules.h"
#include "core/store/db.h"
#include "core/store/sources/base.h"
#include "core/match/code_match.h"
#include "core/types.h"
#include "core/util/log.h"
#include "core/util/settings.h"
#include "core/vision/dimension_infer.h"
#include "core/vision/embedder.h"
#include "core/vision/local_features.h"
#include "core/vision/marker_sheet.h"

namespace velmo {

struct MatchResult;

// An enrollment capture that repeats one already stored (on this item or on
// another); what() is the message shown to the user. A refusal, so the log
// records it as information.
class DuplicateImageError : public std::runtime_error, public debuglog::Refusal {
 public:
  DuplicateImageError(const std::string& message, std::optional<int> index, bool code = false)
      : std::runtime_error(message), capture_index(index), by_code(code) {}
  std::optional<int> capture_index;  // 0-based position among the frames passed in
  bool by_code = false;              // a code read on the part is another item's, not its look
};

// An enrollment capture on which no part could be measured; what() keeps
// the "capture N: reason" wording, the index lets a caller name the photo.
class CaptureNotMeasured : public std::runtime_error {
 public:
  CaptureNotMeasured(const std::string& message, int index, std::string why)
      : std::runtime_error(message), capture_index(index), reason(std::move(why)) {}
  int capture_index;   // 0-based position among the frames passed in
  std::string reason;  // the measurement's own message
};

// One scan pose.
struct Shot {
  Vector vector;
  std::optional<Dimensions> footprint;
  cv::Mat frame;
  std::optional<std::string> note;
  cv::Mat crop_bgr;
  std::optional<std::string> status;
  LocalFeatures features;  // of the crop the vector was taken from
  std::vector<CodeRead> codes;  // read on the frame's part region (none when reading is off)
};

// Outcome of the measured pipeline on one frame.
struct MeasuredCrop {
  std::optional<Dimensions> footprint;
  std::optional<cv::Mat> crop;  // model-ready RGB on neutral grey
  std::string status;           // "ok", "appearance", "no_reference", "reference_mismatch", segmentation statuses
  std::optional<std::string> error;
  // What the segmentation saw when it found no single part (BGR, canonical
  // view): shown beside a refused training capture.
  std::optional<cv::Mat> reject_diag;
  // The part's box in the camera frame with a margin around it (when
  // measured): codes are read there, at the camera's full resolution.
  std::optional<cv::Rect> frame_box = std::nullopt;
};

struct CalibrationReportMap {
  std::string mode;  // "full" or "appearance"
  double px_per_mm = 0;
  std::vector<int> detected;  // ascending
  std::vector<int> missing;   // configured order
  std::map<int, cv::Point2d> marker_centers;
  std::optional<std::string> error;
  std::optional<cv::Mat> canonical;
};

// Four lists aligned by stored row.
struct PreparedCaptures {
  std::vector<Vector> vectors;
  std::vector<std::optional<Blob>> thumbnails;
  std::vector<std::optional<Dimensions>> footprints;
  std::vector<std::optional<std::string>> tags;
  // The frames' archive photos, already encoded as JPEG (one per frame) when
  // prepared for archiving; an empty one is encoded while archiving.
  std::vector<std::vector<unsigned char>> photos;
  // Local features of each frame's crop (one per frame), stored with the
  // frame's saved image.
  std::vector<LocalFeatures> features;
  // Codes read on each frame (one list per frame, empty while reading is
  // off), recorded for the frame's saved image.
  std::vector<std::vector<CodeRead>> codes;
};

using ZoneOverlay = std::pair<std::vector<cv::Point>, std::string>;
using OkMessage = std::pair<bool, std::string>;
using LabelValues = std::vector<std::pair<std::string, std::string>>;

// What the screens show of one item, looked up once: the details (live from
// the data source or stored), the two configured field lines and the text
// for the clipboard and the keyboard wedge.
struct ItemPanel {
  ItemRow row;
  LabelValues details;
  std::string header_line;
  std::string name_line;
  std::string clipboard_text;
};

// What one catalog sync did; each call has its own.
struct RefreshResult {
  std::vector<ItemRow> items;               // the active items after it
  std::optional<std::string> source_error;  // why the source changed nothing
  int marked_deleted = 0;                   // items no longer in the source, hidden
};

class AppContext {
 public:
  inline static const std::string UNNAMED = "(unnamed)";
  inline static const std::string PAIR_SEP = "  \u00b7  ";
  inline static const std::string CLIP_SEP = " \u00b7 ";
  inline static const std::string DISPLAY_SEP = " \u2014 ";
  inline static const std::string DIM_MISSING = "\u2014";
  inline static const std::string SIZE_LABEL = "Size (L\u00d7W\u00d7H)";
  // source_error of a refresh whose source lists no item at all.
  inline static const std::string NO_SOURCE_ITEMS = "the data source lists no items; the catalog was left unchanged";

  // Loads the settings and opens the database when none are given.
  explicit AppContext(std::optional<Settings> settings = std::nullopt, std::unique_ptr<Database> db = nullptr);
  // The context over the catalog file at `db_path` (opened, set up and
  // migrated; another program's lock is waited out by the busy timeout).
  static std::unique_ptr<AppContext> open(const Settings& settings, const std::string& db_path);
  // True when the failure is another program holding the catalog's lock.
  static bool catalog_busy(const std::exception& e);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // ---- owned state ------------------------------------------------------
  Settings settings;  // shared, mutated in place by screens, saved whole
  Database& db() { return *db_; }
  // The catalog's file, for a background job's own connection.
  CatalogPath catalog_path() const { return {db_->path()}; }
  // A catalog whose last full read of the stored vectors took longer than
  // this is read again beside the scans when another connection changed it
  // (see refresh_cache_if_stale); tests lower it. A scan waiting out a read
  // of this length is not noticed; one of 90 ms (33,000 vectors), after each
  // batch a shared-catalog pull commits, is.
  double vectors_read_beside_ms = 25.0;
  // Built on first access (once, under a lock); safe to use from two threads.
  Embedder& embedder();
  // Puts a ready embedder in place of the bundled model (tests, tools);
  // before anything has used the embedder.
  void use_embedder(std::unique_ptr<Embedder> e);
  // Embeds one black image to pay the model's start-up cost; any thread.
  void warm_up();
  bool warmed_up() const { return warmed_up_.load(std::memory_order_acquire); }

  bool unlocked = false;
  bool show_clear_db = false;
  std::vector<Shot> scan_buffer;

  // Stored vectors of the active items, kept in memory and re-read only when
  // the catalog changed (by this context, by anyone writing through db(), or
  // by another connection to the file: another process, such as the CLI).
  // Both return the same cached set; all_vectors callers use only its matrix
  // and item ids. In a large catalog another connection's latest changes may
  // be a moment away (they are read beside the scans); all_vectors_now
  // waits for them, for the checks that must see every stored capture.
  const VectorSetWithDims& all_vectors();
  const VectorSetWithDims& all_vectors_with_dims();
  const VectorSetWithDims& all_vectors_now();

  // ---- catalog sync and item presentation -------------------------------
  std::unique_ptr<DataSource> source();
  // Syncs the catalog from the source in one transaction. A source that
  // fails, or lists no items, changes nothing and gives its reason as the
  // result's source_error.
  RefreshResult refresh_items(bool replace = false);
  TextMap details_for(const std::optional<std::string>& item_name, const std::optional<std::string>& sku_number,
                      const std::optional<std::string>& details_json);
  TextMap details_for_row(const ItemRow& row);
  std::optional<ItemRow> item_by_id(ItemId item_id);
  static std::string label_of(const ItemRow& row);
  std::string display_of(const std::optional<ItemRow>& row);
  std::string clipboard_text(const ItemRow& row);
  LabelValues panel_details(const ItemRow& row);
  LabelValues header_pairs(const ItemRow& row);
  std::string header_line(const ItemRow& row);
  std::string name_line(const ItemRow& row);
  std::vector<std::string> known_header_keys(int limit = 40);
  // The detail keys of the field line under a match name: the owner's pick,
  // or, until the owner has picked, every key of the panel that
  // shown_until_picked lets through.
  std::vector<std::string> header_keys(const LabelValues& panel) const;
  // Every catalog field but the item's identity (name, SKU) and its stored
  // size, which the card shows measured.
  static bool shown_until_picked(const std::string& key);
  // A live-lookup source is not asked for its columns while the Settings
  // pickers are built (one lookup per item, on the interface thread): the
  // columns are kept when the source is loaded or tested, in the data folder,
  // for whichever process builds the pickers next. Never fails.
  static void record_source_columns(const SourceConfig& config, const std::vector<std::string>& columns);
  // The kept columns of the configured source; empty when none were kept for it.
  std::vector<std::string> recorded_source_columns() const;
  // Panels of the given items, every live lookup through one connector.
  // `fresh` drops every kept panel first (a new scan); otherwise kept panels
  // are reused and only the missing ones looked up. Items gone from the
  // catalog are left out; the rest keep the order of `ids`. Kept until the
  // next fresh call or refresh_items.
  std::vector<ItemPanel> item_panels(const std::vector<ItemId>& ids, bool fresh = true);
  const ItemPanel* cached_panel(ItemId item_id) const;
  void clear_panels() { panels_.clear(); }
  static std::optional<std::string> _dims_label(const ItemRow& row);

  // ---- identification -----------------------------------------------------
  Vector _embed_frame(const cv::Mat& frame);
  // The frame as the network sees it on the appearance path: colour per
  // color_variant, the legacy tray crop while tray_mode is on.
  cv::Mat _appearance_image(const cv::Mat& frame) const;
  ScanResult scan(const cv::Mat& frame);
  ScanResult _appearance_scan(const cv::Mat& frame);
  Shot prepare_scan_shot(const cv::Mat& frame);
  int append_scan_shot(Shot shot);
  int add_scan_shot(const cv::Mat& frame);
  bool shot_is_duplicate_pose(const Shot& shot);
  bool shot_matches_item(const Shot& shot, ItemId item_id);
  int scan_buffer_count() const { return static_cast<int>(scan_buffer.size()); }
  void clear_scan_buffer() { scan_buffer.clear(); }
  ScanResult scan_multi();
  std::optional<Triple> _box_dims(const std::optional<ItemRow>& row);
  bool _boxes_differ(const std::optional<Triple>& a, const std::optional<Triple>& b);
  void _maybe_disambiguate(ScanResult& result);
  std::pair<std::optional<ItemId>, std::string> resolve_disambiguation(const cv::Mat& frame,
                                                                       const std::vector<ItemId>& candidate_ids);
  int top_k() const;  // scan_matches_shown clamped to 3..5 (0 counts as 4)
  // Codes on the part in `frame`, read on a thread of their own beside the
  // embedding: inside `box` when the part was measured, else in the tray
  // region or the whole frame. With `printed_numbers` a printed number is
  // read too where no code is, limited to the SKUs' characters (that needs
  // the catalog: the context's own thread only; without it, any thread).
  // Waiting for the codes takes on the passes their thread has not begun.
  PendingCodes read_codes_async(const cv::Mat& frame, const std::optional<cv::Rect>& box, bool printed_numbers);
  // Code texts to items (recorded codes, SKUs, the code_field of each
  // item's stored details), built again when the catalog changed.
  const CodeIndex& code_index();

  // ---- enrollment ---------------------------------------------------------
  int train_item(ItemId item_id, const std::vector<cv::Mat>& frames);
  // train_item with the captures already prepared by _prepare_captures. That
  // step (measuring, augmenting, embedding: the slow part) uses neither the
  // database nor the vector cache, and its results are its own, so a screen
  // may run it on a worker thread while its own thread goes on scanning, and
  // store here. It reads the settings: they must not change meanwhile.
  int train_prepared(ItemId item_id, const std::vector<cv::Mat>& frames, const PreparedCaptures& prepared);
  // Spreads the variants' embedding over the cores; with `for_archive` the
  // archive photos are encoded meanwhile too.
  PreparedCaptures _prepare_captures(const std::vector<cv::Mat>& frames, bool for_archive = false);
  void _reject_duplicate_captures(ItemId item_id, const PreparedCaptures& prepared);
  // The duplicate rule for captures not stored yet, so a screen can say at
  // capture what training would refuse. A capture is known by its
  // photograph's vector (capture_vector: none when calibration is on and no
  // part is found; `crop_rgb` is the measured crop when the caller has it)
  // and its measured footprint. capture_refusal gives the refusal training
  // would give the last of `captures`, the earlier ones counted as stored
  // before it, or nothing; it writes nothing.
  struct CaptureKey {
    Vector vector;
    std::optional<Footprint2D> footprint;
    std::vector<CodeRead> codes = {};  // a code recorded for another item refuses it
  };
  std::optional<Vector> capture_vector(const cv::Mat& frame, const std::optional<cv::Mat>& crop_rgb = std::nullopt);
  std::optional<std::string> capture_refusal(ItemId item_id, const std::vector<CaptureKey>& captures);
  bool _footprints_match(const std::optional<Dimensions>& a, const std::optional<Dimensions>& b,
                         std::optional<double> tol = std::nullopt) const;
  std::string item_image_dir(ItemId item_id, bool create = false);
  // Writes the frames under their new numbers as photos on their way in, one
  // per saved image whose first row id is given; inside the write transaction
  // that stores those rows. Returns (written, final) paths for after commit.
  // `encoded` may hold the photos already encoded (see PreparedCaptures).
  std::vector<std::pair<std::string, std::string>> _archive_frames(
      ItemId item_id, const std::vector<cv::Mat>& frames, const std::vector<std::int64_t>& rows,
      const std::vector<std::vector<unsigned char>>& encoded = {});
  bool delete_saved_image(ItemId item_id, int index);
  // The item with its rows and, once they are committed, its photos.
  void delete_item(ItemId item_id);
  void clear_item_images(ItemId item_id);
  void clear_all_images();
  int retrain_from_folder(ItemId item_id);
  InferredDims recompute_item_dimensions(ItemId item_id);
  static std::optional<Blob> _thumb_jpeg(const cv::Mat& frame, int size = 96);
  // Archive files of an item in archive order (ascending sequence number).
  std::vector<std::string> archive_files(ItemId item_id);
  // A photo that came with a saved image from elsewhere (a shared-catalog
  // pull), staged inside the caller's write transaction as enrolment stages
  // its own: (staged path, its place), to be put there by place_archive_photos
  // once the transaction is committed. Absent when it is not kept: the saved
  // image is not there, or the item's archive is out of step with its saved
  // images. A kill before the placing leaves what the next writer settles.
  std::optional<std::pair<std::string, std::string>> stage_archive_photo(ItemId item_id, std::int64_t first_row,
                                                                         const std::string& jpeg);
  static void place_archive_photos(const std::vector<std::pair<std::string, std::string>>& staged);
  // Settles every item folder holding staged photos, under the write lock.
  void settle_archives();
  // Test seam: told the name of each step of a writing flow as it is reached
  // ("checked", "rows", "staged", "committed", and "removing" once the first
  // photo of a gone item is removed), so fault tests can stop or hold the
  // process there.
  std::function<void(const std::string&)> step_hook;

  // ---- calibration --------------------------------------------------------
  std::string reference_path() const;
  bool has_empty_reference() const;
  bool calibration_active() const;
  bool calibration_pending() const;
  // The reference as last read from its file; any thread (a scan on the
  // interface thread while training prepares captures on a worker).
  std::optional<cv::Mat> _empty_reference();
  OkMessage capture_empty_reference(const cv::Mat& frame);
  CalibrationReportMap calibration_report(const cv::Mat& frame);
  // The printable sheet by the file's extension (.png or .pdf on `paper`).
  WrittenSheet save_marker_sheet(const std::string& path, const std::string& paper = "a3", double dpi = 300.0);
  MeasuredCrop measure_preview(const cv::Mat& frame) { return _measure_and_crop(frame); }
  std::optional<ZoneOverlay> zone_overlay(const cv::Mat& frame);
  MeasuredCrop _measure_and_crop(const cv::Mat& frame);

  // ---- backup ---------------------------------------------------------------
  OkMessage backup_data();
  // The same copy into `folder`, touching no context: runs on a job's thread.
  static OkMessage backup_data_to(const std::string& folder);

  // ---- the local catalog, as the screens show and edit it ------------------
  // Views read and write the catalog through these, never through db().
  std::vector<ItemRow> list_items(bool include_deleted = false) { return db_->list_items(include_deleted); }
  std::size_t item_count() { return static_cast<std::size_t>(db_->item_count()); }
  std::set<ItemId> trained_item_ids() { return db_->trained_item_ids(); }
  bool is_trained(ItemId item_id) { return db_->is_trained(item_id); }
  bool has_item() { return db_->has_item(); }
  bool has_trained_item() { return db_->has_trained_item(); }
  // The SKU a new built-in item is offered: after every SKU ever given,
  // deleted items' included, so a number is never handed out twice.
  std::string next_item_sku();
  // The built-in item form's check and save (save_builtin_item).
  std::optional<std::string> save_item(std::optional<ItemId> item_id, const std::string& name, const std::string& sku,
                                       const FieldValues& values, ItemId* saved = nullptr);
  // Every item with its vectors, scan history and archived photos, in one
  // write; a kill after the commit leaves photos that the next write settles.
  void clear_catalog();

  // ---- PIN --------------------------------------------------------------------
  bool has_pin();
  // Checks a PIN without changing whether the program is unlocked.
  bool verify_pin(const std::string& pin);
  OkMessage set_pin(const std::string& pin, const std::string& q1, const std::string& a1, const std::string& q2,
                    const std::string& a2);
  bool pin_enabled();
  OkMessage set_pin_enabled(const std::string& pin, bool enabled);
  bool unlock(const std::string& pin);
  void lock() { unlocked = false; }
  OkMessage change_pin(const std::string& old_pin, const std::string& new_pin = "",
                       const std::optional<PinQuestions>& questions = std::nullopt);
  std::optional<std::pair<std::string, std::string>> security_questions();
  OkMessage reset_pin_with_answers(const std::string& a1, const std::string& a2, const std::string& new_pin);

 private:
  LabelValues _pairs_for(const ItemRow& row, const std::vector<std::string>& keys);
  TextMap _details_with(DataSource* src, const ItemRow& row);
  LabelValues _panel_from(const ItemRow& row, const TextMap& details);
  static LabelValues _pairs_from(const LabelValues& panel, const std::vector<std::string>& keys);
  std::string _clipboard_from(const ItemRow& row, const LabelValues& panel);
  int _store_rows(ItemId item_id, const PreparedCaptures& prepared);
  int _train_with(ItemId item_id, const std::vector<cv::Mat>& frames, const PreparedCaptures& p);
  // Appends rows just committed for the item to a cache that was current
  // before they were written.
  void _cache_rows(ItemId item_id, const PreparedCaptures& prepared, int n);
  // Settles the photos a killed or failed writer left on their way in or
  // out of the item's archive (and the folders of items gone, as
  // _sweep_archive); inside a write transaction only.
  void _settle_archive(ItemId item_id);
  // Archive folders whose item the catalog (as this connection sees it) no
  // longer holds.
  std::vector<std::string> _orphaned_folders();
  // Removes the folders, telling step_hook "removing" after the first entry.
  void _remove_folders(const std::vector<std::string>& folders);
  // Removes the folders of gone items a killed or failed removal left;
  // inside a write transaction only, so that no other writer is creating a
  // folder for an item it has not committed yet. Never fails.
  void _sweep_archive();
  void _step(const char* name) {
    if (step_hook) step_hook(name);
  }
  // The matches whose item is still active (another process may have
  // deleted one since the vectors were read).
  std::vector<Match> _drop_gone(std::vector<Match> matches);
  // Captures before `first_checked` only count as stored before the rest.
  void _reject_by_footprint(ItemId item_id, const PreparedCaptures& prepared, int first_checked = 0);
  void _reject_by_appearance(ItemId item_id, const PreparedCaptures& prepared, int first_checked = 0);
  void refresh_cache_if_stale(bool now = false);
  // True when the cache holds exactly what the database holds now.
  bool cache_current() const;

  std::map<ItemId, ItemPanel> panels_;
  DataSource* _panel_source();
  std::unique_ptr<DataSource> panel_source_;
  std::string panel_source_key_;
  std::unique_ptr<Database> db_;
  std::mutex embedder_mu_;
  std::unique_ptr<Embedder> embedder_owner_;
  std::atomic<Embedder*> embedder_{nullptr};
  std::atomic<bool> warmed_up_{false};
  // The measuring runs on the interface thread (scans) and on the job
  // runner (training's preparation) at once: the reference cache and its
  // stamp are read and replaced only under reference_mu_.
  mutable std::mutex reference_mu_;
  std::optional<cv::Mat> reference_cache_;
  // The reference file as it was when the cache was read (identity, time,
  // size): another process may capture a new one.
  struct FileStamp {
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> _file_stamp(const std::string& path);
  std::optional<FileStamp> reference_stamp_;
  // Vector cache and the catalog version it was read at.
  std::optional<VectorSetWithDims> vectors_;
  std::uint64_t vectors_version_ = 0;
  std::uint64_t vectors_data_version_ = 0;
  // A large catalog changed by another connection (a sync pulling batch
  // after batch, the command-line tool) is read again on a connection of
  // its own while scans go on with the set in hand; the next scan after it
  // is read takes it. How long the last read took decides (see
  // refresh_cache_if_stale).
  struct VectorRead {
    VectorSetWithDims set;
    std::uint64_t catalog_version = 0;
    std::uint64_t data_version = 0;
  };
  std::future<VectorRead> vectors_reading_;
  double vectors_read_ms_ = 0.0;
  // Local features of the stored captures, per item, read when an item is
  // first a candidate (captures stored before features were kept are built
  // from their archived photos then) and dropped with the vector cache's
  // stamp. _verify checks the best candidates of a ranking with them.
  const std::vector<LocalFeatures>& _item_features(ItemId item_id);
  void _store_features(const std::vector<std::int64_t>& saved_ids, const PreparedCaptures& p);
  // The codes read on each capture, recorded for its saved image.
  void _store_codes(ItemId item_id, const std::vector<std::int64_t>& saved_ids, const PreparedCaptures& p);
  // The crop local features are taken from: the measured crop, or the
  // appearance image when calibration is off (empty when nothing is measured).
  cv::Mat _feature_crop(const cv::Mat& frame);
  ScanResult _verify(const MatchResult& r, const std::vector<const LocalFeatures*>& queries);
  // What the codes read on the part make of a ranked result; `measured` are
  // the footprints of its poses and `queries` their vectors (scoring an
  // item the codes name that the picture did not rank).
  void _apply_codes(ScanResult& res, const std::vector<CodeRead>& reads, const std::vector<Dimensions>& measured,
                    const std::vector<const Vector*>& queries);
  // A code on a capture that is recorded for another item refuses it.
  void _reject_by_codes(ItemId item_id, const PreparedCaptures& prepared);
  std::optional<cv::Rect> _tray_box(const cv::Mat& frame) const;
  std::mutex codes_mu_;  // the readers: training reads on a worker while scans read here
  std::shared_ptr<const CodeReader> symbol_reader_;
  std::shared_ptr<const CodeReader> text_reader_;
  std::string text_alphabet_;
  std::optional<CodeIndex> code_index_;
  std::string code_alphabet_;
  std::uint64_t code_index_version_ = 0;
  std::uint64_t code_index_data_version_ = 0;
  std::string code_index_field_;
  std::map<ItemId, std::vector<LocalFeatures>> features_;
  std::uint64_t features_version_ = 0;
  std::uint64_t features_data_version_ = 0;
};

}  // namespace velmo
