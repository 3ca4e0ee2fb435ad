/*
 * Checks how settings are loaded, validated, edited by dotted key and saved, and where the program
 * keeps its data. The Settings tests work on a config.json in a temporary folder: they write or
 * damage it, load it, save, and then compare the bytes on disk or a second load. Around that file
 * stand a backup, a lock, temporary copies and a conflict copy, and the tests fix when each
 * appears or stays away. The Paths tests steer the folder choice through environment variables and
 * a base folder override, both of which are process-wide and so must not leak into other tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>

#include "core/util/file_lock.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/settings.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmo::Json;
using velmo::Settings;
using velmo::test::read_file;
using velmo::test::TempDir;
using velmo::test::write_file;

namespace {

std::string cfg(const TempDir& d) { return (d / "config.json").string(); }

// Lists what interrupted or running saves leave beside the settings file. An empty result after a
// save shows that its temporary copy was renamed or removed.
std::vector<std::string> temporaries(const TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d.path()))
    if (e.path().filename().string().rfind("config.json.tmp", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

TEST(Settings, MissingFilesGiveDefaultsAndFirstSaveMakesNoBackup) {
  TempDir d;
  Settings s = Settings::load(cfg(d));
  EXPECT_FALSE(s.load_failed);
  EXPECT_EQ(s.camera_index, 0);
  EXPECT_EQ(s.calibration.marker_dict, "DICT_4X4_50");
  EXPECT_FALSE(s.setup_wizard_done);  // a true first run keeps the wizard
  s.save();
  EXPECT_TRUE(fs::exists(d / "config.json"));
  EXPECT_FALSE(fs::exists(d / "config.json.bak"));
  EXPECT_EQ(temporaries(d), std::vector<std::string>{});
}

TEST(Settings, FileLayoutIsExactAndStableAcrossSaveLoadSave) {
  TempDir d;
  Settings s = Settings::load(cfg(d));
  s.source.map_name = "Bezeichnung ÄÖ — 😀";
  s.tray_polygon = std::vector<std::array<int, 2>>{{1, 2}, {3, 4}, {5, 6}};
  s.source.params.push_back({"GET", "limit", "10"});
  s.source.mappings["csv"] = Json{{"name", "Name"}, {"sku", "SKU"}};
  s.calibration.tray_width_mm = 300;
  s.save();
  std::string first = read_file(d / "config.json");
  // Reals keep a fraction, two-space indent, non-ASCII escaped, no final newline.
  EXPECT_NE(first.find("\"tray_width_mm\": 300.0,"), std::string::npos);
  // The newline and exactly two spaces pin the key to the top level, since nested keys are
  // indented further.
  EXPECT_NE(first.find("\n  \"camera_index\": 0,\n"), std::string::npos);
  // The emoji lies outside the 16-bit range, so JSON needs a surrogate pair for it: U+1F600
  // becomes d83d followed by de00.
  EXPECT_NE(first.find("Bezeichnung \\u00c4\\u00d6 \\u2014 \\ud83d\\ude00"), std::string::npos);
  EXPECT_NE(first.find("\"camera_focus\": null"), std::string::npos);
  EXPECT_EQ(first.back(), '}');
  // Alphabetical order would put camera_focus first, so this fails if the keys are ever sorted on
  // output.
  EXPECT_LT(first.find("\"camera_index\""), first.find("\"camera_focus\""));
  EXPECT_LT(first.find("\"debug_log\""), first.find("\"source\""));
  EXPECT_LT(first.find("\"augmentation\""), first.find("\"auto_trigger\""));

  Settings again = Settings::load(cfg(d));
  EXPECT_EQ(again.source.map_name, "Bezeichnung ÄÖ — 😀");
  again.save();
  EXPECT_EQ(read_file(d / "config.json"), first);
}

TEST(Settings, TruncatedMainFileFallsBackToBackupAndSaveReplacesIt) {
  TempDir d;
  Settings s = Settings::load(cfg(d));
  s.camera_index = 3;
  s.save();
  s.camera_index = 4;
  s.save();  // config.json.bak now holds camera_index 3
  std::string full = read_file(d / "config.json");
  // Half of the text lacks the closing brace, so it cannot parse, as after a write that was cut
  // off.
  write_file(d / "config.json", full.substr(0, full.size() / 2));
  std::string bak_before = read_file(d / "config.json.bak");

  Settings loaded = Settings::load(cfg(d));
  EXPECT_FALSE(loaded.load_failed);
  // The value is 3 and not 4 because the backup is one save behind; the last save is lost, yet
  // load_failed stays false since usable settings were found.
  EXPECT_EQ(loaded.camera_index, 3);
  loaded.save();
  // The broken main file is never promoted to the backup.
  EXPECT_EQ(read_file(d / "config.json.bak"), bak_before);
  EXPECT_EQ(Settings::load(cfg(d)).camera_index, 3);
}

TEST(Settings, BothFilesCorruptGiveDefaultsLoadFailedAndNoWrite) {
  TempDir d;
  write_file(d / "config.json", "{\"camera_index\": 5,");
  write_file(d / "config.json.bak", "not json");
  Settings s = Settings::load(cfg(d));
  EXPECT_TRUE(s.load_failed);
  EXPECT_EQ(s.camera_index, 0);
  s.camera_index = 9;
  // After a failed load a plain save does nothing, so defaults cannot overwrite a file the owner
  // may still repair. Only the forced save below replaces it.
  s.save();
  EXPECT_EQ(read_file(d / "config.json"), "{\"camera_index\": 5,");
  EXPECT_EQ(temporaries(d), std::vector<std::string>{});
  s.save(/*force=*/true);
  EXPECT_EQ(Settings::load(cfg(d)).camera_index, 9);
}

TEST(Settings, NonObjectTopLevelIsUnusable) {
  TempDir d;
  // This is valid JSON, so parsing alone is not enough: the top level must be an object. There is
  // no backup to fall back on, hence load_failed.
  write_file(d / "config.json", "[1, 2]");
  EXPECT_TRUE(Settings::load(cfg(d)).load_failed);
}

TEST(Settings, AnotherWriterBetweenLoadAndSaveLeavesConflictCopy) {
  TempDir d;
  Settings mine = Settings::load(cfg(d));
  // Saving makes this object know the state of the file it wrote; the later save compares against
  // that to notice a foreign change.
  mine.save();
  Settings theirs = Settings::load(cfg(d));
  theirs.theme = "dark";
  // Make sure the other writer's file is visibly newer than our stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  theirs.save();
  // File times can be coarse, so the time is pushed two seconds ahead to keep the two saves from
  // looking simultaneous.
  fs::last_write_time(d / "config.json", fs::file_time_type::clock::now() + std::chrono::seconds(2));
  mine.theme = "light";
  mine.save();
  // The last writer wins the main file, and what it displaced survives in the conflict copy: dark
  // goes there, light stays in config.json.
  EXPECT_EQ(Settings::load((d / "config.json.conflict").string()).theme, "dark");
  EXPECT_EQ(Settings::load(cfg(d)).theme, "light");
}

TEST(Settings, SaveWaitsForAnotherWriterAndClearsWhatKilledOnesLeft) {
  TempDir d;
  write_file(d / "config.json.tmp-4242-1", "{\"camera_in");  // a writer killed mid-save
  Settings s = Settings::load(cfg(d));
  s.camera_index = 2;
  // Holds the same lock file that save takes. The optional allows the lock to be released in
  // mid-test by reset, while the saver thread is waiting.
  std::optional<velmo::FileLock> other(std::in_place, d / "config.json.lock");
  // A second lock on the same path fails after its 50 ms timeout even inside one process, which is
  // what lets a thread stand in for another program here.
  EXPECT_NE(velmo::test::what_of([&] { velmo::FileLock again(d / "config.json.lock", std::chrono::milliseconds(50)); })
                .find("another program holds it"),
            std::string::npos);
  // The thread works on s by reference, so nothing else may touch s until the join.
  std::thread saver([&] { s.save(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(d / "config.json"));  // still waiting for the other writer
  other.reset();
  saver.join();
  EXPECT_EQ(Settings::load(cfg(d)).camera_index, 2);
  // The leftover with the 4242 name was there before the save, so an empty list shows that saving
  // also clears abandoned copies.
  EXPECT_EQ(temporaries(d), std::vector<std::string>{});
}

// Covers the older single-field key and keys that are not known. The old value is trimmed and
// becomes a one-element list, so " Price " gives {"Price"}; a blank one counts as no pick, and
// scan_header_fields wins when both are present.
TEST(Settings, LegacyKeysAndUnknownKeys) {
  using Fields = std::optional<std::vector<std::string>>;
  struct Case {
    std::string text;
    Fields header;
    // An existing file without the wizard key counts as set up, so an upgrade does not bring the
    // wizard back; only an explicit false keeps it open.
    bool wizard_done;
  };
  // No header fields picked (absent or null) stays apart from "none": the
  // card shows every field until the owner picks, then keeps the pick.
  const Case cases[] = {
      {R"({"scan_amount_field": " Price ", "setup_wizard_done": false})", Fields{{"Price"}}, false},
      {R"({"scan_amount_field": "Price", "scan_header_fields": ["Qty"]})", Fields{{"Qty"}}, true},
      {R"({"scan_amount_field": "  "})", std::nullopt, true},
      {R"({"bogus": 1, "calibration": {"bogus": 2, "px_per_mm": 3}})", std::nullopt, true},
      {R"({"scan_header_fields": null})", std::nullopt, true},
      {R"({"scan_header_fields": []})", Fields{std::vector<std::string>{}}, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    write_file(d / "config.json", c.text);
    Settings s = Settings::load(cfg(d));
    EXPECT_EQ(s.scan_header_fields, c.header) << c.text;
    EXPECT_EQ(s.setup_wizard_done, c.wizard_done) << c.text;
    s.save();
    // The round trip must keep null and the empty list distinct, or an owner who picked no fields
    // would see all of them again after a restart.
    EXPECT_EQ(Settings::load(cfg(d)).scan_header_fields, c.header) << c.text;
    std::string out = read_file(d / "config.json");
    // Saving writes known keys only, so unknown and old ones vanish from the file after the first
    // save.
    EXPECT_EQ(out.find("bogus"), std::string::npos);
    EXPECT_EQ(out.find("scan_amount_field"), std::string::npos);
  }
  TempDir d;
  write_file(d / "config.json", R"({"calibration": {"px_per_mm": 3}})");
  Settings s = Settings::load(cfg(d));
  EXPECT_DOUBLE_EQ(s.calibration.px_per_mm, 3.0);
  // The default tray is 300 by 200 mm, so 3 pixels per mm give 900 by 600. The integer 3 in the
  // file is accepted for a real setting.
  EXPECT_EQ(s.calibration.canonical_size(), std::make_pair(900, 600));
}

// Sizes in mm are multiplied by px_per_mm and then rounded, with exact halves going to the even
// neighbour. The values used here are exact in binary, so they are true ties and not near misses.
TEST(Settings, DerivedGeometryRoundsHalvesToEven) {
  velmo::CalibrationConfig c;
  EXPECT_EQ(c.canonical_size(), std::make_pair(600, 400));
  EXPECT_EQ(c.zone_px(), (std::array<int, 4>{40, 40, 520, 320}));
  c.tray_width_mm = 300.25;  // 600.5 -> 600
  c.tray_height_mm = 200.75; // 401.5 -> 402
  EXPECT_EQ(c.canonical_size(), std::make_pair(600, 402));
  c.px_per_mm = 1.0;
  c.zone_mm = {0.5, 1.5, 2.5, 3.5};
  // At one pixel per mm the halves go 0.5 to 0, 1.5 to 2, 2.5 to 2 and 3.5 to 4; rounding halves
  // up would give 1, 2, 3, 4.
  EXPECT_EQ(c.zone_px(), (std::array<int, 4>{0, 2, 2, 4}));
}

TEST(Settings, DottedGetAndSetCheckKeysAndTypes) {
  Settings s;
  EXPECT_EQ(velmo::get_setting(s, "calibration.enabled"), Json(true));
  velmo::set_setting(s, "calibration.px_per_mm", Json(3));
  EXPECT_DOUBLE_EQ(s.calibration.px_per_mm, 3.0);
  velmo::set_setting(s, "camera_focus", Json(120));
  EXPECT_EQ(s.camera_focus, 120);
  // Null clears an optional setting instead of counting as a type error.
  velmo::set_setting(s, "camera_focus", Json(nullptr));
  EXPECT_FALSE(s.camera_focus.has_value());
  // Unknown keys at both levels, wrong types, a fraction for an integer, a wrong array element, a
  // scalar in place of a whole section, and a path that runs on below a scalar.
  const std::pair<std::string, Json> bad[] = {
      {"calibration.nope", Json(1)}, {"nope", Json(1)},           {"calibration.enabled", Json("yes")},
      {"camera_index", Json(1.5)},   {"theme", Json(3)},          {"calibration.zone_mm", Json::array({"a"})},
      {"source", Json(1)},           {"camera_index.x", Json(1)},
  };
  for (const auto& [key, value] : bad) {
    Settings before = s;
    EXPECT_THROW(velmo::set_setting(s, key, value), std::invalid_argument) << key;
    // Comparing the whole text shows that a refused value leaves no partial change, neither in its
    // own key nor elsewhere.
    EXPECT_EQ(velmo::settings_to_text(s), velmo::settings_to_text(before)) << key;
  }
}

// The canonical view's size bounds the memory of every identification, so
// the settings that scale it have upper limits; so do the marker ids, which
// the dictionary must hold.
TEST(Settings, ScaleSettingsAreBoundedWithAClearMessage) {
  // These sit at or near the limits: 3000 x 2000 is exactly 6 megapixels, 49 is the last id of a
  // 50-marker dictionary, and 1000 mm is the widest tray, which at 3 pixels per mm gives 3000 x
  // 1800.
  const std::pair<std::string, Json> accepted[] = {
      {"calibration.px_per_mm", Json(10)},  // 3000 x 2000 at the default tray: 6 megapixels
      {"calibration.marker_ids", Json::array({46, 47, 48, 49})},
      {"calibration", Json{{"tray_width_mm", 1000}, {"tray_height_mm", 600}, {"px_per_mm", 3}}},
  };
  for (const auto& [key, value] : accepted) {
    Settings s;
    EXPECT_NO_THROW(velmo::set_setting(s, key, value)) << key;
  }
  // The section cases show that limits also apply in combination. A width of 1000, a height of
  // 1000 and a scale of 10 together give 100 megapixels, although width and scale are each
  // allowed. Likewise id 30 fits DICT_4X4_50 but not the 30 markers of DICT_APRILTAG_16h5, so ids
  // are checked against the dictionary set along with them.
  const std::tuple<std::string, Json, std::string> refused[] = {
      {"calibration.px_per_mm", Json(120), "calibration.px_per_mm must be at most 10; got 120"},
      {"calibration.tray_width_mm", Json(5000), "calibration.tray_width_mm must be at most 1000; got 5000"},
      {"calibration.marker_mm", Json(150), "calibration.marker_mm must be at most 100; got 150"},
      {"calibration", Json{{"tray_width_mm", 1000}, {"tray_height_mm", 1000}, {"px_per_mm", 10}},
       "the canonical view of calibration.tray_width_mm x calibration.tray_height_mm at calibration.px_per_mm "
       "would be 10000 x 10000 pixels, more than 6 megapixels"},
      {"calibration.marker_ids", Json::array({0, 1, 2, 999}),
       "calibration.marker_ids must be from 0 to 49 for DICT_4X4_50; got 999"},
      {"calibration", Json{{"marker_dict", "DICT_APRILTAG_16h5"}, {"marker_ids", {0, 1, 2, 30}}},
       "calibration.marker_ids must be from 0 to 29 for DICT_APRILTAG_16h5; got 30"},
  };
  for (const auto& [key, value, message] : refused) {
    Settings s;
    s.calibration.marker_ids = {0, 1, 2, 3};
    const std::string before = velmo::settings_to_text(s);
    try {
      velmo::set_setting(s, key, value);
      ADD_FAILURE() << key << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message) << key;
    }
    EXPECT_EQ(velmo::settings_to_text(s), before) << key;
  }
  // A file edited by hand falls back to the default geometry and keeps the rest.
  TempDir d;
  // Loading is more lenient than set_setting: the scale of 120 is replaced by 2.0 without an
  // exception, while enabled in the same section keeps its value.
  write_file(d / "config.json", R"({"calibration": {"px_per_mm": 120, "enabled": false}, "camera_index": 2})");
  Settings s = Settings::load(cfg(d));
  EXPECT_DOUBLE_EQ(s.calibration.px_per_mm, 2.0);
  EXPECT_FALSE(s.calibration.enabled);
  EXPECT_EQ(s.camera_index, 2);
}

// The settings hold the stored forms of credentials: the file, its backup and
// every temporary copy are the owner's alone, also after an older version left
// a file everybody could read.
TEST(Settings, FileIsReadableByItsOwnerOnly) {
  TempDir d;
  write_file(d / "config.json", R"({"source": {"url": "https://shop/api", "secret_params": ["X-Shop"]}})");
  // Starts from a file that group and others can read, so the save has to narrow the rights and
  // cannot simply carry them over to the new file or the backup.
  fs::permissions(d / "config.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
  Settings s = Settings::load(cfg(d));
  EXPECT_EQ(s.source.secret_params, std::vector<std::string>{"X-Shop"});
  s.camera_index = 1;
  s.save();
  for (const char* name : {"config.json", "config.json.bak"})
    EXPECT_EQ(fs::status(d / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  EXPECT_EQ(Settings::load(cfg(d)).source.secret_params, std::vector<std::string>{"X-Shop"});
}

TEST(Paths, DataDirOverridePutsEverythingInOneFolder) {
  TempDir d;
  velmo::test::EnvGuard g("VELMOIDENTA_DATA_DIR", d.str());
  EXPECT_EQ(fs::path(velmo::paths::config_path()), d / "config.json");
  EXPECT_EQ(fs::path(velmo::paths::db_path()), d / "velmoidenta.sqlite3");
  EXPECT_EQ(fs::path(velmo::paths::training_dir()), d / "training");
  // Nothing else made this folder, so asking for the path also creates it.
  EXPECT_TRUE(fs::is_directory(d / "training"));
  EXPECT_EQ(fs::path(velmo::debuglog::log_file_path()), d / "velmo.log");
}

TEST(Paths, UnwritableProgramFolderFallsBackToUserFolder) {
  TempDir d;
  write_file(d / "file", "x");  // a folder below a file can never be written, even by root
  // The override has to be out of the way, because it would settle the folder before the fallback
  // is reached.
  velmo::test::EnvGuard g1("VELMOIDENTA_DATA_DIR", std::nullopt);
  velmo::test::EnvGuard g2("XDG_DATA_HOME", (d / "share").string());
  velmo::test::EnvGuard g3("XDG_CONFIG_HOME", (d / "cfg").string());
  velmo::paths::_reset_base_dir_for_testing((d / "file" / "prog").string());
  // The settings go below the data home although XDG_CONFIG_HOME is set too, and the database gets
  // a data subfolder that the override layout lacks.
  EXPECT_EQ(fs::path(velmo::paths::config_path()), d / "share" / "VelmoIdenta" / "config.json");
  EXPECT_EQ(fs::path(velmo::paths::db_path()), d / "share" / "VelmoIdenta" / "data" / "velmoidenta.sqlite3");
  // The base folder is shared by the process; left as it is, later tests would resolve paths
  // inside this temporary folder.
  velmo::paths::_reset_base_dir_for_testing();
}

TEST(Paths, SeedingCopiesOnceAndNeverOverwrites) {
  TempDir d;
  fs::path from = d / "install", to = d / "user";
  write_file(from / "config.json", "{\"camera_index\": 1}");
  write_file(from / "data" / "velmoidenta.sqlite3", "db");
  velmo::paths::_seed_from_readonly_install(from.string(), to.string());
  EXPECT_EQ(read_file(to / "config.json"), "{\"camera_index\": 1}");
  EXPECT_EQ(read_file(to / "data" / "velmoidenta.sqlite3"), "db");
  // A changed source makes the second seeding tell apart: had it copied again, the user's file
  // would hold 2.
  write_file(from / "config.json", "{\"camera_index\": 2}");
  velmo::paths::_seed_from_readonly_install(from.string(), to.string());
  EXPECT_EQ(read_file(to / "config.json"), "{\"camera_index\": 1}");
}

TEST(Paths, LegacyDataMovesIntoAnEmptyDataFolder) {
  TempDir d;
  velmo::test::EnvGuard g1("VELMOIDENTA_DATA_DIR", (d / "data").string());
  velmo::test::EnvGuard g2("XDG_CONFIG_HOME", (d / "cfg").string());
  write_file(d / "cfg" / "VelmoIdenta" / "config.json", "{}");
  write_file(d / "cfg" / "VelmoIdenta" / "velmoidenta.sqlite3", "db");
  write_file(d / "cfg" / "VelmoIdenta" / "training" / "1_a" / "angle_1.jpg", "jpg");
  // Called for its side effect: resolving the data folder is what triggers the move. The old files
  // must therefore be in place before this line.
  velmo::paths::app_dir();
  EXPECT_TRUE(fs::exists(d / "data" / "config.json"));
  EXPECT_TRUE(fs::exists(d / "data" / "velmoidenta.sqlite3"));
  EXPECT_TRUE(fs::exists(d / "data" / "training" / "1_a" / "angle_1.jpg"));
  // Gone from the old place, so the data was moved and not copied.
  EXPECT_FALSE(fs::exists(d / "cfg" / "VelmoIdenta" / "config.json"));
}

TEST(Paths, WriteProbeReportsUnwritableFolders) {
  TempDir d;
  EXPECT_TRUE(velmo::paths::_is_writable((d / "new" / "folder").string()));
  // The folder did not exist beforehand, yet it counts as writable, and the probe file must not
  // stay behind in it.
  EXPECT_FALSE(fs::exists(d / "new" / "folder" / ".velmo_write_probe"));
  write_file(d / "file", "x");
  EXPECT_FALSE(velmo::paths::_is_writable((d / "file" / "sub").string()));
}

}  // namespace
