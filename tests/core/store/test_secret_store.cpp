#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/store/secret_store.h"
#include "core/util/settings.h"
#include "core/util/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ss = velmo::secret_store;
using velmo::test::EnvGuard;
using velmo::test::TempDir;

namespace {

// Two fixed deployments (base64 of 32 bytes each); only tests use them.
const std::string SECRET_A = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string SECRET_B = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";
const std::string SALT = "velmo-test-salt-0123456789";

// Every test starts with its own data folder and a fresh key cache.
class SecretStore : public ::testing::Test {
 protected:
  TempDir dir_{"velmo-secret"};
  EnvGuard data_{"VELMOIDENTA_DATA_DIR", dir_.str()};
  std::optional<EnvGuard> secret_, salt_;

  void SetUp() override { use_env(SECRET_A, SALT); }
  void TearDown() override { ss::_reset_key_cache_for_testing(); }

  void use_env(const std::optional<std::string>& secret, const std::optional<std::string>& salt) {
    secret_.reset();
    salt_.reset();
    secret_.emplace(ss::ENV_SECRET, secret);
    salt_.emplace(ss::ENV_SALT, salt);
    ss::_reset_key_cache_for_testing();
  }
};

std::string python_fernet(const std::string& key_b64, const std::string& mode, const std::string& input) {
  const char* script =
      "import sys\n"
      "from cryptography.fernet import Fernet\n"
      "f = Fernet(sys.argv[1].encode())\n"
      "data = sys.stdin.buffer.read()\n"
      "out = f.encrypt(data) if sys.argv[2] == 'encrypt' else f.decrypt(data)\n"
      "sys.stdout.buffer.write(out)\n";
  // Debian's interpreter, which the set-up gives python3-cryptography.
  auto r = velmo::test::run_process("/usr/bin/python3", {"-c", script, key_b64, mode}, {}, input);
  EXPECT_EQ(r.exit_code, 0) << "python3 with the cryptography package is needed: " << r.err;
  return r.out;
}

}  // namespace

TEST_F(SecretStore, RoundTripsAnyTextWithAFreshTokenEachTime) {
  const std::string cases[] = {"p@ss word, with; punctuation!", "Grüße aus Köln – ß", std::string(200, 'x'),
                               "部品🔧"};
  for (const auto& plain : cases) {
    std::string a = ss::encrypt(plain), b = ss::encrypt(plain);
    EXPECT_EQ(a.rfind("ak1:", 0), 0u) << plain;
    EXPECT_NE(a, b) << "new IV and timestamp each call";
    EXPECT_EQ(a.find(plain), std::string::npos);
    EXPECT_TRUE(ss::is_encrypted(a));
    EXPECT_EQ(ss::decrypt(a), plain);
    EXPECT_EQ(ss::decrypt(b), plain);
  }
  EXPECT_EQ(ss::encrypt(""), "");
  EXPECT_EQ(ss::decrypt(""), "");
  EXPECT_FALSE(ss::is_encrypted(""));
  EXPECT_THROW(ss::encrypt(std::string("bad \xff utf8")), std::invalid_argument);
}

TEST_F(SecretStore, UnreadableValuesBecomeEmptyAndLegacyPlainValuesPassThrough) {
  std::string good = ss::encrypt("hunter2");
  std::string flipped = good;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  std::string truncated = good.substr(0, good.size() - 8);
  const std::string unreadable[] = {"ak1:", "ak1:not a token", flipped, truncated, "b64:@@@@", "b64:/w==",
                                    "ak1:" + ss::base64_encode("\x81" + std::string(80, 'a'), true)};
  for (const auto& s : unreadable) EXPECT_EQ(ss::decrypt(s), "") << s;

  EXPECT_EQ(ss::decrypt("b64:" + ss::base64_encode("Grüße")), "Grüße");
  EXPECT_TRUE(ss::is_encrypted("b64:abc"));
  EXPECT_EQ(ss::decrypt("old plain secret"), "old plain secret");
  EXPECT_FALSE(ss::is_encrypted("old plain secret"));

  // A token stored under another deployment's secret reads back as empty.
  use_env(SECRET_B, SALT);
  EXPECT_EQ(ss::decrypt(good), "");
  use_env(SECRET_A, SALT);
  EXPECT_EQ(ss::decrypt(good), "hunter2");
}

TEST_F(SecretStore, ReadsThePublishedFernetVector) {
  auto key = ss::base64_decode("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=", true);
  ASSERT_TRUE(key && key->size() == 32);
  ss::Key k;
  std::copy(key->begin(), key->end(), k.begin());
  auto plain = ss::fernet_decrypt(
      k, "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello");
}

TEST_F(SecretStore, TokensInteroperateWithPythonCryptography) {
  ss::Key key = ss::derived_key();
  std::string key_b64 = ss::base64_encode(std::string(key.begin(), key.end()), true);
  ASSERT_EQ(key_b64.size(), 44u);
  // The derived key is PBKDF2-HMAC-SHA256 of the secret's bytes with the salt.
  EXPECT_EQ(key, ss::derive_key(*ss::base64_decode(SECRET_A), SALT));

  const std::string plain = "Grüße, 部品 & \"quotes\"";
  std::string ours = ss::encrypt(plain);
  EXPECT_EQ(python_fernet(key_b64, "decrypt", ours.substr(4)), plain);

  std::string theirs = python_fernet(key_b64, "encrypt", plain);
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ss::decrypt("ak1:" + theirs), plain);
}

TEST_F(SecretStore, WithoutEnvironmentAKeyFileIsCreatedOnceWithOwnerOnlyRights) {
  use_env(std::nullopt, std::nullopt);
  std::string path = ss::key_file_path();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir_.path());
  EXPECT_FALSE(std::filesystem::exists(path));

  std::string stored = ss::encrypt("s3cret");
  ASSERT_TRUE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto j = nlohmann::json::parse(velmo::test::read_file(path));
  EXPECT_EQ(ss::base64_decode(j["secret"].get<std::string>())->size(), 32u);
  EXPECT_EQ(j["salt"].get<std::string>().size(), 26u);
  std::string key_text = velmo::test::read_file(path);

  // A later run reads the same key back rather than making a new one.
  ss::_reset_key_cache_for_testing();
  EXPECT_EQ(ss::decrypt(stored), "s3cret");
  EXPECT_EQ(velmo::test::read_file(path), key_text);

  // A damaged key file is never replaced (that would lose every credential).
  velmo::test::write_file(path, "{not json");
  ss::_reset_key_cache_for_testing();
  EXPECT_EQ(ss::decrypt(stored), "");
  EXPECT_THROW(ss::encrypt("x"), std::runtime_error);
  EXPECT_EQ(velmo::test::read_file(path), "{not json");
}

TEST_F(SecretStore, IncompleteOrMalformedEnvironmentIsRefused) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {SECRET_A, std::nullopt}, {std::nullopt, SALT}, {"c2hvcnQ=", SALT}, {"not base64!", SALT}};
  for (const auto& [secret, salt] : cases) {
    use_env(secret, salt);
    EXPECT_THROW(ss::encrypt("x"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(ss::key_file_path()));
  }
}

TEST_F(SecretStore, SourceConfigKeepsOnlyTheStoredForm) {
  velmo::SourceConfig c;
  c.set_password("db pass");
  c.set_api_key("api-key-123");
  EXPECT_TRUE(ss::is_encrypted(c.sql_password));
  EXPECT_TRUE(ss::is_encrypted(c.tl_api_key));
  EXPECT_EQ(c.get_password(), "db pass");
  EXPECT_EQ(c.get_api_key(), "api-key-123");
  c.set_password("");
  EXPECT_EQ(c.sql_password, "");
  c.tl_api_key = "legacy-plain";
  EXPECT_EQ(c.get_api_key(), "legacy-plain");
}

TEST_F(SecretStore, CredentialApiParametersAreStoredEncrypted) {
  struct Case {
    const char* key;
    bool credential;
  };
  const Case cases[] = {{"Authorization", true}, {"proxy-authorization", true}, {"access_token", true},
                        {"X-Api-Key", true},     {"client_SECRET", true},       {"Password", true},
                        {"Cookie", true},        {"pass", true},                {"pwd", true},
                        {"X-Request-Id", false}, {"session_id", true},          {"X-Auth-User", true},
                        {"sig", true},           {"aws_credential", true},      {"page", false},
                        {"X-Client", false},     {"filter", false}};
  for (const auto& c : cases) EXPECT_EQ(ss::is_credential_key(c.key), c.credential) << c.key;

  velmo::SourceConfig cfg;
  cfg.set_params({{"HEAD", "Authorization", "Bearer t-1"}, {"GET", "page", "2"}, {"POST", "password", "pw"}});
  EXPECT_TRUE(ss::is_encrypted(cfg.params[0].value));
  EXPECT_EQ(cfg.params[1].value, "2");
  EXPECT_TRUE(ss::is_encrypted(cfg.params[2].value));
  std::string stored = cfg.params[0].value;
  cfg.set_params(cfg.params);  // stored forms are not encrypted twice
  EXPECT_EQ(cfg.params[0].value, stored);
  EXPECT_EQ(cfg.get_params(), (std::vector<velmo::ApiParam>{{"HEAD", "Authorization", "Bearer t-1"},
                                                           {"GET", "page", "2"},
                                                           {"POST", "password", "pw"}}));
  // A plain value written by an older version still reaches the request.
  cfg.params = {{"GET", "token", "legacy"}};
  EXPECT_EQ(cfg.get_params()[0].value, "legacy");
}

// Any parameter the owner marks is stored like a credential, whatever its
// name; a mark added later encrypts a value stored before it.
TEST_F(SecretStore, ParametersMarkedSecretAreStoredEncrypted) {
  velmo::SourceConfig cfg;
  cfg.set_params({{"HEAD", "X-Shop-Ident", "id-1"}, {"GET", "page", "2"}});
  EXPECT_EQ(cfg.params[0].value, "id-1");
  cfg.secret_params = {" x-shop-ident "};
  EXPECT_TRUE(cfg.is_secret_param("X-Shop-Ident"));
  cfg.encrypt_credentials();
  EXPECT_TRUE(ss::is_encrypted(cfg.params[0].value));
  EXPECT_EQ(cfg.params[1].value, "2");
  // Unmarked again, the stored value still reaches the request in plain.
  cfg.secret_params.clear();
  EXPECT_EQ(cfg.get_params()[0].value, "id-1");
}

// A password written in an address is kept in its stored form inside the
// address; the request gets the address as typed.
TEST_F(SecretStore, AddressPasswordsAreStoredEncrypted) {
  const std::string typed[] = {"https://shop:pa/ss?#x@api.example.com:8443/items?page=1",
                               "https://shop:p%40ss@api.example.com/items", "https://api.example.com/u@x/items",
                               "https://shop@api.example.com/items", "https://api.example.com:8443/items"};
  for (const std::string& url : typed) {
    SCOPED_TRACE(url);
    velmo::SourceConfig cfg;
    cfg.url = cfg.tl_url = url;
    cfg.encrypt_credentials();
    EXPECT_EQ(cfg.get_url(), url);
    EXPECT_EQ(cfg.get_tl_url(), url);
    const velmo::UrlUserInfo info = velmo::split_user_info(cfg.url);
    if (url.find(":pa") != std::string::npos || url.find(":p%") != std::string::npos) {
      EXPECT_EQ(info.user, "shop");
      EXPECT_TRUE(ss::is_encrypted(info.password)) << cfg.url;
      EXPECT_EQ(cfg.url.find("pa/ss"), std::string::npos);
      EXPECT_EQ(cfg.url.find("p%40ss"), std::string::npos);
      const std::string stored = cfg.url;
      cfg.encrypt_credentials();  // stored forms are not encrypted twice
      EXPECT_EQ(cfg.url, stored);
    } else {
      EXPECT_EQ(cfg.url, url);
    }
  }
}
