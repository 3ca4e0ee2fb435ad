#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/sources/http_server.h"
#include "core/store/sources/api_source.h"
#include "core/store/secret_store.h"
#include "core/store/sources/tallio_source.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::HttpRequest;
using velmo::test::HttpResponse;
using velmo::test::HttpServer;

namespace {

std::vector<std::string> names_of(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("n", std::string("?")));
  return out;
}

// Answers by path; every shape the connectors meet in the field.
HttpResponse route(const HttpRequest& r) {
  if (r.path == "/items")
    return {200, R"({"meta": {"page": 1}, "rows": [{"sku": "A1", "name": "Bolt", "price": 1.5, "tags": ["m8", "zinc"]},
                     {"sku": "", "name": "", "price": 2}, {"sku": "A3", "name": "Nut", "price": null, "ok": true}]})"};
  if (r.path == "/empty") return {200, R"({"items": [], "data": [{"sku": "X"}]})"};
  if (r.path == "/notfound") return {404, R"({"error": "no such thing"})"};
  if (r.path == "/html") return {200, "<html>oops</html>", "text/html"};
  if (r.path == "/hang") return {200, "", "application/json", true};
  if (r.path == "/deep") return {200, std::string(10000, '[') + std::string(10000, ']')};
  if (r.path == "/latin1") return {200, "[{\"n\": \"Schl\xfcssel\"}]"};
  if (r.path == "/nul") return {200, R"([{"sku": "A1", "name": "Bolt"}, {"sku": "A2", "name": "Nu\u0000t"}])"};
  if (r.path == "/tl/ok") {
    if (r.headers.count("x-api-key") == 0 || r.headers.at("x-api-key") != "k-123")
      return {200, R"([0, "Invalid key", null])"};
    return {200, R"([1, "", {"brand_count": 2, "items": {"tlkeys": ["name", "sku", "qty", "bin"],
                 "tlvalues": [["Bolt", "B1", 4, "A-01"], ["Nut", "N1"], {"name": "Washer", "sku": "W1"}, 17,
                              ["Pin", "P1", 1, "C-3", "surplus"]]}, "app_cnt": 0}])"};
  }
  if (r.path == "/tl/empty") return {200, R"([1, "", {"items": {"tlkeys": ["name", "sku"], "tlvalues": []}}])"};
  if (r.path == "/tl/plain") return {200, R"([{"name": "Bolt", "sku": "B1", "qty": 3}])"};
  return {500, "{}"};
}

class ApiSourceTest : public ::testing::Test {
 protected:
  HttpServer server{route};
  void TearDown() override { set_request_timeout_for_testing(std::chrono::milliseconds(0)); }
};

}  // namespace

TEST(ApiShapes, ExtractRecords) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"([{"n": "a"}, 3, {"n": "b"}])", {"a", "b"}},
      {R"({"items": [], "data": [{"n": "x"}]})", {}},  // an empty items array ends the search
      {R"({"results": [{"n": "r"}], "data": 5})", {"r"}},
      {R"({"data": {"n": 1}, "records": [{"n": "rec"}]})", {"rec"}},
      {R"({"meta": {"p": 1}, "rows": [{"n": "row"}]})", {"row"}},
      {R"({"meta": {"p": 1}, "nums": [1, {"n": "no"}]})", {}},
      {R"({"a": [], "b": [{"n": "b"}]})", {"b"}},
      {R"("text")", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(names_of(extract_records(Json::parse(text))), want) << text;
}

TEST(ApiShapes, ColumnarBlockSearchAndZip) {
  Json a = Json::parse(R"({"other": {"tlkeys": ["x"], "tlvalues": [[1]]}, "data": [{"deep": {"tlkeys": ["n"], "tlvalues": [["d"]]}}]})");
  const Json* block = find_columnar(a);
  ASSERT_TRUE(block);
  EXPECT_EQ(names_of(columnar_records(*block)), (std::vector<std::string>{"d"}));  // data is searched first
  EXPECT_FALSE(find_columnar(Json::parse(R"({"tlkeys": []})")));
  EXPECT_TRUE(columnar_records(Json::parse(R"({"tlkeys": "n", "tlvalues": []})")).empty());

  auto recs = columnar_records(Json::parse(R"({"tlkeys": ["n", 2, "n"], "tlvalues": [["a", "b", "c"], ["x"]]})"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].dump(), R"({"n":"c","2":"b"})");  // a repeated name: the later position wins
  EXPECT_EQ(recs[1].dump(), R"({"n":null,"2":null})");
}

TEST(ApiShapes, EnvelopeMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([0, "  Invalid key "])", "Invalid key"}, {R"(["1", "note"])", ""}, {R"([1, "note"])", ""},
      {R"([2, "   "])", ""},                       {R"([0, 5])", ""},       {R"([0])", ""},
      {R"({"status": 0})", ""},                    {R"(["0", "Refused"])", "Refused"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(envelope_message(Json::parse(text)), want) << text;
}

TEST(ApiShapes, SplitParamsRoutesByMethod) {
  ApiSource src("http://x", {{"GET", " page ", "2"}, {"HEAD", "X-Client", "desk"}, {"POST", "filter", "bolts"},
                             {"get", "size", "50"}, {"PUT", "X-Odd", "1"}, {"", "X-None", "n"},
                             {"HEAD", "X-Client", "counter"}, {"GET", "  ", "skipped"}});
  auto [h, q, b] = src.split_params();
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(h.begin(), h.end())),
            (std::vector<std::pair<std::string, std::string>>{{"X-Client", "counter"}, {"X-Odd", "1"}, {"X-None", "n"}}));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(q.begin(), q.end())),
            (std::vector<std::pair<std::string, std::string>>{{"page", "2"}, {"size", "50"}}));
  EXPECT_EQ(b.size(), 1u);

  TallioSource tl("http://x", "  k-123  ");
  tl.params = {{"HEAD", "X-Api-Key", "wrong"}, {"GET", "page", "1"}};
  auto [th, tq, tb] = tl.split_params();
  EXPECT_EQ(th["X-Api-Key"], "k-123");  // the configured key always wins, trimmed
  EXPECT_EQ(tq["page"], "1");
}

TEST_F(ApiSourceTest, OneGetRequestWithHeadersQueryAndJsonBody) {
  ApiSource src(server.url("/items?fixed=1"), {{"GET", "page", "2"}, {"HEAD", "X-Client", "desk"},
                                               {"POST", "filter", "bolts & nuts"}, {"GET", "q", "a b/ü"}});
  auto items = src.list_items();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "fixed=1&page=2&q=a%20b%2F%C3%BC");
  EXPECT_EQ(reqs[0].headers.at("x-client"), "desk");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(reqs[0].body), Json::parse(R"({"filter": "bolts & nuts"})"));

  ASSERT_EQ(items.size(), 2u);  // the record with neither name nor SKU is dropped
  EXPECT_EQ(items[0].sku_number, "A1");
  EXPECT_EQ(items[0].item_name, "Bolt");
  ASSERT_TRUE(items[0].details);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(items[0].details->begin(), items[0].details->end())),
            (std::vector<std::pair<std::string, std::string>>{{"price", "1.5"}, {"tags", R"(["m8","zinc"])"}}));
  EXPECT_EQ((*items[1].details)["price"], "");
  EXPECT_EQ(src.get_details(items[1])["ok"], "True");
  EXPECT_TRUE(src.get_details(Item{}).empty());

  EXPECT_EQ(src.columns(), (std::vector<std::string>{"sku", "name", "price", "tags"}));
  EXPECT_EQ(src.test(), std::make_pair(true, std::string("OK — 3 records returned")));

  // Without body fields there is no body at all.
  ApiSource plain(server.url("/items"), {});
  plain.list_items();
  auto last = server.requests().back();
  EXPECT_TRUE(last.body.empty());
  EXPECT_EQ(last.headers.count("content-type"), 0u);
}

TEST_F(ApiSourceTest, RedirectsKeepTheKeyOnItsOwnHost) {
  HttpServer other(route);
  int front_port = 0;
  HttpServer front([&](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/data") return route(HttpRequest{r.method, "/items", "/items", "", r.headers, r.body});
    if (r.path == "/same") return {302, "", "text/plain", false, "http://127.0.0.1:" + std::to_string(front_port) + "/data"};
    // "localhost" is another host name than 127.0.0.1, as far as the request knows.
    return {302, "", "text/plain", false, "http://localhost:" + std::to_string(other.port()) + "/items"};
  });
  front_port = front.port();
  ApiSource hop("http://127.0.0.1:" + std::to_string(front.port()) + "/other", {{"HEAD", "X-Api-Key", "secret-1"}});
  EXPECT_EQ(hop.list_items().size(), 2u);  // the redirect was followed
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("x-api-key"), 0u);  // but the key stayed behind
  EXPECT_EQ(front.requests()[0].headers.at("x-api-key"), "secret-1");

  ApiSource same_host("http://127.0.0.1:" + std::to_string(front.port()) + "/same",
                      {{"HEAD", "X-Api-Key", "secret-1"}});
  EXPECT_EQ(same_host.list_items().size(), 2u);
  auto reqs = front.requests();
  ASSERT_EQ(reqs.back().path, "/data");
  EXPECT_EQ(reqs.back().headers.count("x-api-key"), 1u);  // same host and port: the key goes along
}

// No parameter of any name, no header and no user information goes on to
// another host: a field called "pass" or "session" is as secret as "token".
TEST_F(ApiSourceTest, NothingOfTheRequestIsSentOnToAnotherHost) {
  HttpServer other(route);
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/items";
  // The redirect copies the request's query, as a careless server does.
  HttpServer front([&](const HttpRequest& r) -> HttpResponse {
    return {std::stoi(r.path.substr(1)), "", "text/plain", false, elsewhere + (r.query.empty() ? "" : "?" + r.query)};
  });
  const std::string front_url = "http://user:pw-1@127.0.0.1:" + std::to_string(front.port());
  struct Case {
    int status;
    std::vector<ApiParam> params;
    bool followed;
  };
  const Case cases[] = {
      {302, {{"POST", "pass", "pw-1"}, {"POST", "filter", "bolts"}}, true},
      {301, {{"POST", "access_token", "pw-1"}}, true},
      {303, {{"HEAD", "Cookie", "sid=pw-1"}, {"GET", "pwd", "pw-1"}, {"GET", "page", "2"}}, true},
      {307, {{"GET", "session", "pw-1"}}, true},
      {307, {{"POST", "filter", "bolts"}, {"GET", "token", "pw-1"}}, false},
      {308, {{"POST", "sig", "pw-1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = other.requests().size();
    ApiSource src(front_url + "/" + std::to_string(c.status), c.params);
    auto [ok, msg] = src.test();
    // The first host gets everything: the Basic credentials of the address too.
    auto first = front.requests().back();
    EXPECT_EQ(first.headers.at("authorization"), "Basic dXNlcjpwdy0x");  // user:pw-1
    EXPECT_NE((first.query + first.body + first.headers["cookie"]).find("pw-1"), std::string::npos);
    if (!c.followed) {
      EXPECT_FALSE(ok);
      EXPECT_NE(msg.find("the server redirects to another host (http://localhost:"), std::string::npos) << msg;
      EXPECT_NE(msg.find("not followed"), std::string::npos) << msg;
      EXPECT_EQ(other.requests().size(), before);
      continue;
    }
    EXPECT_TRUE(ok) << msg;
    ASSERT_EQ(other.requests().size(), before + 1);
    auto there = other.requests().back();
    EXPECT_EQ(there.method, "GET");
    EXPECT_EQ(there.target, "/items");
    EXPECT_TRUE(there.body.empty()) << there.body;
    for (const char* h : {"authorization", "cookie", "content-type"}) EXPECT_EQ(there.headers.count(h), 0u) << h;
  }
}

// The user information of the address is taken off before anything reads the
// address: a password with "/", "?", "#" or "@" in it still reaches the server
// whole, and never a message or the log.
TEST_F(ApiSourceTest, AddressPasswordsOfAnyCharacterStayOutOfMessages) {
  velmo::test::TempDir logs;
  debuglog::init_with_paths({(logs / "velmo.log").string()});
  for (const std::string password : {"c0ver", "co/ver", "co?ver", "co#ver", "co@ver", "co%2Fver"}) {
    SCOPED_TRACE(password);
    std::string url = server.url("/notfound");
    ApiSource src(url.insert(std::string("http://").size(), "user:" + password + "@"), {});
    auto [ok, msg] = src.test();
    EXPECT_EQ(msg, "request failed: HTTP status 404 from " + server.url("/notfound"));
    EXPECT_ANY_THROW(src.list_items());
    const std::string sent = password == "co%2Fver" ? "co/ver" : password;
    EXPECT_EQ(server.requests().back().headers.at("authorization"),
              "Basic " + velmo::secret_store::base64_encode("user:" + sent));
  }
  std::string log = velmo::test::read_file(logs / "velmo.log");
  debuglog::shutdown();
  EXPECT_NE(log.find("HTTP status 404"), std::string::npos) << log;
  EXPECT_EQ(log.find("ver"), std::string::npos) << log;
}

TEST_F(ApiSourceTest, FailuresAreReportedNotCrashed) {
  set_request_timeout_for_testing(std::chrono::milliseconds(300));
  struct Case {
    std::string path;
    std::string want;  // part of the message
  };
  const Case cases[] = {
      {"/notfound", "HTTP status 404 from " + server.url("/notfound")},
      {"/html", "the answer is not valid JSON"},
      {"/hang", "imed out"},
      {"/deep", "nested more than 512 levels"},
      {"/latin1", "the answer is not valid JSON (at byte 13)"},
  };
  velmo::test::TempDir logs;
  debuglog::init_with_paths({(logs / "velmo.log").string()});
  for (const auto& c : cases) {
    // A password in the address and a token in the query stay out of messages and the log.
    std::string url = server.url(c.path) + "?token=secret";
    ApiSource src(url.insert(std::string("http://").size(), "user:secret@"), {});
    auto t0 = std::chrono::steady_clock::now();
    auto [ok, msg] = src.test();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(ok);
    EXPECT_EQ(msg.rfind("request failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    EXPECT_EQ(valid_utf8(msg), msg);
    EXPECT_ANY_THROW(src.list_items());
  }
  std::string log = velmo::test::read_file(logs / "velmo.log");
  debuglog::shutdown();
  EXPECT_NE(log.find("ApiSource.list_items"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  // An answer without records cannot be mapped.
  ApiSource empty(server.url("/empty"), {});
  EXPECT_EQ(empty.test().second, "OK — 0 records returned");
  try {
    empty.list_items();
    ADD_FAILURE();
  } catch (const MappingRequired& e) {
    EXPECT_TRUE(e.columns.empty());
  }
  // Only http and https are spoken.
  ApiSource file("file:///etc/hostname", {});
  EXPECT_FALSE(file.test().first);
}

// A NUL character is refused in every source, as the file reader does, so it
// never reaches the catalog; so is a value longer than a workbook cell holds.
TEST_F(ApiSourceTest, NulCharactersAndHugeValuesAreRefused) {
  try {
    ApiSource(server.url("/nul"), {}).list_items();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "record 2 of the answer: the value of \"name\" holds a NUL character");
  }
  Row row;
  row.set("sku", std::string("A1"));
  row.set("notes", std::string(MAX_CELL_BYTES + 1, 'x'));
  EXPECT_EQ(velmo::test::what_of([&] { row_to_item(row, std::nullopt, "sku", true); }),
            "the value of \"notes\" is longer than 1 MB");
  EXPECT_EQ(row_to_item(row, std::nullopt, "sku").sku_number, "A1");  // a lookup reads only what it shows
}

TEST_F(ApiSourceTest, TallioEnvelopeAndKey) {
  TallioSource tl(server.url("/tl/ok"), "  k-123 ");
  auto items = tl.list_items();
  auto req = server.requests().back();
  EXPECT_EQ(req.headers.at("x-api-key"), "k-123");
  ASSERT_EQ(items.size(), 4u);  // the bare number row is skipped
  EXPECT_EQ(items[0].item_name, "Bolt");
  EXPECT_EQ(items[0].sku_number, "B1");
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>(items[0].details->begin(), items[0].details->end())),
            (std::vector<std::pair<std::string, std::string>>{{"qty", "4"}, {"bin", "A-01"}}));
  EXPECT_EQ((*items[1].details)["qty"], "");  // a short row: missing fields are empty, nothing shifts
  EXPECT_EQ((*items[1].details)["bin"], "");
  EXPECT_EQ(items[2].sku_number, "W1");
  EXPECT_EQ((*items[3].details)["bin"], "C-3");
  EXPECT_EQ(items[3].details->size(), 2u);
  EXPECT_EQ(tl.columns(), (std::vector<std::string>{"name", "sku", "qty", "bin"}));
  EXPECT_EQ(tl.test().second, "OK — 4 records returned");

  TallioSource refused(server.url("/tl/ok"), "bad");
  EXPECT_EQ(refused.test(), std::make_pair(false, std::string("no items returned — Invalid key")));
  EXPECT_THROW(refused.list_items(), MappingRequired);

  TallioSource empty(server.url("/tl/empty"), "k");
  EXPECT_EQ(empty.test(), std::make_pair(false, std::string("no items returned — check the API key and URL")));
  EXPECT_EQ(empty.columns(), (std::vector<std::string>{"name", "sku"}));
  TallioSource empty_nokey(server.url("/tl/empty"), " ");
  EXPECT_EQ(empty_nokey.test().second, "no items returned — no API key entered");
  EXPECT_EQ(server.requests().back().headers.count("x-api-key"), 0u);

  TallioSource plain(server.url("/tl/plain"), "k");
  auto p = plain.list_items();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ((*p[0].details)["qty"], "3");

  HttpServer* gone = new HttpServer(route);
  std::string dead_url = gone->url("/tl/ok");
  delete gone;  // nothing listens there any more
  TallioSource unreachable(dead_url, "");
  auto [ok, msg] = unreachable.test();
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("request failed: ", 0), 0u);
  EXPECT_EQ(msg.substr(msg.size() - std::string(" — no API key entered").size()), " — no API key entered");
}

TEST(ApiTls, UntrustedCertificateIsRefused) {
  // A TLS server with a self-signed certificate: the request must fail on the
  // certificate, never reach the body.
  velmo::test::TempDir dir;
  auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto gen = velmo::test::run_process("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                           "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  int port = velmo::test::free_loopback_port();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    execl("/usr/bin/openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
          key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait until it listens.
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  set_request_timeout_for_testing(std::chrono::milliseconds(5000));
  TallioSource src("https://127.0.0.1:" + std::to_string(port) + "/items", "k-123");
  auto [ok, msg] = src.test();
  set_request_timeout_for_testing(std::chrono::milliseconds(0));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("request failed: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
}
