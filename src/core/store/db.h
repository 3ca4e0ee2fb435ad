#pragma once
// The local catalog: one SQLite file ("velmoidenta.sqlite3" in the data
// folder) with the items, their appearance vectors and footprints, a short
// scan history and the PIN record. Nothing else in the program writes SQL
// against this file.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types.h"

struct sqlite3;

namespace velmo {

using Json = nlohmann::ordered_json;
// Raw bytes (vector blobs, JPEG thumbnails).
using Blob = std::vector<std::uint8_t>;

// A rule of the catalog or the PIN record was not met; what() is the text
// shown to the user unchanged.
struct ValidationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// SQLite reported a failure (locked file, constraint, I/O ...); what() holds
// SQLite's own message.
struct DatabaseError : std::runtime_error {
  explicit DatabaseError(const std::string& message, bool is_busy = false)
      : std::runtime_error(message), busy(is_busy) {}
  bool busy = false;  // another connection held the file past the busy timeout
};

// One record of the `items` table.
struct ItemRow {
  ItemId item_id = 0;
  std::optional<std::string> item_name;
  std::optional<std::string> sku_number;
  std::optional<std::string> details;  // JSON object text, absent for live-lookup items
  bool is_deleted = false;
  std::optional<double> dim_a_mm;
  std::optional<double> dim_b_mm;
  std::optional<double> dim_c_mm;
  std::optional<std::string> dims_status;
  std::string created_at;
};

// A row of `recent_scans`: the item with its latest scan.
struct RecentScanRow : ItemRow {
  double score = 0;
  std::int64_t scan_id = 0;
};

// (length_mm, width_mm) of one stored capture.
struct Footprint2D {
  double length_mm = 0;
  double width_mm = 0;
  bool operator==(const Footprint2D&) const = default;
};

struct ItemFootprint {
  ItemId item_id = 0;
  double length_mm = 0;
  double width_mm = 0;
};

// Every vector of the active items, rows aligned with item_ids.
struct VectorSet {
  VectorMatrix matrix;
  std::vector<ItemId> item_ids;
};

// As VectorSet plus each row's footprint (absent unless all five values are
// stored; a missing value is never read as 0).
struct VectorSetWithDims {
  VectorMatrix matrix;
  std::vector<ItemId> item_ids;
  std::vector<std::optional<Dimensions>> footprints;
};

// One stored capture (saved image) with its local features, absent until
// they are computed.
struct CaptureFeaturesRow {
  std::int64_t vector_id = 0;  // the saved image's first vector row
  std::optional<Blob> features;
};

// A code read on a training capture: its format name and its bytes as read.
struct ItemCode {
  std::string format;
  std::string text;
  bool operator==(const ItemCode&) const = default;
};

// The two security questions with their answers, as typed.
struct PinQuestions {
  std::string q1;
  std::string a1;
  std::string q2;
  std::string a2;
};

inline constexpr int PIN_MIN_LEN = 4;
inline constexpr int PIN_MAX_LEN = 6;
inline constexpr int PW_ITERS = 200000;
inline constexpr int DEFAULT_SCAN_HISTORY = 100;
inline const std::array<const char*, 7> SECURITY_QUESTIONS = {
    "What is your favourite colour?",      "What was the name of your first pet?",
    "What city were you born in?",         "What was the name of your first school?",
    "What is your mother's maiden name?",  "What was the make of your first car?",
    "What is your favourite food?",
};

// Vector blob: the elements as little-endian IEEE float32, no header.
Blob vec_to_blob(const Vector& v);
Blob vec_to_blob(const std::vector<double>& v);  // narrowed to single precision first
// Inverse of vec_to_blob; throws DatabaseError when the length is not a multiple of 4.
Vector blob_to_vec(const Blob& b);

// Current UTC time, e.g. "2026-03-05T14:07:09+00:00".
std::string _now();

// PIN and security-answer rules (shared with the application context).
std::string _new_salt();  // 16 secure random bytes as 32 lowercase hex characters
std::string _hash_secret(const std::string& secret, const std::string& salt_hex);  // 64 lowercase hex
std::string normalize_answer(const std::string& answer);
// Trimmed pin; throws ValidationError with the user-facing text.
std::string _validate_pin(const std::string& pin);
// Trimmed questions and normalised answers; throws ValidationError.
PinQuestions _validate_questions(const PinQuestions& q);

// A catalog named by its file, for work on a thread of its own: calls that
// take one open (and close) a connection of their own where they run, since
// a connection belongs to the thread that opened it.
struct CatalogPath {
  std::string path;
};

class Database {
 public:
  // Opens (creating if missing) the file at `path`, or the data folder's
  // database when empty; sets up, creates and migrates the schema. The
  // connection then belongs to the calling thread.
  explicit Database(const std::string& path = "");
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }

  // --- items ---
  ItemId upsert_item(const std::optional<std::string>& item_name, const std::optional<std::string>& sku_number,
                     const std::optional<Json>& details = std::nullopt);
  void update_item(ItemId item_id, const std::optional<std::string>& item_name,
                   const std::optional<std::string>& sku_number, const std::optional<Json>& details);
  void delete_item(ItemId item_id);
  std::vector<ItemRow> list_items(bool include_deleted = false);
  // Active or not; absent when no such item exists.
  std::optional<ItemRow> get_item(ItemId item_id);
  // The id of every item, active or not.
  std::set<ItemId> item_ids();
  int mark_deleted_except(const std::vector<ItemId>& keep_ids);
  int deleted_count();
  // Active items.
  int item_count();
  bool has_trained_item();
  // Some item is active.
  bool has_item();
  bool is_trained(ItemId item_id);
  // The ids of every item with stored vectors (soft-deleted or not, as
  // is_trained), in one query, for marking a whole list at once.
  std::set<ItemId> trained_item_ids();
  void set_item_dimensions(ItemId item_id, std::optional<double> dim_a, std::optional<double> dim_b,
                           std::optional<double> dim_c, const std::string& status);

  // --- vectors ---
  // One row per position covered by every given list; absent lists count as
  // lists of nulls. Returns the number of rows written.
  int add_vectors(ItemId item_id, const std::vector<Vector>& vectors, const std::string& color_mode, bool tray_mode,
                  const std::optional<std::vector<std::optional<Blob>>>& thumbnails = std::nullopt,
                  const std::optional<std::vector<std::optional<Dimensions>>>& dims = std::nullopt,
                  const std::optional<std::vector<std::optional<std::string>>>& aug_infos = std::nullopt);
  std::vector<Footprint2D> item_footprints(ItemId item_id);
  std::vector<ItemFootprint> all_footprints();
  std::vector<Blob> get_thumbnails(ItemId item_id);
  std::vector<std::optional<Footprint2D>> thumbnail_footprints(ItemId item_id);
  void clear_item_training(ItemId item_id);
  bool delete_saved_image(ItemId item_id, int index);
  VectorSet all_vectors();
  VectorSetWithDims all_vectors_with_dims();

  // --- local features of stored captures ---
  // Stores (or replaces) the features of the saved image whose first row is
  // vector_id. Without `wait` it gives up at once while another connection
  // holds the write lock and returns false (nothing logged).
  bool put_capture_features(std::int64_t vector_id, const Blob& features, bool wait = true);
  // Every saved image of the item in saved-image order, with its features.
  std::vector<CaptureFeaturesRow> capture_features(ItemId item_id);
  // --- scan history ---
  void add_scan(ItemId item_id, double score, int keep = DEFAULT_SCAN_HISTORY);
  // As add_scan, but fails at once ("database is locked") instead of waiting
  // while another connection holds the write lock, so the interface thread
  // never sits out the busy timeout; the caller keeps the scan and retries.
  void add_scan_nowait(ItemId item_id, double score, int keep = DEFAULT_SCAN_HISTORY);
  std::vector<RecentScanRow> recent_scans(int limit = 5);
  void clear_all();

  // --- PIN record ---
  bool has_pin();
  void set_pin(const std::string& pin, const std::string& q1, const std::string& a1, const std::string& q2,
               const std::string& a2);
  bool pin_enabled();
  void set_pin_enabled(const std::string& pin, bool enabled);
  bool verify_pin(const std::string& pin);
  void change_pin(const std::string& old_pin, const std::optional<std::string>& new_pin,
                  const std::optional<PinQuestions>& questions);
  std::optional<std::pair<std::string, std::string>> security_questions();
  bool verify_answers(const std::string& a1, const std::string& a2);
  void reset_pin_with_answers(const std::string& a1, const std::string& a2, const std::string& new_pin);

  void close();
  bool is_open() const { return db_ != nullptr; }

  // --- codes read on training captures (db_codes.cpp) ---
  // Records the codes read on the saved image whose first row is vector_id;
  // they go with that image when it is deleted.
  void add_item_codes(ItemId item_id, std::int64_t vector_id, const std::vector<ItemCode>& codes);
  // Each code of the item once, in the order first read.
  std::vector<ItemCode> item_codes(ItemId item_id);
  // The codes of each saved image of the item, aligned with saved_image_ids.
  std::vector<std::vector<ItemCode>> saved_image_codes(ItemId item_id);
  // Each code of every active item once, with the item.
  std::vector<std::pair<ItemCode, ItemId>> all_item_codes();
  // An active item other than `except` that has this code recorded.
  std::optional<ItemId> item_with_code(const std::string& code, std::optional<ItemId> except = std::nullopt);
  // Called from the connection set-up.
  void setup_code_tables();

  // --- shared catalog (db_shared.cpp) ---
  // The connection for the shared catalog's sync, which keeps its own
  // bookkeeping tables beside the catalog's; same thread rule as every call.
  sqlite3* shared_handle();

  // Goes up whenever a row of `items` or `item_vectors` is written through
  // this connection, so callers can cache what they read from those tables.
  std::uint64_t catalog_version() const { return catalog_version_; }
  // SQLite's data_version: changes when another connection (this process or
  // another one) commits to the file; this connection's own commits leave it.
  std::uint64_t data_version();

  // Row id of the first row of each saved image of the item (the rows that
  // carry a thumbnail), in saved-image order.
  std::vector<std::int64_t> saved_image_ids(ItemId item_id);

  // One write transaction around several operations: the write lock is taken
  // at construction (BEGIN IMMEDIATE), so what is read inside stays true until
  // commit(); the writing operations called meanwhile join it. Rolled back
  // unless committed. Inside another one it becomes a savepoint.
  class WriteTransaction {
   public:
    explicit WriteTransaction(Database& db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit();

   private:
    sqlite3* db_;
    bool nested_;
    bool done_ = false;
  };

 private:
  sqlite3* conn(const char* op) const;  // checks thread and open state
  // Groups of row ids per saved image (first row of each group has the thumbnail).
  std::vector<std::vector<std::int64_t>> _saved_image_groups(ItemId item_id);
  void setup_schema();

  sqlite3* db_ = nullptr;
  std::string path_;
  std::thread::id owner_;
  std::uint64_t catalog_version_ = 0;
};

}  // namespace velmo
