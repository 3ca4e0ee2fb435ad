/*
 * Works out where the program keeps its writable files and finds its read-only assets. base_dir
 * picks the program's own folder when a test write succeeds there, otherwise a per-user folder
 * seeded from it, and caches the choice in g_base. config_dir and data_dir_raw build on that
 * choice unless VELMOIDENTA_DATA_DIR names a folder. app_dir and config_path first create their
 * folder and then pull in data from the legacy folder, so callers get a path that is ready to use.
 */
#include "core/util/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/util/fileio.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using velmo::fileio::path_of;
using velmo::fileio::utf8_of;

namespace velmo::paths {
namespace {

std::mutex g_mu;
// Empty until base_dir has made its choice; g_mu guards it together with g_exe_override.
std::optional<std::string> g_base;
std::string g_exe_override;

// Environment values as UTF-8: on Windows the narrow getenv answers in the
// ANSI code page, which cannot spell every user's folder name.
std::string env(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide_name.c_str());
  return v ? utf8_of(fs::path(std::wstring(v))) : std::string();
#else
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
#endif
}

fs::path home_dir() {
#ifdef _WIN32
  std::string h = env("USERPROFILE");
#else
  std::string h = env("HOME");
#endif
  // An unset or empty variable falls back to the working directory, so callers can append to the
  // result without checking it.
  return h.empty() ? fs::current_path() : path_of(h);
}

// The lock is held through the write probe and the seeding, so threads arriving together share one
// choice and the copy runs once. Nothing called from here may call base_dir again, because
// std::mutex is not recursive.
std::string base_dir() {
  std::lock_guard lock(g_mu);
  if (g_base) return *g_base;
  std::string exe = g_exe_override.empty() ? executable_dir() : g_exe_override;
  if (_is_writable(exe)) {
    g_base = exe;
  } else {
    std::string user = _user_data_dir();
    _seed_from_readonly_install(exe, user);
    g_base = user;
  }
  return *g_base;
}

fs::path ensure(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

}  // namespace

std::string executable_dir() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return utf8_of(fs::path(std::wstring(buf, n)).parent_path());
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return utf8_of(fs::current_path());
  return utf8_of(p.parent_path());
#endif
}

std::string resource_dir() { return executable_dir(); }

std::string bundled_onnx_path() {
  return utf8_of(path_of(resource_dir()) / "assets" / "mobilenet_v3_small.onnx");
}

std::string app_icon_path() {
  fs::path ico = path_of(resource_dir()) / "assets" / "velmoidenta.ico";
  if (fs::exists(ico)) return utf8_of(ico);
  return utf8_of(path_of(resource_dir()) / "assets" / "velmoidenta.png");
}

std::string app_logo_mark_path() {
  return utf8_of(path_of(resource_dir()) / "assets" / "velmoidenta_logo.png");
}

std::string _user_data_dir() {
#ifdef _WIN32
  std::string b = env("LOCALAPPDATA");
  // The roaming folder serves only when LOCALAPPDATA is unset or empty, and the home folder only
  // when both are.
  if (b.empty()) b = env("APPDATA");
  fs::path base = b.empty() ? home_dir() : path_of(b);
#else
  std::string x = env("XDG_DATA_HOME");
  fs::path base = x.empty() ? home_dir() / ".local" / "share" : path_of(x);
#endif
  return utf8_of(base / APP_NAME);
}

std::string _legacy_app_dir() {
#ifdef _WIN32
  std::string b = env("APPDATA");
  fs::path base = b.empty() ? home_dir() : path_of(b);
#else
  std::string x = env("XDG_CONFIG_HOME");
  fs::path base = x.empty() ? home_dir() / ".config" : path_of(x);
#endif
  return utf8_of(base / APP_NAME);
}

bool _is_writable(const std::string& folder) {
  // A real write: permission queries misreport protected folders on Windows.
  try {
    fs::create_directories(path_of(folder));
    fs::path probe = path_of(folder) / ".velmo_write_probe";
    {
      std::ofstream f(probe, std::ios::binary | std::ios::trunc);
      if (!f.is_open()) return false;
      // Closing by hand lets an error at close show in fail(), and Windows will not normally
      // delete a file that is still open.
      f.close();
      if (f.fail()) return false;
    }
    fs::remove(probe);
    return true;
  } catch (...) {
    return false;
  }
}

void _seed_from_readonly_install(const std::string& from_s, const std::string& to_s) {
  try {
    const fs::path from = path_of(from_s), to = path_of(to_s);
    // A per-user folder that already has settings or a database is in use, so nothing is copied
    // into it.
    if (fs::exists(to / "config.json") || fs::exists(to / "data" / "velmoidenta.sqlite3")) return;
    bool has_cfg = fs::exists(from / "config.json");
    bool has_data = fs::is_directory(from / "data");
    if (!has_cfg && !has_data) return;
    fs::create_directories(to);
    if (has_cfg && !fs::exists(to / "config.json"))
      fs::copy_file(from / "config.json", to / "config.json");
    if (has_data && !fs::exists(to / "data"))
      fs::copy(from / "data", to / "data", fs::copy_options::recursive);
  } catch (...) {
    // Seeding is best effort; the per-user folder simply starts empty.
  }
}

std::string config_dir() {
  std::string d = env("VELMOIDENTA_DATA_DIR");
  return d.empty() ? base_dir() : d;
}

// With the variable set, settings and data share that one folder. Otherwise a base of /opt/velmo
// keeps config.json in /opt/velmo and the database in /opt/velmo/data.
static fs::path data_dir_raw() {
  std::string d = env("VELMOIDENTA_DATA_DIR");
  return d.empty() ? path_of(base_dir()) / "data" : path_of(d);
}

// Asks data_dir_raw rather than app_dir for the data folder, since app_dir calls this function and
// would recurse. Existing settings or an existing database end it at once, so repeated calls cost
// little and newer data is not overwritten.
void _migrate_legacy_data() {
  try {
    const fs::path cfg = path_of(config_dir()), data = data_dir_raw(), legacy = path_of(_legacy_app_dir());
    if (fs::exists(cfg / "config.json") || fs::exists(data / "velmoidenta.sqlite3")) return;
    std::error_code ec;
    // equivalent yields false with an error when a folder does not exist, so the plain path
    // comparison below still catches identical names.
    if (fs::equivalent(legacy, cfg, ec) || fs::equivalent(legacy, data, ec)) return;
    if (legacy == cfg || legacy == data || !fs::is_directory(legacy)) return;
    fs::create_directories(data);
    auto move = [&](const fs::path& src, const fs::path& dst) {
      // Error codes instead of exceptions let one item fail without stopping the items after it.
      std::error_code e;
      if (!fs::exists(src, e)) return;
      fs::rename(src, dst, e);
      if (e) {  // across volumes: copy, then remove the original
        std::error_code e2;
        fs::copy(src, dst, fs::copy_options::recursive, e2);
        if (!e2) fs::remove_all(src, e2);
      }
    };
    move(legacy / "config.json", cfg / "config.json");
    move(legacy / "velmoidenta.sqlite3", data / "velmoidenta.sqlite3");
    move(legacy / "training", data / "training");
  } catch (...) {
  }
}

std::string app_dir() {
  fs::path d = ensure(data_dir_raw());
  _migrate_legacy_data();
  return utf8_of(d);
}

std::string db_path() { return utf8_of(path_of(app_dir()) / "velmoidenta.sqlite3"); }

std::string training_dir() {
  fs::path d = path_of(app_dir()) / "training";
  return utf8_of(ensure(d));
}

std::string config_path() {
  fs::path d = ensure(path_of(config_dir()));
  _migrate_legacy_data();
  return utf8_of(d / "config.json");
}

std::string reference_path() { return utf8_of(path_of(app_dir()) / "empty_tray_reference.png"); }

void _reset_base_dir_for_testing(const std::string& exe_dir_override) {
  std::lock_guard lock(g_mu);
  g_base.reset();
  g_exe_override = exe_dir_override;
}

}  // namespace velmo::paths
