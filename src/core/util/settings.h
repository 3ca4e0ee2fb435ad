#pragma once
// The persisted settings: one JSON file, config.json, in the settings folder.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmo {

using Json = nlohmann::ordered_json;

struct ApiParam {
  std::string method;
  std::string key;
  std::string value;
  bool operator==(const ApiParam&) const = default;
};

struct SourceConfig {
  std::string kind = "builtin";
  std::string file_path;
  std::string file_modified;
  std::string db_kind = "MSSQL";
  std::string sql_server;
  std::string sql_database;
  std::string sql_username;
  std::string sql_password;  // stored form only, never plain
  std::string connection_string;
  std::string query;
  std::string url;  // a password in it in stored form (encrypt_credentials)
  std::vector<ApiParam> params;  // credential values in stored form (set_params)
  // Parameters the owner marks as credentials, by name (any case), besides
  // those whose names say so (secret_store::is_credential_key).
  std::vector<std::string> secret_params;
  std::string tl_url;
  std::string tl_api_key;  // stored form only
  std::vector<std::string> builtin_fields;
  std::string builtin_sort_key = "name";
  bool builtin_sort_asc = true;
  int builtin_page_size = 25;
  std::string map_name;
  std::string map_sku;
  Json mappings = Json::object();  // source kind -> {"name", "sku"}

  // Credentials in and out of their stored (encrypted) form.
  std::string get_password() const;
  void set_password(const std::string& plain);
  std::string get_api_key() const;
  void set_api_key(const std::string& plain);
  // API parameter rows as the request needs them: credential values (see
  // secret_store::is_credential_key) decrypted; plain ones from older files
  // come back as they are.
  std::vector<ApiParam> get_params() const;
  // Stores the rows with every credential value in its encrypted form; values
  // already in stored form are kept as they are.
  void set_params(const std::vector<ApiParam>& rows);
  // Whether a parameter of this name is a credential: by its name or marked.
  bool is_secret_param(const std::string& key) const;
  // The API and Tallio addresses as the request needs them, a password
  // written in them ("https://user:pw@host/") decrypted.
  std::string get_url() const;
  std::string get_tl_url() const;
  // Puts every credential of the record into its stored form: the parameter
  // values (set_params) and a password written in either address.
  void encrypt_credentials();
};

struct CalibrationConfig {
  bool enabled = true;
  double tray_width_mm = 300.0;
  double tray_height_mm = 200.0;
  double px_per_mm = 2.0;
  std::vector<double> zone_mm = {20.0, 20.0, 260.0, 160.0};
  std::string marker_dict = "DICT_4X4_50";
  std::vector<int> marker_ids = {0, 1, 2, 3};
  double marker_mm = 25.0;
  double min_contour_mm2 = 100.0;
  double min_fragment_mm2 = 15.0;
  int diff_floor = 18;
  double multi_part_min_ratio = 0.35;
  double merge_gap_mm = 5.0;
  double stale_ref_fill = 0.5;
  bool gain_match = true;
  double gain_match_lo = 0.5;
  double gain_match_hi = 2.0;
  int stale_diff_thresh = 30;
  bool shadow_suppression = true;
  double shadow_v_low = 0.45;
  double shadow_v_high = 0.95;
  int shadow_hue_tol = 12;
  int shadow_sat_tol = 40;
  bool blob_shadow_filter = true;
  double blob_shadow_frac = 0.85;
  double blob_shadow_sharpness = 0.35;
  double t_len = 0.15;
  double t_area = 0.25;
  double w_cosine = 0.7;
  double w_size = 0.3;
  double dim_cluster_tol = 0.05;
  double disambig_gap = 0.05;

  // (width, height) of the canonical view in pixels, halves to even.
  std::pair<int, int> canonical_size() const;
  // Placement zone (x, y, width, height) in canonical pixels, halves to even.
  std::array<int, 4> zone_px() const;
};

struct AugmentationConfig {
  bool enabled = true;
  int rotation_step_deg = 15;
  bool photometric = true;
  int photometric_stride = 3;
  double brightness_delta = 0.15;
  double contrast_delta = 0.15;
};

struct AutoTriggerConfig {
  bool enabled = true;
  double sample_fps = 4.0;
  int thumb_w = 64;
  int thumb_h = 48;
  double change_threshold = 0.03;
  double presence_threshold = 0.0025;
  double reposition_threshold = 0.01;
  int settle_frames = 4;
  double retrigger_threshold = 0.25;
  int pixel_tol = 25;
  double empty_ema_alpha = 0.02;
};

// The shared catalog's server (MariaDB/MySQL) and how often to sync with it.
struct SharedConfig {
  bool enabled = false;
  std::string host;
  int port = 3306;
  std::string database;
  std::string user;
  std::string password;  // stored form only, never plain
  int interval_s = 60;   // 0: only when asked

  // The password in and out of its stored (encrypted) form.
  std::string get_password() const;
  void set_password(const std::string& plain);
};

struct Settings {
  int camera_index = 0;
  std::optional<int> camera_focus;
  bool tray_mode = false;
  std::optional<std::vector<int>> tray_region;
  std::optional<std::vector<std::array<int, 2>>> tray_polygon;
  bool color_variant = true;
  double match_threshold = 0.85;
  // The best item is confident only when its combined score (appearance,
  // size and local features) leads the next item's by this much.
  double match_margin = 0.05;
  double duplicate_threshold = 0.97;
  bool allow_same_size_across_items = false;
  double duplicate_appearance_floor = 0.97;
  double pose_duplicate_floor = 0.9;
  double same_item_floor = 0.6;
  std::string clipboard_format = "sku_name";
  bool clipboard_auto_copy = false;
  int scan_matches_shown = 4;
  std::string scan_combine = "max";
  int max_scan_poses = 8;
  // Absent until the owner picks: the card then shows every catalog field.
  std::optional<std::vector<std::string>> scan_header_fields;
  std::vector<std::string> scan_name_fields;
  bool auto_type = false;
  // Codes on parts are read at every scan; printed part numbers only when
  // switched on (slower). code_field names the catalog field a code is also
  // compared with (e.g. "EAN"); empty: none.
  bool read_codes = true;
  bool read_printed_numbers = false;
  std::string code_field;
  std::string theme = "auto";
  std::string backup_path;
  std::optional<std::vector<int>> window_rect;
  bool window_maximized = false;
  bool pin_setup_done = false;
  bool setup_wizard_done = false;
  bool debug_log = false;
  SourceConfig source;
  CalibrationConfig calibration;
  AugmentationConfig augmentation;
  AutoTriggerConfig auto_trigger;
  SharedConfig shared;

  // In memory only.
  bool load_failed = false;
  std::optional<std::filesystem::file_time_type> stamp;

  // Reads config.json (then config.json.bak); never fails for a missing or
  // unreadable file. `path` defaults to the settings folder's config.json.
  static Settings load(const std::string& path = "");
  // Writes through a temporary file of its own and an atomic rename; keeps a
  // copy of the previous file as .bak (or .conflict when another writer changed
  // it since load). config.json is never missing meanwhile, and writers in
  // other processes wait for each other (config.json.lock).
  void save(bool force = false);
  // Read-modify-write under that lock: loads the current file, applies change
  // and saves, so a change made by another process in between is not lost.
  // A failure thrown by change leaves the file as it was.
  static Settings update(const std::function<void(Settings&)>& change, const std::string& path = "");

  // Where this object was loaded from and is saved to.
  std::string file_path;

 private:
  void _save_locked(bool force);
};

// JSON form exactly as written to config.json (field order, all fields).
Json settings_to_json(const Settings& s);
// Serialised text of config.json.
std::string settings_to_text(const Settings& s);
// Builds settings from a parsed config object with the load rules (unknown
// keys ignored, wrong-typed values keep their defaults, legacy keys).
Settings settings_from_json(const Json& j);

// Dotted access for the command-line tool ("calibration.enabled").
// Both throw std::invalid_argument with a readable message for an unknown key
// or, for set, a value of the wrong type; the settings are left unchanged then.
Json get_setting(const Settings& s, const std::string& dotted_key);
void set_setting(Settings& s, const std::string& dotted_key, const Json& value);

}  // namespace velmo
