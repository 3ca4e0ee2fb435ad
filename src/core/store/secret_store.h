#pragma once
// Credentials kept in config.json (SQL password, API key) in an encrypted,
// portable form: "ak1:" + a Fernet token under a key derived from the
// deployment secret. The same settings file decrypts wherever the program
// runs with the same secret and salt.
//
// Key material, never stored in config.json nor in the code:
//   - VELMOIDENTA_APP_SECRET (base64 of 32 bytes) and VELMOIDENTA_APP_SALT
//     (text) from the environment when set;
//   - otherwise the key file "secret.key" in the settings folder, created on
//     first need with a random secret and salt, readable by the owner only.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmo::secret_store {

inline constexpr const char* PREFIX_FERNET = "ak1:";
inline constexpr const char* PREFIX_B64 = "b64:";
inline constexpr const char* ENV_SECRET = "VELMOIDENTA_APP_SECRET";
inline constexpr const char* ENV_SALT = "VELMOIDENTA_APP_SALT";
inline constexpr const char* KEY_FILE_NAME = "secret.key";
inline constexpr int KDF_ITERATIONS = 200000;

using Key = std::array<std::uint8_t, 32>;

// Stored form of a plain value: "" for "", else "ak1:" + token. Throws
// std::invalid_argument for text that is not UTF-8, std::runtime_error when
// the key material cannot be obtained (the message never holds a secret).
std::string encrypt(const std::string& plain);
// Plain value of a stored form. Never fails: anything unreadable (corrupt
// token, other key, no key material, not UTF-8) gives "". Values without a
// known prefix were stored in the clear by older versions and pass through.
std::string decrypt(const std::string& stored);
// Non-empty and starting with "ak1:" or "b64:".
bool is_encrypted(const std::string& stored);
// Whether an API parameter of this name carries a credential by its name
// alone: one holding "auth", "token", "key", "secret", "pass", "pwd",
// "cookie", "session", "sig" or "credential" (any case, any method). Such
// values are stored encrypted; the owner marks others (secret_params).
bool is_credential_key(const std::string& key);

// --- Building blocks, public for tests and tools ---------------------------

// PBKDF2-HMAC-SHA256(secret, salt, 200000 iterations) -> 32 bytes.
Key derive_key(const std::string& secret, const std::string& salt);
// A Fernet token of data (version 0x80, timestamp, random IV, AES-128-CBC,
// HMAC-SHA256; URL-safe base64 with padding). `now` overrides the clock.
std::string fernet_encrypt(const Key& key, const std::string& data,
                           std::optional<std::int64_t> now = std::nullopt);
// Verified contents of a token, no age limit; nullopt for any fault.
std::optional<std::string> fernet_decrypt(const Key& key, const std::string& token);

// Base64 codecs (standard and URL-safe alphabets, with padding on output;
// decoding accepts missing padding and rejects any other character).
std::string base64_encode(const std::string& bytes, bool url_safe = false);
std::optional<std::string> base64_decode(const std::string& text, bool url_safe = false);
// Strict UTF-8 check (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(const std::string& text);

// Where the key file lives (settings folder) when the environment gives none.
std::string key_file_path();
// The process's derived key, computed once and cached. Throws
// std::runtime_error when no key material can be obtained.
Key derived_key();
// Forgets the cached key (tests switch the environment between cases).
void _reset_key_cache_for_testing();

}  // namespace velmo::secret_store
