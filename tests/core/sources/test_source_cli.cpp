#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/sources/http_server.h"
#include "core/store/db.h"
#include "core/util/settings.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velmo;
using namespace velmo::test;

namespace {

ProcessResult cli(const TempDir& data, const std::vector<std::string>& args) {
  return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
}

void configure(const TempDir& data, const Json& source) {
  write_file(data / "config.json", Json{{"source", source}}.dump());
}

// Starts the CLI without waiting for it; its output is discarded.
pid_t start_cli(const TempDir& data, const std::vector<std::string>& args) {
  const std::string program = bin_path("velmoidenta-cli");
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string dir = data.str();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VELMOIDENTA_DATA_DIR", dir.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The catalog the sync tests start from: two items, one of them trained.
void seed_catalog(const TempDir& data) {
  Database db((data / "velmoidenta.sqlite3").string());
  ItemId bolt = db.upsert_item(std::string("Bolt"), std::string("B1"));
  db.upsert_item(std::string("Nut"), std::string("N1"));
  db.add_vectors(bolt, {Vector(576, 0.5f)}, "color", false);
}

// The catalog is still the seeded one: both items active, the vector kept.
void expect_seeded_catalog(const TempDir& data) {
  Database db((data / "velmoidenta.sqlite3").string());
  std::vector<std::string> skus;
  for (const auto& row : db.list_items(true)) {
    skus.push_back(row.sku_number.value_or(""));
    EXPECT_FALSE(row.is_deleted) << skus.back();
  }
  EXPECT_EQ(skus, (std::vector<std::string>{"B1", "N1"}));
  EXPECT_EQ(db.all_vectors().matrix.rows, 1);
}

}  // namespace

TEST(SourceCli, TestAndColumnsOfTheConfiguredSource) {
  TempDir data;
  auto csv = data / "catalog.csv";
  write_file(csv, "Name,SKU,Bin\nBolt,B1,A-01\n");
  configure(data, {{"kind", "csv"}, {"file_path", csv.string()}});

  auto t = cli(data, {"--json", "source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(Json::parse(t.out), (Json{{"ok", true}, {"message", "OK — 1 rows, columns: Name, SKU, Bin"}}));
  // Kept for the Settings pickers, as a test on the screen keeps them.
  const Json kept = Json::parse(read_file(data / "source_columns.json"));
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept.begin().value(), (Json{"Name", "SKU", "Bin"}));
  auto c = cli(data, {"--json", "source", "columns"});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(Json::parse(c.out)["columns"], (Json{"Name", "SKU", "Bin"}));
  auto plain = cli(data, {"source", "columns"});
  EXPECT_EQ(plain.out, "Name\nSKU\nBin\n");

  std::filesystem::remove(csv);
  auto gone = cli(data, {"--json", "source", "test"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(Json::parse(gone.out), (Json{{"ok", false}, {"message", "file not found: " + csv.string()}}));
  EXPECT_NE(gone.err.find("file not found"), std::string::npos);
  EXPECT_NE(cli(data, {"source", "columns"}).exit_code, 0);
}

TEST(SourceCli, ApiSourceAndTheBuiltInCatalog) {
  HttpServer server([](const HttpRequest&) {
    return HttpResponse{200, R"([1, "", {"items": {"tlkeys": ["name", "sku"], "tlvalues": [["Bolt", "B1"]]}}])"};
  });
  TempDir data;
  configure(data, {{"kind", "tallio"}, {"tl_url", server.url("/items")}});
  auto t = cli(data, {"--json", "source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(Json::parse(t.out)["message"], "OK — 1 records returned");

  configure(data, {{"kind", "builtin"}});
  auto b = cli(data, {"source", "test"});
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_NE(b.err.find("no data source is configured"), std::string::npos) << b.err;
}

TEST(SourceCli, CredentialParametersAreStoredEncryptedAndStillSent) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, R"([{"name": "Bolt", "sku": "B1"}])"}; });
  TempDir data;
  // A file from an older version: the token in the clear still works.
  configure(data, {{"kind", "api"}, {"url", server.url("/items")},
                   {"params", Json::array({Json{{"method", "GET"}, {"key", "token"}, {"value", "old-plain"}}})}});
  auto t = cli(data, {"source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(server.requests().back().query, "token=old-plain");

  Json params = Json::array({Json{{"method", "HEAD"}, {"key", "Authorization"}, {"value", "Bearer s3cr3t"}},
                             Json{{"method", "POST"}, {"key", "client_secret"}, {"value", "c-l-i"}},
                             Json{{"method", "GET"}, {"key", "page"}, {"value", "2"}}});
  auto set = cli(data, {"config", "set", "source.params", params.dump()});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  std::string config = read_file(data / "config.json");
  EXPECT_EQ(config.find("s3cr3t"), std::string::npos) << config;
  EXPECT_EQ(config.find("c-l-i"), std::string::npos) << config;
  EXPECT_EQ(set.out.find("s3cr3t"), std::string::npos) << set.out;
  EXPECT_NE(config.find("\"value\": \"2\""), std::string::npos);  // ordinary parameters stay readable

  t = cli(data, {"source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  auto req = server.requests().back();
  EXPECT_EQ(req.headers.at("authorization"), "Bearer s3cr3t");
  EXPECT_EQ(Json::parse(req.body)["client_secret"], "c-l-i");
  EXPECT_EQ(req.query, "page=2");
}

// Credentials by other names: a cookie, a field the owner marks secret and a
// password written in the address are stored encrypted too, in a file only
// its owner reads, and still reach the server.
TEST(SourceCli, MarkedParametersAndAddressPasswordsAreStoredEncrypted) {
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, R"([{"name": "Bolt", "sku": "B1"}])"}; });
  TempDir data;
  configure(data, {{"kind", "api"}});
  std::string url = server.url("/items");
  url.insert(std::string("http://").size(), "shop:pa/ss?w#rd@");
  const Json params = Json::array({Json{{"method", "HEAD"}, {"key", "Cookie"}, {"value", "sid=c00k1e"}},
                                   Json{{"method", "POST"}, {"key", "X-Shop"}, {"value", "m4rked"}}});
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"source.url", Json(url).dump()},
                                   {"source.secret_params", R"(["x-shop"])"},
                                   {"source.params", params.dump()}}) {
    auto set = cli(data, {"config", "set", key, value});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    for (const char* secret : {"pa/ss", "c00k1e", "m4rked"}) EXPECT_EQ(set.out.find(secret), std::string::npos) << key;
  }
  const std::string config = read_file(data / "config.json");
  for (const char* secret : {"pa/ss", "c00k1e", "m4rked"}) EXPECT_EQ(config.find(secret), std::string::npos) << config;
  EXPECT_NE(config.find("\"x-shop\""), std::string::npos);
  EXPECT_EQ(std::filesystem::status(data / "config.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto t = cli(data, {"source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  auto req = server.requests().back();
  EXPECT_EQ(req.headers.at("authorization"), "Basic c2hvcDpwYS9zcz93I3Jk");  // shop:pa/ss?w#rd
  EXPECT_EQ(req.headers.at("cookie"), "sid=c00k1e");
  EXPECT_EQ(Json::parse(req.body)["X-Shop"], "m4rked");
}

TEST(SourceCli, ASourceThatListsNoItemsIsRefusedAndChangesNothing) {
  TempDir data;
  seed_catalog(data);
  auto csv = data / "catalog.csv";
  configure(data, {{"kind", "csv"}, {"file_path", csv.string()}});
  // An export caught with only its header, and one whose rows carry neither name nor SKU.
  for (const std::string content : {"Name,SKU\n", "Name,SKU\n,\n  ,  \n"}) {
    for (bool replace : {false, true}) {
      SCOPED_TRACE(content + (replace ? " --replace" : ""));
      write_file(csv, content);
      std::vector<std::string> args{"--json", "source", "load"};
      if (replace) args.insert(args.end(), {"--replace", "--yes"});
      auto r = cli(data, args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(Json::parse(r.out)["error"], "the data source lists no items; the catalog was left unchanged");
      EXPECT_NE(r.err.find("lists no items"), std::string::npos) << r.err;
      expect_seeded_catalog(data);
    }
  }
}

TEST(SourceCli, ReplaceKilledMidwayLeavesTheOldCatalogAndReadersKeepReading) {
  TempDir data;
  seed_catalog(data);
  auto csv = data / "catalog.csv";
  std::string rows = "Name,SKU\n";
  for (int i = 0; i < 100000; ++i) rows += "Part " + std::to_string(i) + ",P-" + std::to_string(i) + "\n";
  write_file(csv, rows);
  configure(data, {{"kind", "csv"}, {"file_path", csv.string()}});

  pid_t pid = start_cli(data, {"source", "load", "--replace", "--yes"});
  ASSERT_GT(pid, 0);
  // Wait until the load is writing: its log has grown past a megabyte.
  const auto wal = data / "velmoidenta.sqlite3-wal";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::file_size(wal, ec) > (1u << 20) && !ec) break;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the load ended before it could be stopped";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Another process reads the catalog meanwhile, and sees the old one.
  auto list = cli(data, {"--json", "items", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  if (list.exit_code == 0) {
    EXPECT_EQ(Json::parse(list.out)["items"].size(), 2u);
  }

  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the load ended before it could be stopped";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  expect_seeded_catalog(data);
}
