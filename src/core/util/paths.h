#pragma once
// Where the program keeps its writable data and its read-only resources.
#include <string>

namespace velmo::paths {

inline constexpr const char* APP_NAME = "VelmoIdenta";

std::string executable_dir();
std::string resource_dir();
std::string bundled_onnx_path();
std::string app_icon_path();
std::string app_logo_mark_path();

// Settings folder (holds config.json and velmo.log).
std::string config_dir();
// Data folder: database, training archive, empty-tray reference.
std::string app_dir();
std::string db_path();
std::string training_dir();
std::string config_path();
std::string reference_path();

// Internals exposed for tests.
std::string _user_data_dir();
std::string _legacy_app_dir();
bool _is_writable(const std::string& folder);
void _seed_from_readonly_install(const std::string& from, const std::string& to);
void _migrate_legacy_data();
// Forgets the cached base folder (tests change the executable folder rule).
void _reset_base_dir_for_testing(const std::string& exe_dir_override = "");

}  // namespace velmo::paths
