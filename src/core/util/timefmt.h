#pragma once
// Local-time text for log records, file names and stamps.
#include <chrono>
#include <ctime>
#include <string>

namespace velmo {

inline std::tm local_tm(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// strftime of the local time at tp.
inline std::string format_local_time(std::chrono::system_clock::time_point tp, const char* fmt) {
  std::tm tm = local_tm(tp);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace velmo
