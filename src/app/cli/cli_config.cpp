/*
 * Reads, changes and lists the settings from the command line. A table of rules, built once, holds
 * the limits on top of a field's type. Setting a value parses it as JSON, puts it into the
 * settings inside the Settings::update callback and then runs the rules on the result, and a throw
 * from that callback refuses the change. The key listing joins the same table with the values of a
 * default-constructed Settings, so the limits it shows from the table are the ones applied when a
 * value is set.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "app/cli/cli.h"
#include "core/store/secret_store.h"
#include "core/util/scale_limits.h"
#include "core/util/settings.h"

namespace velmo::cli {

namespace {

// What `config set` accepts beyond the field's type. The program reads the
// file as stored, so this guards the values typed here.
struct Rule {
  // The dotted path that get_setting takes, such as "source.kind".
  std::string key;
  std::vector<std::string> one_of;  // texts allowed
  // Both ends are inclusive, and an empty one leaves that side open.
  std::optional<double> min, max;   // numbers (or each element of a number list)
  std::optional<size_t> size;       // lists of exactly this many elements
};

const std::vector<Rule>& rules() {
  // Built on the first call and kept for the life of the program, so the pointers rule_of hands
  // out stay valid.
  static const std::vector<Rule> r = [] {
    std::vector<std::string> dicts;
    // Four sides times four sizes give 16 names, from DICT_4X4_50 to DICT_7X7_1000; the next loop
    // adds five more.
    for (const char* side : {"4X4", "5X5", "6X6", "7X7"})
      for (const char* n : {"50", "100", "250", "1000"}) dicts.push_back(std::string("DICT_") + side + "_" + n);
    for (const char* d : {"DICT_ARUCO_ORIGINAL", "DICT_APRILTAG_16h5", "DICT_APRILTAG_25h9", "DICT_APRILTAG_36h10",
                          "DICT_APRILTAG_36h11"})
      dicts.push_back(d);
    const std::optional<double> none;
    // Shorthand for a rule with number limits alone: no list of texts and no fixed length.
    auto range = [](const std::string& key, std::optional<double> lo, std::optional<double> hi) {
      return Rule{key, {}, lo, hi, std::nullopt};
    };
    std::vector<Rule> v = {
        {"theme", {"auto", "light", "dark"}, none, none, std::nullopt},
        {"clipboard_format", {"sku", "name", "sku_name", "details"}, none, none, std::nullopt},
        {"scan_combine", {"max", "mean"}, none, none, std::nullopt},
        {"source.kind", {"builtin", "csv", "sql", "api", "tallio"}, none, none, std::nullopt},
        {"source.db_kind", {"Access", "MSSQL", "MySQL"}, none, none, std::nullopt},
        {"calibration.marker_dict", dicts, none, none, std::nullopt},
        {"tray_region", {}, 0.0, none, 4},
        {"window_rect", {}, none, none, 4},
        {"calibration.zone_mm", {}, 0.0, none, 4},
        {"calibration.marker_ids", {}, 0.0, none, 4},
        range("camera_index", 0.0, none),
        range("camera_focus", 0.0, none),
        range("scan_matches_shown", 3.0, 5.0),
        range("max_scan_poses", 1.0, none),
        range("shared.port", 1.0, 65535.0),
        range("shared.interval_s", 0.0, none),
        range("source.builtin_page_size", 1.0, none),
        range("augmentation.rotation_step_deg", 1.0, 360.0),
        range("augmentation.photometric_stride", 1.0, none),
        range("auto_trigger.sample_fps", 0.1, 60.0),
        range("auto_trigger.thumb_w", 8.0, 1024.0),
        range("auto_trigger.thumb_h", 8.0, 1024.0),
        range("auto_trigger.settle_frames", 1.0, none),
        range("auto_trigger.pixel_tol", 0.0, 255.0),
    };
    // Keys limited to the span from 0 to 1, both ends allowed.
    for (const char* k : {"match_threshold", "match_margin", "duplicate_threshold", "duplicate_appearance_floor",
                          "pose_duplicate_floor", "same_item_floor", "calibration.multi_part_min_ratio",
                          "calibration.stale_ref_fill", "calibration.w_cosine", "calibration.w_size",
                          "auto_trigger.change_threshold", "auto_trigger.presence_threshold",
                          "auto_trigger.reposition_threshold", "auto_trigger.retrigger_threshold",
                          "auto_trigger.empty_ema_alpha"})
      v.push_back(range(k, 0.0, 1.0));
    // Because limits are inclusive, 0.001 is what shuts out zero and negative sizes here and in
    // the next three rules.
    v.push_back(range("calibration.tray_width_mm", 0.001, MAX_TRAY_MM));
    v.push_back(range("calibration.tray_height_mm", 0.001, MAX_TRAY_MM));
    v.push_back(range("calibration.px_per_mm", 0.001, MAX_PX_PER_MM));
    v.push_back(range("calibration.marker_mm", 0.001, none));
    return v;
  }();
  return r;
}

// Null means the table has no limit for this key, not that the key is unknown.
const Rule* rule_of(const std::string& key) {
  for (const auto& r : rules())
    if (r.key == key) return &r;
  return nullptr;
}

std::string number_text(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// Serves both the key listing and the refusal message. The limits 3 and 5 give "3 to 5"; a lower
// limit of 0 with size 4 gives "4 values, each at least 0"; a size alone gives "4 values".
std::string allowed_text(const Rule& r) {
  std::string t;
  // Dumping through JSON adds the quotes, so an allowed text can be copied as config set expects
  // it.
  for (const auto& w : r.one_of) t += (t.empty() ? "" : ", ") + Json(w).dump();
  if (r.min && r.max) t += number_text(*r.min) + " to " + number_text(*r.max);
  else if (r.min) t += "at least " + number_text(*r.min);
  else if (r.max) t += "at most " + number_text(*r.max);
  if (r.size) t = std::to_string(*r.size) + " values" + (t.empty() ? "" : ", each " + t);
  return t;
}

// The limits a key shares with other settings (the settings file checks
// them on every change), as config keys lists them after the key's own.
std::string shared_limits(const std::string& key) {
  if (key == "calibration.marker_mm") return ", at most half the shorter tray side";
  if (key == "calibration.tray_width_mm" || key == "calibration.tray_height_mm" || key == "calibration.px_per_mm")
    return "; the canonical view (tray sides x px_per_mm) at most " + number_text(MAX_CANONICAL_PIXELS / 1e6) +
           " megapixels";
  return "";
}

// Empty when the value is allowed, else why not.
std::string check(const Rule& r, const Json& v) {
  // Null passes here for a key with any rule; whether the field can hold null is not this
  // function's question.
  if (v.is_null()) return "";
  // Builds the whole sentence, for example "scan_matches_shown must be 3 to 5; got 7".
  auto refused = [&] {
    return r.key + " must be " + (r.one_of.empty() ? "" : "one of ") + allowed_text(r) + "; got " + v.dump();
  };
  // Reading the value as text throws when it isn't text, so a rule with one_of belongs to text
  // settings alone.
  if (!r.one_of.empty())
    return std::find(r.one_of.begin(), r.one_of.end(), v.get<std::string>()) == r.one_of.end() ? refused() : "";
  if (r.size && (!v.is_array() || v.size() != *r.size)) return refused();
  // A single value is wrapped in a one-element array so that one loop serves both shapes. For
  // tray_region, [0, 0, -1, 50] is refused at its third element. Elements that aren't numbers
  // pass, as the limits don't apply to them.
  for (const Json& x : v.is_array() ? v : Json::array({v}))
    if (x.is_number() && ((r.min && x.get<double>() < *r.min) || (r.max && x.get<double>() > *r.max)))
      return refused();
  return "";
}

// Every leaf key of the settings ("source.kind"), with its default.
std::vector<std::pair<std::string, Json>> leaf_defaults() {
  std::vector<std::pair<std::string, Json>> out;
  // Needs a name of its own: items() refers to the object it walks and would outlive a temporary.
  const Json all = settings_to_json(Settings{});
  for (const auto& [k, v] : all.items()) {
    // These records are opened one level deep. An object inside them, such as source.mappings, or
    // another object at the top stays a single key with a map as its value.
    if (v.is_object() && (k == "source" || k == "calibration" || k == "augmentation" || k == "auto_trigger" ||
                         k == "shared")) {
      for (const auto& [sub, sv] : v.items()) out.emplace_back(k + "." + sub, sv);
    } else {
      out.emplace_back(k, v);
    }
  }
  return out;
}

std::string type_of(const std::string& key, const Json& def) {
  // Looked up first, because a default value alone can't tell "integer or null" from null, or say
  // what the elements of an empty list are.
  static const std::map<std::string, std::string> named = {
      {"camera_focus", "integer or null"},
      {"scan_header_fields", "list of text or null"},
      {"tray_region", "list of 4 integers or null"},
      {"tray_polygon", "list of [x, y] integer pairs or null"},
      {"window_rect", "list of 4 integers or null"},
      {"source.params", "list of {method, key, value}"},
      {"source.mappings", "map of source kind to {name, sku}"},
      {"calibration.zone_mm", "list of 4 reals"},
      {"calibration.marker_ids", "list of 4 integers"},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (def.is_boolean()) return "bool";
  // Has to come before the test for a real, since is_number is also true for integers.
  if (def.is_number_integer()) return "integer";
  if (def.is_number()) return "real";
  if (def.is_string()) return "text";
  if (def.is_array()) return "list of text";
  return "map";
}

Output config_keys(const Args& a) {
  if (!a.positional.empty()) throw usage_error("config keys takes no arguments");
  Json keys = Json::array();
  std::string text;
  for (const auto& [key, def] : leaf_defaults()) {
    const Rule* r = rule_of(key);
    std::string allowed = r ? allowed_text(*r) + shared_limits(key) : "";
    std::string type = type_of(key, def);
    // A key without limits gets null in JSON, while its text line leaves the "allowed" column out.
    keys.push_back(Json{{"key", key}, {"type", type}, {"default", def}, {"allowed", allowed.empty() ? Json(nullptr) : Json(allowed)}});
    text += key + "\t" + type + "\tdefault " + def.dump() + (allowed.empty() ? "" : "\tallowed: " + allowed) + "\n";
  }
  return Output{Json{{"keys", keys}}, text};
}

}  // namespace

void register_config_commands(Registry& r) {
  r.add({"config get", "config get [KEY]", "print one settings value, or the whole settings file without KEY", {},
         "the value as JSON (the whole file without KEY); --json: {\"key\", \"value\"}",
         [](const Args& a) {
           if (a.positional.size() > 1) throw usage_error("config get takes at most one KEY");
           Settings s = Settings::load();
           if (a.positional.empty()) {
             Json all = settings_to_json(s);
             return Output{Json{{"key", nullptr}, {"value", all}}, all.dump(2, ' ', false)};
           }
           Json v;
           try {
             // An unknown key arrives as invalid_argument and becomes a usage error, so it exits
             // with 2 rather than 1.
             v = get_setting(s, a.positional[0]);
           } catch (const std::invalid_argument& e) {
             throw usage_error(std::string(e.what()) + " (config keys lists them)");
           }
           return Output{Json{{"key", a.positional[0]}, {"value", v}}, v.dump(2, ' ', false)};
         }});
  r.add({"config set", "config set KEY JSONVALUE", "change one settings value (texts in JSON quotes: '\"dark\"')",
         {}, "KEY = stored value; --json: {\"key\", \"value\"}",
         [](const Args& a) {
           if (a.positional.size() != 2) throw usage_error("config set needs KEY and JSONVALUE");
           const std::string& key = a.positional[0];
           Json value;
           try {
             // The shell strips one layer of quotes, so a bare dark arrives here as invalid JSON,
             // while numbers, true and null need no quotes.
             value = Json::parse(a.positional[1]);
           } catch (const Json::exception&) {
             throw usage_error("the value is not valid JSON: " + a.positional[1] +
                               " (texts need quotes, e.g. '\"dark\"')");
           }
           // Under the settings lock from load to save: a second config set
           // running at the same time waits and then builds on this one's file.
           Settings s = Settings::update([&](Settings& cur) {
             // When the file couldn't be read, cur doesn't hold its contents, and saving cur would
             // replace settings the user still has on disk.
             if (cur.load_failed)
               throw CliError("the settings file " + cur.file_path +
                              " exists but could not be read; nothing was changed");
             try {
               // The value goes in before the rules run, so they judge it as get_setting returns
               // it. This also lets a whole record be set at once: for the key "calibration" each
               // rule starting with "calibration." is checked afterwards.
               set_setting(cur, key, value);
             } catch (const std::invalid_argument& e) {
               throw usage_error(e.what());
             }
             // The key itself or, for a whole record, each of its fields.
             for (const auto& rule : rules())
               if (rule.key == key || rule.key.rfind(key + ".", 0) == 0)
                 if (std::string why = check(rule, get_setting(cur, rule.key)); !why.empty())
                   throw usage_error(why + "; nothing was changed");
             // Credentials given here in plain text (a token, a parameter
             // marked secret, a password in an address) are stored encrypted
             // like the API key.
             if (key == "source" || key.rfind("source.", 0) == 0) cur.source.encrypt_credentials();
             // An empty password stays empty, and one that is already encrypted is skipped so it
             // isn't encrypted a second time.
             if ((key == "shared" || key == "shared.password") && !cur.shared.password.empty() &&
                 !secret_store::is_encrypted(cur.shared.password))
               cur.shared.set_password(cur.shared.password);
           });
           // Read back from the updated settings instead of echoing the argument, so the output
           // shows what was really stored, after the credential handling above.
           Json stored = get_setting(s, key);
           return Output{Json{{"key", key}, {"value", stored}}, key + " = " + stored.dump()};
         }});
  r.add({"config keys", "config keys", "list every settings key with its type, default and allowed values", {},
         "one line per key: key, type, default, allowed values; --json: {\"keys\": [{\"key\", \"type\", "
         "\"default\", \"allowed\"}]}",
         config_keys});
}

}  // namespace velmo::cli
