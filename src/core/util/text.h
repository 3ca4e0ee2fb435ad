#pragma once
#include <string>

namespace velmo {

// Keeps letters and digits of any script and "-", "_", "."; everything else
// becomes "-"; surrounding "-", "." and spaces are stripped; an empty result
// gives the fallback. Used wherever a user-chosen name becomes part of a path.
std::string safe_name(const std::string& text, const std::string& fallback = "item");

// Unicode-aware helpers on UTF-8 text.
std::string to_lower_unicode(const std::string& text);
std::string case_fold(const std::string& text);
std::string trim(const std::string& text);

}  // namespace velmo
