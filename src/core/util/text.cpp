/*
 * Cleans and converts UTF-8 text, splits web addresses and codes bytes as hexadecimal. The
 * functions keep no state between calls, so they can run in any order. Case changes pass through
 * ICU's UTF-16 strings, while safe_name and valid_utf8 walk the bytes themselves and copy accepted
 * sequences unchanged. url_for_message relies on split_user_info to remove the credentials before
 * it cuts the rest.
 */
#include "core/util/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace velmo {

// Works on whole characters, so a rejected multi-byte one leaves a single "-". For example "../a
// b" becomes "..-a-b" and, once its ends are stripped, "a-b". The fallback is returned as given,
// without this filtering.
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
    // U8_NEXT gives a negative value for malformed bytes; they are replaced like a rejected
    // character.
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

// The root locale keeps the result independent of the machine's language, such as Turkish with its
// dotless i.
std::string to_lower_unicode(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Full folding can change the length: "ß" becomes "ss".
std::string case_fold(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

// Strips ASCII white space only; a no-break space stays.
std::string trim(const std::string& text) {
  const char* ws = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // The narrower bounds shut out overlong forms (after E0 and F0), surrogates (after ED) and
  // values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  // The length test must come first: it keeps b(i + 1) inside the text.
  if (s.size() - i < len || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

// True for empty text too, so the empty port in "host:/" counts as a port.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = utf8_sequence_at(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing one byte only keeps a valid character that follows a broken sequence.
      ++i;
    }
  }
  return out;
}

UrlUserInfo split_user_info(std::string_view url) {
  UrlUserInfo out;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    out.url = url;
    return out;
  }
  const std::size_t start = scheme + 3;
  const std::string_view rest = url.substr(start);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  // The last "@" counts: "u:p@ss@host" gives the password "p@ss".
  std::size_t at = rest.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos) {
    const std::size_t colon = rest.substr(0, authority_end).find(':');
    // In "user:pa/ss@host" the text after the colon is "pa", no port, so the search goes on past
    // the "/". "host:8080/a@b" is left whole.
    if (colon != std::string_view::npos && !all_digits(rest.substr(colon + 1, authority_end - colon - 1)))
      at = rest.find('@', authority_end);
  }
  if (at == std::string_view::npos) {
    out.url = url;
    return out;
  }
  const std::string_view info = rest.substr(0, at);
  out.has_user_info = true;
  const std::size_t colon = info.find(':');
  out.user = info.substr(0, colon);
  if (colon != std::string_view::npos) {
    out.password = info.substr(colon + 1);
    // Tells "user:@host", an empty password, from "user@host", none.
    out.has_password = true;
  }
  out.url = std::string(url.substr(0, start)) + std::string(rest.substr(at + 1));
  return out;
}

std::string url_for_message(std::string_view url) {
  std::string bare = split_user_info(url).url;
  const std::size_t scheme = bare.find("://");
  const std::size_t cut = bare.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
  if (cut != std::string::npos) bare.resize(cut);
  return bare;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // Plain char may be signed; a negative value would index outside the digits.
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Empty text gives an empty string, not an absent result.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace velmo
