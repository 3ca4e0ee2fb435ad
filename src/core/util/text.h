#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Keeps letters and digits of any script and "-", "_", "."; everything else
// becomes "-"; surrounding "-", "." and spaces are stripped; an empty result
// gives the fallback. Used wherever a user-chosen name becomes part of a path.
std::string safe_name(const std::string& text, const std::string& fallback = "item");

// Unicode-aware helpers on UTF-8 text.
std::string to_lower_unicode(const std::string& text);
std::string case_fold(const std::string& text);
std::string trim(const std::string& text);

// The text as valid UTF-8: each byte that is not part of a well-formed
// sequence (overlong forms and surrogates included) becomes U+FFFD. For
// messages that quote outside text: file names, server answers, cell texts.
std::string valid_utf8(std::string_view text);

// A web address split into the address without its user information and the
// user name and password that were written in it ("https://user:pw@host/").
// The user information is told apart before anything else reads the address:
// a password typed with "/", "?" or "#" in it ("user:pa/ss@host") still ends
// at the "@" after it, since the text between "://" and the first "/", "?" or
// "#" cannot be a host and a port when what follows its colon is not a number.
struct UrlUserInfo {
  std::string url;  // without user information
  std::string user;
  std::string password;
  bool has_user_info = false;
  bool has_password = false;
};
UrlUserInfo split_user_info(std::string_view url);
// The address for messages and the log: no user information, query or fragment.
std::string url_for_message(std::string_view url);

// Bytes as lower-case hexadecimal, and back (either case); absent for text
// that is not an even number of hexadecimal digits.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace velmo
