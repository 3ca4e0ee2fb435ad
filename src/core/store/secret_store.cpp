/*
 * Turns credentials into a storable text form and back, and gives SourceConfig its accessors for
 * passwords, API keys, parameters and addresses. Key material comes from the environment or from a
 * key file made on first need; derived_key stretches it with PBKDF2 once and caches the result
 * under a mutex. encrypt wraps a Fernet token in a prefix, and decrypt picks its route by that
 * prefix. The two differ on failure: encrypt throws, so a credential is not silently lost when
 * saving, while decrypt gives an empty string. SourceConfig's fields hold the stored form, and
 * plain text appears in what its getters return.
 */
#include "core/store/secret_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/util/fileio.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/settings.h"
#include "core/util/text.h"

namespace fs = std::filesystem;

namespace velmo::secret_store {

namespace {

constexpr std::uint8_t FERNET_VERSION = 0x80;
// 25 bytes in all, with the IV at offset 9; fernet_decrypt relies on both positions.
constexpr size_t HEADER_LEN = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t TAG_LEN = 32;
constexpr size_t SECRET_LEN = 32;
// Counts random bytes first and characters afterwards: 26 bytes encode to 36 characters, of which
// the first 26 are kept as the salt.
constexpr size_t SALT_LEN = 26;

// The position of a character is its 6-bit value. The two alphabets differ just at 62 and 63.
const char* STD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Guards g_key, and is held while the key is loaded and derived.
std::mutex g_key_mu;
std::optional<Key> g_key;

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the system's secure random source failed");
  return out;
}

std::string env_value(const char* name) {
  // Unset and empty variables look the same to the caller.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The salt is used as the text it is, without decoding, unlike the secret.
struct KeyMaterial {
  std::string secret;  // raw bytes
  std::string salt;
};

KeyMaterial parse_key_material(const std::string& secret_b64, const std::string& salt,
                               const std::string& where) {
  // Decoded with the standard alphabet, so a secret written with '-' or '_' is refused, as is one
  // with a trailing newline. 32 bytes take 44 characters with padding or 43 without.
  auto secret = base64_decode(secret_b64);
  if (!secret || secret->size() != SECRET_LEN)
    throw std::runtime_error("the application secret in " + where + " is not base64 of 32 bytes");
  if (salt.empty()) throw std::runtime_error("the derivation salt in " + where + " is empty");
  return {*secret, salt};
}

std::optional<KeyMaterial> read_key_file(const fs::path& p) {
  std::error_code ec;
  // An absent file gives nullopt, which leads the caller to create a key. A file that cannot be
  // opened or parsed throws instead, because values encrypted under its key could not be read with
  // a new one.
  if (!fs::exists(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("the key file " + fileio::utf8_of(p) + " cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions switched off, bad JSON comes back as a discarded value and is reported below
  // together with missing or mistyped fields.
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("secret") || !j["secret"].is_string() ||
      !j.contains("salt") || !j["salt"].is_string())
    throw std::runtime_error("the key file " + fileio::utf8_of(p) + " is damaged");
  return parse_key_material(j["secret"].get<std::string>(), j["salt"].get<std::string>(),
                            "the key file " + fileio::utf8_of(p));
}

// Writes the new key file under a temporary name with owner-only rights and
// links it into place without replacing a file another process made first;
// the winner's key is the one everybody uses.
void create_key_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  // Six random bytes give eight characters without padding. The URL alphabet matters here, since
  // '/' would split the file name.
  tmp += ".tmp-" + base64_encode(random_bytes(6), true);
#ifdef _WIN32
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows in the stream state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write the key file " + fileio::utf8_of(p));
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists. That failure is
  // accepted if the file is there, because the caller then reads the other process's key.
  if (!MoveFileExW(tmp.wstring().c_str(), p.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    if (!fs::exists(p, ec)) throw std::runtime_error("cannot create the key file " + fileio::utf8_of(p));
  }
#else
  // O_EXCL refuses a name that already exists, so this process writes to a file it made itself.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the key file " + fileio::utf8_of(p) + ": " + std::strerror(errno));
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The contents reach the disk before the final name exists, so a crash does not leave a
  // half-written key under that name.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released after a failed write
  // too.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write the key file " + fileio::utf8_of(p));
  }
  // link fails with EEXIST when another process was first, and that counts as success here. Any
  // other error, such as a file system without hard links, falls back to rename. After a
  // successful link the temporary name is a second name of the same file, and the unlink below
  // removes just that one.
  if (::link(tmp.c_str(), p.c_str()) != 0) {
    // Kept aside because rename may overwrite errno before the message is built.
    int err = errno;
    if (err != EEXIST && ::rename(tmp.c_str(), p.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot create the key file " + fileio::utf8_of(p) + ": " + std::strerror(err));
    }
  }
  ::unlink(tmp.c_str());
#endif
}

KeyMaterial load_or_create_key_material() {
  std::string env_secret = env_value(ENV_SECRET), env_salt = env_value(ENV_SALT);
  // One variable without the other is an error rather than a reason to use the key file: values
  // would otherwise be encrypted under an unexpected key.
  if (!env_secret.empty() || !env_salt.empty()) {
    if (env_secret.empty() || env_salt.empty())
      throw std::runtime_error(std::string(ENV_SECRET) + " and " + ENV_SALT + " must be set together");
    return parse_key_material(env_secret, env_salt, std::string("the environment (") + ENV_SECRET + ")");
  }
  const fs::path p = fileio::path_of(key_file_path());
  if (auto km = read_key_file(p)) return *km;
  // First need: a random secret and salt. The salt uses the URL-safe base64
  // alphabet so that it stays plain ASCII text.
  std::string salt = base64_encode(random_bytes(SALT_LEN), true).substr(0, SALT_LEN);
  nlohmann::ordered_json j;
  // Written in the standard alphabet because parse_key_material decodes it that way.
  j["secret"] = base64_encode(random_bytes(SECRET_LEN));
  j["salt"] = salt;
  create_key_file(p, j.dump(2) + "\n");
  debuglog::debug("created the credential key file " + fileio::utf8_of(p));
  // Read back instead of using the values made above: if another process won the race, the file
  // holds its key, and both must derive the same one.
  auto km = read_key_file(p);
  if (!km) throw std::runtime_error("the key file " + fileio::utf8_of(p) + " vanished after creation");
  return *km;
}

// Returns the 32 raw tag bytes. Encryption and verification share it, so both compute the tag
// alike.
std::string hmac_sha256(const unsigned char* key, size_t key_len, const unsigned char* data, size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, len, out, &out_len) || out_len != TAG_LEN)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), out_len);
}

// Frees the cipher context on each way out, exceptions included. p is null if the allocation
// failed, so users test it first.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string base64_encode(const std::string& bytes, bool url_safe) {
  const char* a = url_safe ? URL_ALPHABET : STD_ALPHABET;
  std::string out;
  // Rounds up to whole groups of three: 32 bytes need 34 / 3 = 11 groups, or 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, read as four 6-bit positions: "Man" is 0x4D616E and
    // gives "TWFu".
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One or two bytes left over are filled up with zero bits and padded to four characters. "A"
  // (0x41) gives the positions 16 and 16, so "QQ==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b[i] << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(const std::string& text, bool url_safe) {
  const char* a = url_safe ? URL_ALPHABET : STD_ALPHABET;
  int table[256];
  // -1 marks characters outside the alphabet, so the lookup below also validates.
  std::fill(std::begin(table), std::end(table), -1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(a[k])] = k;
  size_t n = text.size();
  size_t pad = 0;
  while (pad < n && pad < 2 && text[n - 1 - pad] == '=') ++pad;
  size_t body = n - pad;
  // Padding may be left out, but where it is present the whole length must be a multiple of four.
  // A third '=' is not counted as padding and fails later as an unknown character.
  if (pad && n % 4 != 0) return std::nullopt;
  // A single character left over holds 6 bits, too few for a byte.
  if (body % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Bits already written out drift up and fall off the unsigned accumulator, which does no harm
    // because at most 12 low bits are pending. For "QQ" it reaches 16 * 64 + 16 = 1040 with 12
    // bits; 1040 >> 4 is 65, "A", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool is_valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could begin only overlong forms, bytes above 0xF4 lie past the Unicode range,
    // and 0x80 to 0xBF cannot begin a character.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    // A character cut off at the end of the text is invalid; checking first keeps the loop inside
    // the buffer.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Catches what the lead byte alone does not show: E0 80 80 decodes to 0, which needs one byte,
    // and F4 90 80 80 to 0x110000, past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // Surrogates are no characters of their own: ED A0 80 would decode to 0xD800.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

Key derive_key(const std::string& secret, const std::string& salt) {
  Key k{};
  // The same secret, salt and iteration count must give the same key on every machine. Changing
  // any of them, or the hash, makes existing tokens unreadable.
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        KDF_ITERATIONS, EVP_sha256(), static_cast<int>(k.size()), k.data()) != 1)
    throw std::runtime_error("key derivation failed");
  return k;
}

std::string fernet_encrypt(const Key& key, const std::string& data, std::optional<std::int64_t> now) {
  std::int64_t ts = now ? *now
                        : std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // A fresh IV for each token, so encrypting the same text twice gives two different stored
  // values.
  std::string iv = random_bytes(16);
  std::string msg;
  msg.reserve(HEADER_LEN + data.size() + 16 + TAG_LEN);
  msg += static_cast<char>(FERNET_VERSION);
  // The timestamp goes out as eight bytes, highest first: 258 ends in 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) msg += static_cast<char>((static_cast<std::uint64_t>(ts) >> shift) & 0xFF);
  msg += iv;

  CipherCtx ctx;
  if (!ctx.p) throw std::runtime_error("cipher context allocation failed");
  // CBC padding adds 1 to 16 bytes, so one extra block is enough room: 20 bytes of data become 32.
  std::string ct(data.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  // The second half of the key encrypts and the first half signs, as the Fernet format lays down;
  // fernet_decrypt must split it the same way.
  if (EVP_EncryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, key.data() + 16,
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(ct.data()), &len1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(ct.data()) + len1, &len2) != 1)
    throw std::runtime_error("AES encryption failed");
  ct.resize(static_cast<size_t>(len1 + len2));
  msg += ct;
  // The tag covers version, timestamp, IV and ciphertext, so it is computed once all of them are
  // in msg.
  msg += hmac_sha256(key.data(), 16, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  return base64_encode(msg, true);
}

std::optional<std::string> fernet_decrypt(const Key& key, const std::string& token) {
  auto raw = base64_decode(token, true);
  // Even empty data has one padding block, so the shortest token is 25 + 16 + 32 = 73 bytes. This
  // check also keeps the subtraction in the next line from wrapping around.
  if (!raw || raw->size() < HEADER_LEN + 16 + TAG_LEN) return std::nullopt;
  if ((raw->size() - HEADER_LEN - TAG_LEN) % 16 != 0) return std::nullopt;
  if (static_cast<std::uint8_t>((*raw)[0]) != FERNET_VERSION) return std::nullopt;
  size_t body = raw->size() - TAG_LEN;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::string tag;
  try {
    tag = hmac_sha256(key.data(), 16, bytes, body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The tag is compared before anything is decrypted, so a wrong key or a changed byte ends here.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (CRYPTO_memcmp(tag.data(), bytes + body, TAG_LEN) != 0) return std::nullopt;

  CipherCtx ctx;
  if (!ctx.p) return std::nullopt;
  size_t ct_len = body - HEADER_LEN;
  // OpenSSL's decryption may need one block more than the input; the resize at the end cuts the
  // text to its length without padding.
  std::string pt(ct_len + 16, '\0');
  int len1 = 0, len2 = 0;
  if (EVP_DecryptInit_ex(ctx.p, EVP_aes_128_cbc(), nullptr, key.data() + 16, bytes + 9) != 1 ||
      EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(pt.data()), &len1, bytes + HEADER_LEN,
                        static_cast<int>(ct_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(pt.data()) + len1, &len2) != 1)
    return std::nullopt;
  pt.resize(static_cast<size_t>(len1 + len2));
  return pt;
}

std::string key_file_path() { return fileio::utf8_of(fileio::path_of(paths::config_dir()) / KEY_FILE_NAME); }

Key derived_key() {
  // Held through file access and derivation, so threads that arrive together wait for one result
  // instead of each deriving their own. If loading throws, g_key stays empty and the next call
  // tries again.
  std::lock_guard lock(g_key_mu);
  if (!g_key) {
    KeyMaterial km = load_or_create_key_material();
    g_key = derive_key(km.secret, km.salt);
  }
  return *g_key;
}

void _reset_key_cache_for_testing() {
  std::lock_guard lock(g_key_mu);
  g_key.reset();
}

bool is_encrypted(const std::string& stored) {
  // rfind with position 0 tests the start of the text and nothing further on. The token behind the
  // prefix is not checked.
  return stored.rfind(PREFIX_FERNET, 0) == 0 || stored.rfind(PREFIX_B64, 0) == 0;
}

bool is_credential_key(const std::string& key) {
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Words match anywhere in the name, so "X-Api-Key" counts, and so does "design", which contains
  // "sig".
  for (const char* word : {"auth", "token", "key", "secret", "pass", "pwd", "cookie", "session", "sig", "credential"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string encrypt(const std::string& plain) {
  return log_errors("secret_store.encrypt", [&]() -> std::string {
    // An empty value needs no key, so clearing a credential does not create a key file.
    if (plain.empty()) return "";
    // decrypt gives "" for text that is not UTF-8, so such a value is refused now instead of being
    // lost on reading.
    if (!is_valid_utf8(plain)) throw std::invalid_argument("the value is not valid UTF-8 text");
    return std::string(PREFIX_FERNET) + fernet_encrypt(derived_key(), plain);
  });
}

std::string decrypt(const std::string& stored) {
  if (stored.empty()) return "";
  if (stored.rfind(PREFIX_FERNET, 0) == 0) {
    Key key;
    // A missing or damaged key is logged and reads as an empty credential, so loading settings
    // goes on.
    try {
      key = derived_key();
    } catch (const std::exception& e) {
      debuglog::error(std::string("stored credential cannot be decrypted: ") + e.what());
      return "";
    }
    auto plain = fernet_decrypt(key, stored.substr(std::strlen(PREFIX_FERNET)));
    if (!plain || !is_valid_utf8(*plain)) return "";
    return *plain;
  }
  if (stored.rfind(PREFIX_B64, 0) == 0) {
    // This older form is plain base64 in the standard alphabet and needs no key.
    auto plain = base64_decode(stored.substr(std::strlen(PREFIX_B64)));
    if (!plain || !is_valid_utf8(*plain)) return "";
    return *plain;
  }
  return stored;
}

}  // namespace velmo::secret_store

namespace velmo {

std::string SourceConfig::get_password() const { return secret_store::decrypt(sql_password); }
// encrypt runs before the assignment, so if it throws the previous stored password stays.
void SourceConfig::set_password(const std::string& plain) { sql_password = secret_store::encrypt(plain); }
std::string SourceConfig::get_api_key() const { return secret_store::decrypt(tl_api_key); }
void SourceConfig::set_api_key(const std::string& plain) { tl_api_key = secret_store::encrypt(plain); }

namespace {

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The address with its password replaced by what `change` makes of it.
std::string with_password(const std::string& url, const std::function<std::string(const std::string&)>& change) {
  const UrlUserInfo info = split_user_info(url);
  if (!info.has_password || info.password.empty()) return url;
  // info.url is taken as the address without its user part, which is put back right after "://".
  // For an https address find gives 5, so at is 8, where the host begins.
  const std::size_t at = info.url.find("://") + 3;
  return info.url.substr(0, at) + info.user + ":" + change(info.password) + "@" + info.url.substr(at);
}

std::string encrypted_password(const std::string& url) {
  return with_password(url, [](const std::string& pw) {
    // A password already in stored form is kept, since encrypting it again would make one
    // decryption return a token instead of the password.
    return secret_store::is_encrypted(pw) ? pw : secret_store::encrypt(pw);
  });
}

std::string decrypted_password(const std::string& url) {
  return with_password(url, [](const std::string& pw) { return secret_store::decrypt(pw); });
}

}  // namespace

bool SourceConfig::is_secret_param(const std::string& key) const {
  if (secret_store::is_credential_key(key)) return true;
  // Names the owner marked must match as a whole, apart from case and outer blanks, unlike the
  // built-in words, which match inside a name.
  const std::string k = lower_ascii(trim(key));
  return std::any_of(secret_params.begin(), secret_params.end(),
                     [&](const std::string& name) { return lower_ascii(trim(name)) == k; });
}

std::vector<ApiParam> SourceConfig::get_params() const {
  // Decrypts a copy; params itself keeps the stored form.
  std::vector<ApiParam> out = params;
  // Every stored form is decrypted, also of a row no longer marked.
  for (auto& p : out)
    if (secret_store::is_encrypted(p.value)) p.value = secret_store::decrypt(p.value);
  return out;
}

void SourceConfig::set_params(const std::vector<ApiParam>& rows) {
  // Works on a copy, so params stays as it was if encrypt throws. The copy also makes it sound to
  // pass params itself, as encrypt_credentials does.
  std::vector<ApiParam> stored = rows;
  for (auto& p : stored)
    if (is_secret_param(p.key) && !secret_store::is_encrypted(p.value)) p.value = secret_store::encrypt(p.value);
  params = std::move(stored);
}

std::string SourceConfig::get_url() const { return decrypted_password(url); }
std::string SourceConfig::get_tl_url() const { return decrypted_password(tl_url); }

void SourceConfig::encrypt_credentials() {
  // Each step leaves values that are already encrypted alone, so this may run again on the same
  // settings.
  set_params(params);
  url = encrypted_password(url);
  tl_url = encrypted_password(tl_url);
}

}  // namespace velmo
