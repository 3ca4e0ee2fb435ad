/*
 * Loads, checks and saves the program's settings as one JSON file. The visit overloads list each
 * record's fields, and to_j, from_j and with_field all walk those lists, so writing, reading and
 * dotted keys share the same names. Loading is lenient and falls back from the main file to its
 * .bak, while set_setting refuses bad values. Saving runs under a lock file, writes a temporary,
 * copies the previous file aside and renames the temporary into place. The stamp and load_failed
 * fields carry what load saw to the next save, which uses them to detect foreign changes and to
 * protect an unreadable file.
 */
#include "core/util/settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/util/file_lock.h"
#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/rounding.h"
#include "core/util/scale_limits.h"

namespace fs = std::filesystem;

namespace velmo {
namespace {

// The wait grows with the attempt: 0.15 s after the first failure, 0.30 s after the second, and
// none after the third, so a blocked file costs about 0.45 s of waiting.
constexpr int READ_ATTEMPTS = 3;
constexpr double READ_BACKOFF_S = 0.15;

// Field tables: one list per record, in file order. The same visitor writes
// and reads, so the order and the names cannot drift apart.
template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, SourceConfig> {
  v("kind", s.kind);
  v("file_path", s.file_path);
  v("file_modified", s.file_modified);
  v("db_kind", s.db_kind);
  v("sql_server", s.sql_server);
  v("sql_database", s.sql_database);
  v("sql_username", s.sql_username);
  v("sql_password", s.sql_password);
  v("connection_string", s.connection_string);
  v("query", s.query);
  v("url", s.url);
  v("params", s.params);
  v("secret_params", s.secret_params);
  v("tl_url", s.tl_url);
  v("tl_api_key", s.tl_api_key);
  v("builtin_fields", s.builtin_fields);
  v("builtin_sort_key", s.builtin_sort_key);
  v("builtin_sort_asc", s.builtin_sort_asc);
  v("builtin_page_size", s.builtin_page_size);
  v("map_name", s.map_name);
  v("map_sku", s.map_sku);
  v("mappings", s.mappings);
}

// The requires clause selects the overload by record type, and remove_const_t lets one list serve
// both a const record being written and a mutable one being read. A field missing from the list is
// neither saved, loaded nor reachable by a dotted key.
template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, CalibrationConfig> {
  v("enabled", s.enabled);
  v("tray_width_mm", s.tray_width_mm);
  v("tray_height_mm", s.tray_height_mm);
  v("px_per_mm", s.px_per_mm);
  v("zone_mm", s.zone_mm);
  v("marker_dict", s.marker_dict);
  v("marker_ids", s.marker_ids);
  v("marker_mm", s.marker_mm);
  v("min_contour_mm2", s.min_contour_mm2);
  v("min_fragment_mm2", s.min_fragment_mm2);
  v("diff_floor", s.diff_floor);
  v("multi_part_min_ratio", s.multi_part_min_ratio);
  v("merge_gap_mm", s.merge_gap_mm);
  v("stale_ref_fill", s.stale_ref_fill);
  v("gain_match", s.gain_match);
  v("gain_match_lo", s.gain_match_lo);
  v("gain_match_hi", s.gain_match_hi);
  v("stale_diff_thresh", s.stale_diff_thresh);
  v("shadow_suppression", s.shadow_suppression);
  v("shadow_v_low", s.shadow_v_low);
  v("shadow_v_high", s.shadow_v_high);
  v("shadow_hue_tol", s.shadow_hue_tol);
  v("shadow_sat_tol", s.shadow_sat_tol);
  v("blob_shadow_filter", s.blob_shadow_filter);
  v("blob_shadow_frac", s.blob_shadow_frac);
  v("blob_shadow_sharpness", s.blob_shadow_sharpness);
  v("t_len", s.t_len);
  v("t_area", s.t_area);
  v("w_cosine", s.w_cosine);
  v("w_size", s.w_size);
  v("dim_cluster_tol", s.dim_cluster_tol);
  v("disambig_gap", s.disambig_gap);
}

template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, AugmentationConfig> {
  v("enabled", s.enabled);
  v("rotation_step_deg", s.rotation_step_deg);
  v("photometric", s.photometric);
  v("photometric_stride", s.photometric_stride);
  v("brightness_delta", s.brightness_delta);
  v("contrast_delta", s.contrast_delta);
}

template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, AutoTriggerConfig> {
  v("enabled", s.enabled);
  v("sample_fps", s.sample_fps);
  v("thumb_w", s.thumb_w);
  v("thumb_h", s.thumb_h);
  v("change_threshold", s.change_threshold);
  v("presence_threshold", s.presence_threshold);
  v("reposition_threshold", s.reposition_threshold);
  v("settle_frames", s.settle_frames);
  v("retrigger_threshold", s.retrigger_threshold);
  v("pixel_tol", s.pixel_tol);
  v("empty_ema_alpha", s.empty_ema_alpha);
}

template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, SharedConfig> {
  v("enabled", s.enabled);
  v("host", s.host);
  v("port", s.port);
  v("database", s.database);
  v("user", s.user);
  v("password", s.password);
  v("interval_s", s.interval_s);
}

template <typename S, typename V>
void visit(S& s, V&& v) requires std::is_same_v<std::remove_const_t<S>, Settings> {
  v("camera_index", s.camera_index);
  v("camera_focus", s.camera_focus);
  v("tray_mode", s.tray_mode);
  v("tray_region", s.tray_region);
  v("tray_polygon", s.tray_polygon);
  v("color_variant", s.color_variant);
  v("match_threshold", s.match_threshold);
  v("match_margin", s.match_margin);
  v("duplicate_threshold", s.duplicate_threshold);
  v("allow_same_size_across_items", s.allow_same_size_across_items);
  v("duplicate_appearance_floor", s.duplicate_appearance_floor);
  v("pose_duplicate_floor", s.pose_duplicate_floor);
  v("same_item_floor", s.same_item_floor);
  v("clipboard_format", s.clipboard_format);
  v("clipboard_auto_copy", s.clipboard_auto_copy);
  v("scan_matches_shown", s.scan_matches_shown);
  v("scan_combine", s.scan_combine);
  v("max_scan_poses", s.max_scan_poses);
  v("scan_header_fields", s.scan_header_fields);
  v("scan_name_fields", s.scan_name_fields);
  v("auto_type", s.auto_type);
  v("read_codes", s.read_codes);
  v("read_printed_numbers", s.read_printed_numbers);
  v("code_field", s.code_field);
  v("theme", s.theme);
  v("backup_path", s.backup_path);
  v("window_rect", s.window_rect);
  v("window_maximized", s.window_maximized);
  v("pin_setup_done", s.pin_setup_done);
  v("setup_wizard_done", s.setup_wizard_done);
  v("debug_log", s.debug_log);
  v("source", s.source);
  v("calibration", s.calibration);
  v("augmentation", s.augmentation);
  v("auto_trigger", s.auto_trigger);
  v("shared", s.shared);
}

// Keeps the record templates of to_j and from_j away from plain values, and tells with_field which
// fields it may descend into. A new nested record needs an entry here as well as its own visit
// overload.
template <typename T>
concept Record = std::is_same_v<T, Settings> || std::is_same_v<T, SourceConfig> ||
                 std::is_same_v<T, CalibrationConfig> || std::is_same_v<T, AugmentationConfig> ||
                 std::is_same_v<T, AutoTriggerConfig> || std::is_same_v<T, SharedConfig>;

// ---- writing -------------------------------------------------------------
Json to_j(bool v) { return v; }
Json to_j(int v) { return v; }
Json to_j(double v) { return v; }
Json to_j(const std::string& v) { return v; }
Json to_j(const Json& v) { return v; }
Json to_j(const ApiParam& p) {
  Json j = Json::object();
  j["method"] = p.method;
  j["key"] = p.key;
  j["value"] = p.value;
  return j;
}
template <typename T, size_t N>
Json to_j(const std::array<T, N>& a) {
  Json j = Json::array();
  for (const auto& x : a) j.push_back(to_j(x));
  return j;
}
template <typename T>
Json to_j(const std::vector<T>& v) {
  Json j = Json::array();
  for (const auto& x : v) j.push_back(to_j(x));
  return j;
}
// An empty optional is written as null rather than left out, and from_j turns null back into an
// empty optional.
template <typename T>
Json to_j(const std::optional<T>& o) {
  return o ? to_j(*o) : Json(nullptr);
}
template <Record R>
Json to_j(const R& r) {
  Json j = Json::object();
  visit(r, [&](const char* name, const auto& field) { j[name] = to_j(field); });
  return j;
}

// ---- reading -------------------------------------------------------------
struct TypeMismatch : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The message starts with a verb because callers put the field or key name in front of it, as in
// "px_per_mm expects a number, got ...".
[[noreturn]] void mismatch(const char* expected, const Json& got) {
  throw TypeMismatch(std::string("expects ") + expected + ", got " + got.dump());
}

void from_j(const Json& j, bool& out) {
  if (!j.is_boolean()) mismatch("true or false", j);
  out = j.get<bool>();
}
// A float with no fraction also counts as whole: 3.0 is read as 3, while 3.5 is refused.
void from_j(const Json& j, int& out) {
  if (j.is_number_integer()) {
    out = j.get<int>();
    return;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d == static_cast<double>(static_cast<int>(d))) {
      out = static_cast<int>(d);
      return;
    }
  }
  mismatch("a whole number", j);
}
// Integers pass too, so a hand-written 10 is as good as 10.0.
void from_j(const Json& j, double& out) {
  if (!j.is_number()) mismatch("a number", j);
  out = j.get<double>();
}
void from_j(const Json& j, std::string& out) {
  if (!j.is_string()) mismatch("a text", j);
  out = j.get<std::string>();
}
void from_j(const Json& j, Json& out) {
  if (!j.is_object()) mismatch("an object", j);
  out = j;
}
// Only the outer shape is strict. A missing or null member becomes an empty text, and a value that
// is not a text is kept as its JSON spelling, so 5 becomes "5".
void from_j(const Json& j, ApiParam& p) {
  if (!j.is_object()) mismatch("an object with method, key and value", j);
  auto text = [&](const char* k) -> std::string {
    if (!j.contains(k) || j[k].is_null()) return "";
    return j[k].is_string() ? j[k].get<std::string>() : j[k].dump();
  };
  p.method = text("method");
  p.key = text("key");
  p.value = text("value");
}
template <typename T, size_t N>
void from_j(const Json& j, std::array<T, N>& out) {
  // The length must match exactly; a shorter or longer list is refused before any element is read.
  if (!j.is_array() || j.size() != N) mismatch("a list of two numbers", j);
  for (size_t i = 0; i < N; ++i) from_j(j[i], out[i]);
}
template <typename T>
void from_j(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) mismatch("a list", j);
  // Elements are read into a temporary, so one bad element leaves the caller's list as it was
  // instead of half replaced.
  std::vector<T> tmp(j.size());
  for (size_t i = 0; i < j.size(); ++i) from_j(j[i], tmp[i]);
  out = std::move(tmp);
}
template <typename T>
void from_j(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  from_j(j, v);
  out = std::move(v);
}
// Records read leniently: unknown keys are ignored, a value of the wrong type
// keeps the field's default (the program takes stored values as they are, but
// a typed program cannot hold a text where a number belongs).
template <Record R>
void from_j(const Json& j, R& r) {
  // A record that is not an object is thrown to the caller. For a nested record that caller is the
  // loop of the outer record, which logs it and keeps the nested defaults.
  if (!j.is_object()) mismatch("an object", j);
  visit(r, [&](const char* name, auto& field) {
    auto it = j.find(name);
    if (it == j.end()) return;
    // Each field has its own try, so a bad value costs only that field. Nested records run this
    // same loop, so one wrong entry in calibration does not discard the rest of calibration.
    try {
      from_j(*it, field);
    } catch (const TypeMismatch& e) {
      debuglog::debug(std::string("Settings.load: ignoring ") + name + ": " + e.what());
    }
  });
}

// The outcomes are kept apart because _read retries only io_error; waiting cannot mend a missing
// file or bad content.
enum class ReadOutcome { ok, missing, invalid, io_error };

std::pair<ReadOutcome, Json> read_once(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return {ReadOutcome::missing, {}};
  std::string text;
  try {
    text = fileio::read_bytes(fileio::utf8_of(p));
  } catch (const fileio::FileError&) {
    return {ReadOutcome::io_error, {}};
  }
  try {
    Json j = Json::parse(text);
    // Valid JSON that is not an object, such as a list, counts as invalid content, so
    // settings_from_json is handed an object when it is called from load.
    if (!j.is_object()) return {ReadOutcome::invalid, {}};
    return {ReadOutcome::ok, std::move(j)};
  } catch (const Json::exception&) {
    return {ReadOutcome::invalid, {}};
  }
}

// Up to three attempts: a file held open for a moment by an antivirus, a sync
// agent or another copy mid-save is retried; bad content is not.
std::optional<Json> _read(const fs::path& p) {
  for (int attempt = 1; attempt <= READ_ATTEMPTS; ++attempt) {
    auto [outcome, j] = read_once(p);
    if (outcome == ReadOutcome::ok) return j;
    if (outcome != ReadOutcome::io_error) return std::nullopt;
    if (attempt < READ_ATTEMPTS)
      std::this_thread::sleep_for(std::chrono::duration<double>(READ_BACKOFF_S * attempt));
  }
  return std::nullopt;
}

// Nothing is returned when the time cannot be read, for instance because the file does not exist;
// _save_locked then skips its conflict test.
std::optional<fs::file_time_type> mtime_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// The file holds the stored forms of credentials and the names of servers
// and databases: it is created readable by its owner alone, and writing into
// it keeps that.
void create_private(const fs::path& p) {
#ifdef _WIN32
  (void)p;
#else
  // O_EXCL makes the call fail if the name already exists, so the file is new and has mode 0600
  // from the start. Callers must therefore pass a fresh name, as unique_companion gives.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + fileio::utf8_of(p) + ": " + std::strerror(errno));
  ::close(fd);
#endif
}

// The file must be created first: the write then fills a file that already has the narrow
// permissions, so the text is not exposed even briefly.
void write_synced(const fs::path& p, const std::string& text) {
  create_private(p);
  fileio::write_bytes(fileio::utf8_of(p), text, /*sync=*/true);
}

int process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// "config.json.tmp-<pid>-<n>": a name no other writer uses, in this process
// or another one.
fs::path unique_companion(const fs::path& main, const char* suffix) {
  // The process id separates processes and the atomic counter separates threads and successive
  // saves within one, giving names such as config.json.tmp-4312-1 and then config.json.tmp-4312-2.
  static std::atomic<unsigned> counter{0};
  fs::path p = main;
  p += std::string(suffix) + "-" + std::to_string(process_id()) + "-" + std::to_string(++counter);
  return p;
}

// Puts a copy of from in place of to in one step, so to is always whole.
void copy_into_place(const fs::path& from, const fs::path& to) {
  // The staging name is built from the source, so a copy of config.json left behind by a killed
  // process has the prefix that remove_stale_temporaries looks for.
  fs::path staging = unique_companion(from, ".tmp");
  std::error_code ec;
  if (fs::copy_file(from, staging, fs::copy_options::overwrite_existing, ec)) {
    // A copy of a file from an older version that everybody could read is not.
    fs::permissions(staging, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (!ec) fs::rename(staging, to, ec);
  }
  // Copying aside is best effort: on an error the staging file goes, the target keeps its old
  // content and the caller is not told.
  if (ec) fs::remove(staging, ec);
}

// Temporary files of writers killed mid-save. Runs under the settings lock,
// where no other writer can be between writing and renaming its own.
void remove_stale_temporaries(const fs::path& main) {
  // Only names that begin with this prefix are removed: config.json.tmp-812-3 goes, while
  // config.json.bak, config.json.conflict and config.json.lock stay.
  const std::string prefix = fileio::utf8_of(main.filename()) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(main.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (fileio::utf8_of(it->path().filename()).rfind(prefix, 0) != 0) continue;
    // A separate code is needed because the loop stops when ec is set; one file that cannot be
    // deleted must not end the sweep.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// A file that exists but could not be read is never replaced by defaults.
bool save_refused(const Settings& s, bool force) {
  if (!s.load_failed || force) return false;
  debuglog::error(
      "Settings.save: skipped — settings were never loaded successfully, writing defaults would overwrite the "
      "real config");
  return true;
}

// The lock has a file of its own, so the rename that replaces config.json during a save does not
// replace the file being locked.
fs::path lock_path_of(const fs::path& main) {
  fs::path p = main;
  p += ".lock";
  return p;
}

// An empty path means the default file. Asking for it also creates the settings folder and runs
// the legacy migration, through paths::config_path.
fs::path main_path_of(const std::string& path) {
  return fileio::path_of(path.empty() ? paths::config_path() : path);
}

// Returns at least one part, which with_field relies on when it reads parts[depth]. An empty key
// gives one empty part, which matches no field and ends as an unknown key.
std::vector<std::string> split_dots(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

// Finds the field named by parts[depth...] and hands it to fn.
template <Record R, typename Fn>
bool with_field(R& r, const std::vector<std::string>& parts, size_t depth, Fn&& fn) {
  // fn is compiled for the type of each field in the record, so it has to be generic. It runs at
  // most once, on the field where the parts run out, and the result says whether that happened.
  bool found = false;
  visit(r, [&](const char* name, auto& field) {
    if (found || parts[depth] != name) return;
    using F = std::remove_cvref_t<decltype(field)>;
    if (depth + 1 == parts.size()) {
      fn(field);
      found = true;
    } else if constexpr (Record<F>) {
      // Only records can be entered. A key such as theme.x stops at a plain text field, finds
      // nothing and is reported as unknown.
      found = with_field(field, parts, depth + 1, fn);
    }
  });
  return found;
}

// Markers a dictionary holds: DICT_4X4_50 has 50, the named ones as listed.
std::optional<int> dictionary_size(const std::string& name) {
  static const std::pair<const char*, int> named[] = {{"DICT_ARUCO_ORIGINAL", 1024},
                                                      {"DICT_APRILTAG_16h5", 30},
                                                      {"DICT_APRILTAG_25h9", 35},
                                                      {"DICT_APRILTAG_36h10", 2320},
                                                      {"DICT_APRILTAG_36h11", 587}};
  // The listed names go first because their endings are not counts: reading the tail of
  // DICT_APRILTAG_16h5 as a number would give 16 instead of 30.
  for (const auto& [n, size] : named)
    if (name == n) return size;
  // Other names take their count from the text after the last underscore, so DICT_4X4_50 gives 50.
  // A name without a readable number gives nothing, and calibration_problem then skips its check
  // of the marker ids.
  const auto cut = name.rfind('_');
  if (name.rfind("DICT_", 0) != 0 || cut == std::string::npos) return std::nullopt;
  try {
    return std::stoi(name.substr(cut + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string number_text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Why the calibration's scale or markers cannot be used, in the settings'
// own key names; empty when they can.
std::string calibration_problem(const CalibrationConfig& c) {
  // The limit itself is allowed: 10 px/mm passes and 10.5 is reported.
  auto at_most = [](const char* key, double value, double limit) {
    return value > limit ? std::string("calibration.") + key + " must be at most " + number_text(limit) + "; got " +
                               number_text(value)
                         : std::string();
  };
  // Sizes of zero or less are the lower limits' business (the tool's rules).
  const bool sized = c.tray_width_mm > 0 && c.tray_height_mm > 0 && c.px_per_mm > 0;
  // The first problem found is the one reported. The marker limit depends on the tray, so a tray
  // of 300 x 200 mm allows a marker of up to 100 mm.
  for (std::string why : {at_most("px_per_mm", c.px_per_mm, MAX_PX_PER_MM),
                          at_most("tray_width_mm", c.tray_width_mm, MAX_TRAY_MM),
                          at_most("tray_height_mm", c.tray_height_mm, MAX_TRAY_MM),
                          sized ? at_most("marker_mm", c.marker_mm, std::min(c.tray_width_mm, c.tray_height_mm) / 2)
                                : std::string()})
    if (!why.empty()) return why;
  // Each side can be within its own limit while the product is not: 1000 x 1000 mm at 10 px/mm
  // gives 100 million pixels. A 300 x 200 mm tray at 10 px/mm gives 3000 x 2000, exactly the
  // limit, and passes. The product is taken in double so that it cannot overflow int.
  const auto [w, h] = c.canonical_size();
  if (sized && static_cast<double>(w) * h > MAX_CANONICAL_PIXELS)
    return "the canonical view of calibration.tray_width_mm x calibration.tray_height_mm at "
           "calibration.px_per_mm would be " +
           std::to_string(w) + " x " + std::to_string(h) + " pixels, more than " +
           number_text(MAX_CANONICAL_PIXELS / 1e6) + " megapixels";
  // Ids count from zero, so a dictionary of 50 markers accepts 0 to 49.
  if (auto size = dictionary_size(c.marker_dict))
    for (int id : c.marker_ids)
      if (id < 0 || id >= *size)
        return "calibration.marker_ids must be from 0 to " + std::to_string(*size - 1) + " for " + c.marker_dict +
               "; got " + std::to_string(id);
  return "";
}

}  // namespace

// Each side is rounded on its own, with halves going to the even neighbour: 210.25 mm at 10 px/mm
// is 2102.5 and becomes 2102.
std::pair<int, int> CalibrationConfig::canonical_size() const {
  return {static_cast<int>(round_half_even(tray_width_mm * px_per_mm)),
          static_cast<int>(round_half_even(tray_height_mm * px_per_mm))};
}

std::array<int, 4> CalibrationConfig::zone_px() const {
  std::array<int, 4> z{};
  for (size_t i = 0; i < 4; ++i) {
    // A zone list with fewer than four entries is filled up with zeros, so the result has four
    // defined values.
    double v = i < zone_mm.size() ? zone_mm[i] : 0.0;
    z[i] = static_cast<int>(round_half_even(v * px_per_mm));
  }
  return z;
}

Json settings_to_json(const Settings& s) { return to_j(s); }

std::string settings_to_text(const Settings& s) {
  // Line breaks inside values are escaped by the JSON writer, so the newline characters in this
  // text are only those of the layout, and the Windows branch can expand them without altering a
  // value.
  std::string text = settings_to_json(s).dump(2, ' ', /*ensure_ascii=*/true);
#ifdef _WIN32
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
#else
  return text;
#endif
}

Settings settings_from_json(const Json& j_in) {
  // Works on a copy because the old key is taken out before the fields are read.
  Json j = j_in;
  Settings s;
  // The former single-field key becomes a one-entry list: " weight " turns into ["weight"]. Null
  // and blank values are dropped, and a scan_header_fields already in the file wins over the old
  // key.
  if (j.contains("scan_amount_field")) {
    Json old = j["scan_amount_field"];
    j.erase("scan_amount_field");
    std::string text = old.is_string() ? old.get<std::string>() : (old.is_null() ? "" : old.dump());
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    if (!text.empty() && !j.contains("scan_header_fields")) j["scan_header_fields"] = Json::array({text});
  }
  from_j(j, s);
  // A scale or marker that cannot be used (a hand-edited file) gives way to
  // the defaults of the calibration's geometry, as a value of the wrong type does.
  if (std::string why = calibration_problem(s.calibration); !why.empty()) {
    debuglog::debug("Settings.load: ignoring the calibration's scale and markers: " + why);
    // The geometry fields are reset together because their limits depend on one another; putting
    // back only the reported one could leave a pair that still does not fit. The other calibration
    // fields keep their loaded values.
    const CalibrationConfig defaults;
    CalibrationConfig& c = s.calibration;
    c.px_per_mm = defaults.px_per_mm;
    c.tray_width_mm = defaults.tray_width_mm;
    c.tray_height_mm = defaults.tray_height_mm;
    c.marker_mm = defaults.marker_mm;
    c.marker_dict = defaults.marker_dict;
    c.marker_ids = defaults.marker_ids;
  }
  // An installation from before the setup wizard is not walked through it.
  if (!j.contains("setup_wizard_done")) s.setup_wizard_done = true;
  return s;
}

// Takes no lock, which is what lets update call it while holding one. Readers rely on saves
// replacing the file by a rename, so they do not meet a half-written one.
Settings Settings::load(const std::string& path_in) {
  return log_errors("Settings.load", [&] {
    fs::path main = main_path_of(path_in);
    fs::path bak = main;
    bak += ".bak";
    // The backup is tried when the main file is missing, stays unreadable after the retries or
    // holds bad content.
    for (const auto& cand : {main, bak}) {
      std::error_code ec;
      if (!fs::exists(cand, ec)) continue;
      if (auto j = _read(cand)) {
        Settings s = settings_from_json(*j);
        // Even when the values came from the backup, the path and the stamp are those of the main
        // file, because that is where the next save goes.
        s.file_path = fileio::utf8_of(main);
        s.stamp = mtime_of(main);
        return s;
      }
    }
    Settings s;
    s.file_path = fileio::utf8_of(main);
    std::error_code ec;
    // Defaults are normal on a first start, when neither file exists. If one exists but gave
    // nothing, load_failed makes save_refused block later saves unless they are forced.
    if (fs::exists(main, ec) || fs::exists(bak, ec)) {
      s.load_failed = true;
      debuglog::error("Settings.load: " + fileio::utf8_of(main) +
                      " exists but could not be read; running on defaults and blocking saves to protect the file");
    } else {
      s.stamp = mtime_of(main);
    }
    return s;
  });
}

void Settings::save(bool force) {
  log_errors("Settings.save", [&] {
    if (save_refused(*this, force)) return;
    // Held until the save ends, so the comparison of file times, the copy aside and the rename
    // form one unit among writers that take this lock.
    FileLock lock(lock_path_of(main_path_of(file_path)));
    _save_locked(force);
  });
}

// The caller must hold the settings lock and have asked save_refused already, as save and update
// both do. The force flag here only turns off the conflict test.
void Settings::_save_locked(bool force) {
  fs::path main = main_path_of(file_path);
  if (file_path.empty()) file_path = fileio::utf8_of(main);
  fs::path bak = main, conflict = main;
  bak += ".bak";
  conflict += ".conflict";
  // Has to run before this save writes its own temporary, which carries the same prefix and would
  // be swept away with the rest.
  remove_stale_temporaries(main);
  fs::path tmp = unique_companion(main, ".tmp");
  try {
    // A failed write ends here with the partial temporary removed, and the main file has not been
    // touched yet.
    write_synced(tmp, settings_to_text(*this));
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  // The main file is copied aside only if _read can still parse it, so a damaged config.json does
  // not push out a good backup.
  std::error_code ec;
  // The previous file is copied aside rather than moved, so that config.json
  // exists at every moment for the readers of other processes.
  if (fs::exists(main, ec) && _read(main)) {
    auto current = mtime_of(main);
    std::string name = fileio::utf8_of(main.filename());
    // A file time later than the stamp means that somebody else saved after this object loaded.
    // Their version goes to .conflict and .bak stays as it was; without a stamp, or with force,
    // the file on disk becomes the new .bak.
    if (stamp && current && *current > *stamp && !force) {
      copy_into_place(main, conflict);
      debuglog::error("Settings.save: " + name + " changed on disk since load; kept their version as " + name +
                      ".conflict");
    } else {
      copy_into_place(main, bak);
    }
  }
  try {
    fs::rename(tmp, main);  // atomic on the same volume; a failure reaches the caller
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  // Without the new stamp, the next save of the same object would take this write for a foreign
  // change.
  stamp = mtime_of(main);
}

Settings Settings::update(const std::function<void(Settings&)>& change, const std::string& path) {
  // The caller's own refusals (a bad key, a bad value) are not failures of
  // the settings file and stay out of the log.
  auto lock = log_errors("Settings.update",
                         [&] { return std::make_unique<FileLock>(lock_path_of(main_path_of(path))); });
  // Loading happens under the lock that is already held, so the change starts from the latest
  // saved state and two updates at the same time cannot lose each other's work.
  Settings s = load(path);
  // If the change throws, nothing has been written, and the lock is released as the exception
  // leaves.
  change(s);
  log_errors("Settings.update", [&] {
    // Calls _save_locked directly because save would try to take the lock that this function
    // already holds.
    if (!save_refused(s, false)) s._save_locked(false);
  });
  return s;
}

Json get_setting(const Settings& s, const std::string& dotted_key) {
  Json out;
  auto parts = split_dots(dotted_key);
  // with_field accepts only a mutable record, so the lookup runs on a copy. A key that names a
  // record, such as calibration, returns the whole object.
  Settings copy = s;
  bool found = with_field(copy, parts, 0, [&](auto& field) { out = to_j(field); });
  if (!found) throw std::invalid_argument("unknown settings key: " + dotted_key);
  return out;
}

void set_setting(Settings& s, const std::string& dotted_key, const Json& value) {
  auto parts = split_dots(dotted_key);
  // All changes and checks are made on a copy, and s is replaced only at the end, so a refused key
  // or value leaves the caller's settings exactly as they were.
  Settings copy = s;
  // A mismatch is kept as text and thrown after the lookup, where the full dotted key can be put
  // in front of it.
  std::string problem;
  bool found = with_field(copy, parts, 0, [&](auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    try {
      if constexpr (Record<F>) {
        // A whole record is replaced only by an object holding valid fields.
        F rec = field;
        if (!value.is_object()) mismatch("an object", value);
        // Visits the fields here instead of calling from_j on the record, which would only log a
        // bad value and go on. Fields absent from the object keep their current values, and the
        // first bad one stops the change with its name in the message.
        visit(rec, [&](const char* name, auto& sub) {
          if (auto it = value.find(name); it != value.end()) {
            try {
              from_j(*it, sub);
            } catch (const TypeMismatch& e) {
              throw TypeMismatch(std::string(name) + " " + e.what());
            }
          }
        });
        field = rec;
      } else {
        from_j(value, field);
      }
    } catch (const TypeMismatch& e) {
      problem = e.what();
    }
  });
  if (!found) throw std::invalid_argument("unknown settings key: " + dotted_key);
  if (!problem.empty()) throw std::invalid_argument("settings key " + dotted_key + " " + problem);
  // The prefix covers the record itself and each of its fields. The calibration is checked as a
  // whole because one new value can break a limit shared with others: a larger px_per_mm may be
  // fine alone and still give too many pixels for the current tray.
  if (dotted_key.rfind("calibration", 0) == 0)
    if (std::string why = calibration_problem(copy.calibration); !why.empty()) throw std::invalid_argument(why);
  copy.load_failed = s.load_failed;
  s = std::move(copy);
}

}  // namespace velmo
