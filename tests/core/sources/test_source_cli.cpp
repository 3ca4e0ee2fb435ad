#include <gtest/gtest.h>

#include "core/sources/http_server.h"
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

}  // namespace

TEST(SourceCli, TestAndColumnsOfTheConfiguredSource) {
  TempDir data;
  auto csv = data / "catalog.csv";
  write_file(csv, "Name,SKU,Bin\nBolt,B1,A-01\n");
  configure(data, {{"kind", "csv"}, {"file_path", csv.string()}});

  auto t = cli(data, {"--json", "source", "test"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(Json::parse(t.out), (Json{{"ok", true}, {"message", "OK — 1 rows, columns: Name, SKU, Bin"}}));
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
