#include "core/util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velmo {

std::string safe_name(const std::string& text, const std::string& fallback) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    bool keep = false;
    if (c >= 0) {
      int8_t t = u_charType(c);
      keep = u_isalpha(c) || t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER ||
             c == '-' || c == '_' || c == '.';
    }
    if (keep) out.append(text, start, i - start);
    else out.push_back('-');
  }
  size_t b = out.find_first_not_of("-. ");
  if (b == std::string::npos) return fallback;
  size_t e = out.find_last_not_of("-. ");
  return out.substr(b, e - b + 1);
}

std::string to_lower_unicode(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string case_fold(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

std::string trim(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

}  // namespace velmo
