#include "core/util/paths.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace velmo::paths {
namespace {

std::mutex g_mu;
std::optional<std::string> g_base;
std::string g_exe_override;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
#ifdef _WIN32
  std::string h = env("USERPROFILE");
#else
  std::string h = env("HOME");
#endif
  return h.empty() ? fs::current_path() : fs::path(h);
}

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
  return fs::path(std::wstring(buf, n)).parent_path().string();
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return p.parent_path().string();
#endif
}

std::string resource_dir() { return executable_dir(); }

std::string bundled_onnx_path() {
  return (fs::path(resource_dir()) / "assets" / "mobilenet_v3_small.onnx").string();
}

std::string app_icon_path() {
  fs::path ico = fs::path(resource_dir()) / "assets" / "velmoidenta.ico";
  if (fs::exists(ico)) return ico.string();
  return (fs::path(resource_dir()) / "assets" / "velmoidenta.png").string();
}

std::string app_logo_mark_path() {
  return (fs::path(resource_dir()) / "assets" / "velmoidenta_logo.png").string();
}

std::string _user_data_dir() {
#ifdef _WIN32
  std::string b = env("LOCALAPPDATA");
  if (b.empty()) b = env("APPDATA");
  fs::path base = b.empty() ? home_dir() : fs::path(b);
#else
  std::string x = env("XDG_DATA_HOME");
  fs::path base = x.empty() ? home_dir() / ".local" / "share" : fs::path(x);
#endif
  return (base / APP_NAME).string();
}

std::string _legacy_app_dir() {
#ifdef _WIN32
  std::string b = env("APPDATA");
  fs::path base = b.empty() ? home_dir() : fs::path(b);
#else
  std::string x = env("XDG_CONFIG_HOME");
  fs::path base = x.empty() ? home_dir() / ".config" : fs::path(x);
#endif
  return (base / APP_NAME).string();
}

bool _is_writable(const std::string& folder) {
  // A real write: permission queries misreport protected folders on Windows.
  try {
    fs::create_directories(folder);
    fs::path probe = fs::path(folder) / ".velmo_write_probe";
    {
      std::ofstream f(probe, std::ios::binary | std::ios::trunc);
      if (!f.is_open()) return false;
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
    fs::path from(from_s), to(to_s);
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

static fs::path data_dir_raw() {
  std::string d = env("VELMOIDENTA_DATA_DIR");
  return d.empty() ? fs::path(base_dir()) / "data" : fs::path(d);
}

void _migrate_legacy_data() {
  try {
    fs::path cfg(config_dir()), data = data_dir_raw(), legacy(_legacy_app_dir());
    if (fs::exists(cfg / "config.json") || fs::exists(data / "velmoidenta.sqlite3")) return;
    std::error_code ec;
    if (fs::equivalent(legacy, cfg, ec) || fs::equivalent(legacy, data, ec)) return;
    if (legacy == cfg || legacy == data || !fs::is_directory(legacy)) return;
    fs::create_directories(data);
    auto move = [&](const fs::path& src, const fs::path& dst) {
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
  return d.string();
}

std::string db_path() { return (fs::path(app_dir()) / "velmoidenta.sqlite3").string(); }

std::string training_dir() {
  fs::path d = fs::path(app_dir()) / "training";
  return ensure(d).string();
}

std::string config_path() {
  fs::path d = ensure(config_dir());
  _migrate_legacy_data();
  return (d / "config.json").string();
}

std::string reference_path() { return (fs::path(app_dir()) / "empty_tray_reference.png").string(); }

void _reset_base_dir_for_testing(const std::string& exe_dir_override) {
  std::lock_guard lock(g_mu);
  g_base.reset();
  g_exe_override = exe_dir_override;
}

}  // namespace velmo::paths
