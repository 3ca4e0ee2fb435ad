/*
 * Runs the velmoidenta-cli program as a child process and checks its output, its exit codes and
 * what it leaves in the data folder: items, photo folders, settings, exports. Successive runs
 * within a test share nothing but that folder, so a later command sees what an earlier one stored.
 * Most runs go through a helper that waits for the tool to end. The interruption test forks by
 * hand instead, because it has to send a signal while the tool is working, and it watches the
 * database over its own connection.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/store/secret_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

using velmo::test::bin_path;
using velmo::test::run_process;
using velmo::test::TempDir;
using velmo::test::write_file;
using Json = nlohmann::ordered_json;

namespace {

// The tool and the in-process decrypt in the credentials test must get the same secret and salt,
// or the stored values could not be read back.
const std::string SECRET = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const std::string SALT = "velmo-test-salt-0123456789";

class CliStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with its own folder and no test
  // sees another's items.
  TempDir dir_{"velmo-cli-store"};

  // Leaves the exit code to the caller, so it also serves runs that are meant to fail; `input`
  // becomes the tool's standard input.
  velmo::test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_process(bin_path("velmoidenta-cli"), args,
                       {{"VELMOIDENTA_DATA_DIR", dir_.str()},
                        {"VELMOIDENTA_APP_SECRET", SECRET},
                        {"VELMOIDENTA_APP_SALT", SALT}},
                       input);
  }
  // The caller passes --json itself. A failed run is recorded but does not stop here, as ASSERT
  // cannot be used in a function that returns a value; output that is not JSON then makes parse
  // throw.
  Json cli_json(const std::vector<std::string>& args) {
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out);
  }
};

}  // namespace

TEST_F(CliStore, AddListAndDeleteItems) {
  Json a = cli_json({"--json", "items", "add", "--name", "Bolt", "--sku", "B-1", "--details", R"({"Size":"M6"})"});
  ASSERT_TRUE(a["item_id"].is_number_integer());
  Json b = cli_json({"--json", "items", "add", "--name", "Washer"});
  // A known SKU updates its item instead of adding one: the id stays, the name becomes "Bolt M6",
  // and the list below holds two items, not three.
  EXPECT_EQ(cli_json({"--json", "items", "add", "--sku", "B-1", "--name", "Bolt M6"})["item_id"], a["item_id"]);

  Json list = cli_json({"--json", "items", "list"});
  ASSERT_EQ(list["items"].size(), 2u);
  const Json& first = list["items"][0];
  EXPECT_EQ(first["item_id"], a["item_id"]);
  EXPECT_EQ(first["item_name"], "Bolt M6");
  EXPECT_EQ(first["sku_number"], "B-1");
  EXPECT_EQ(first["is_deleted"], false);
  EXPECT_TRUE(first["dims_status"].is_null());
  EXPECT_TRUE(list["items"][1]["sku_number"].is_null());

  std::string id = std::to_string(b["item_id"].get<long long>());
  EXPECT_EQ(cli({"items", "delete", id}).exit_code, 0);
  EXPECT_EQ(cli_json({"--json", "items", "list"})["items"].size(), 1u);

  auto missing = cli({"items", "delete", id});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("no item with id"), std::string::npos);
  auto none = cli({"items", "add"});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_NE(none.err.find("item requires at least one of item_name / sku_number"), std::string::npos);
  // "[1]" is valid JSON but not an object; the name is unused, so the refusal can only come from
  // the details.
  EXPECT_NE(cli({"items", "add", "--name", "x", "--details", "[1]"}).exit_code, 0);
}

TEST_F(CliStore, PhotosGoWithTheirItemsAndNothingElseDoes) {
  auto add = [&](const std::string& name) {
    const auto id = cli_json({"--json", "items", "add", "--name", name})["item_id"].get<long long>();
    // Made by hand as id_name, since no training runs here; only the folder's existence is
    // checked, so the photo need not be a real JPEG.
    const auto folder = dir_ / "training" / (std::to_string(id) + "_" + name);
    write_file(folder / "angle_01.jpg", "jpeg");
    return std::make_pair(id, folder);
  };
  const auto [bolt, bolt_photos] = add("Bolt");
  const auto [nut, nut_photos] = add("Nut");
  // This folder's name carries no item id, so it must outlive both the single deletion and the
  // full replace.
  write_file(dir_ / "training" / "notes" / "readme.txt", "not an item's");

  EXPECT_EQ(cli({"items", "delete", std::to_string(bolt)}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(bolt_photos));
  EXPECT_TRUE(std::filesystem::exists(nut_photos));

  write_file(dir_ / "catalog.csv", "Name,SKU\nWasher,W1\n");
  write_file(dir_ / "config.json", Json{{"source", {{"kind", "csv"}, {"file_path", (dir_ / "catalog.csv").string()}}}}.dump());
  auto load = cli({"source", "load", "--replace", "--yes"});
  EXPECT_EQ(load.exit_code, 0) << load.err;
  EXPECT_FALSE(std::filesystem::exists(nut_photos));
  EXPECT_EQ(velmo::test::read_file(dir_ / "training" / "notes" / "readme.txt"), "not an item's");
}

TEST_F(CliStore, CredentialsComeFromStandardInputAndAreStoredEncrypted) {
  // The line's newline must not become part of the password: the decrypted value below has none.
  // The API key is sent without one, so both endings are covered.
  auto r = cli({"--json", "source", "set-password"}, "p@ss wörd\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("p@ss"), std::string::npos);
  ASSERT_EQ(cli({"source", "set-api-key"}, "key-123").exit_code, 0);

  std::string config = velmo::test::read_file(dir_ / "config.json");
  EXPECT_EQ(config.find("p@ss"), std::string::npos);
  EXPECT_EQ(config.find("key-123"), std::string::npos);
  Json j = Json::parse(config);
  std::string pw = j["source"]["sql_password"], key = j["source"]["tl_api_key"];
  EXPECT_EQ(pw.rfind("ak1:", 0), 0u);

  // Resetting the key cache after setting the variables makes decrypt work from this secret and
  // salt; the second reset keeps that key from leaking into later tests.
  velmo::test::EnvGuard s("VELMOIDENTA_APP_SECRET", SECRET), t("VELMOIDENTA_APP_SALT", SALT);
  velmo::secret_store::_reset_key_cache_for_testing();
  EXPECT_EQ(velmo::secret_store::decrypt(pw), "p@ss wörd");
  EXPECT_EQ(velmo::secret_store::decrypt(key), "key-123");
  velmo::secret_store::_reset_key_cache_for_testing();

  // A value on the command line is refused and nothing changes.
  EXPECT_EQ(cli({"source", "set-password", "hunter2"}).exit_code, 2);
  EXPECT_EQ(velmo::test::read_file(dir_ / "config.json"), config);

  // An unreadable settings file (and backup) is never overwritten.
  velmo::test::write_file(dir_ / "config.json", "{broken");
  // With the backup broken too, there is no good copy to fall back on, so the command has to fail.
  velmo::test::write_file(dir_ / "config.json.bak", "{broken");
  EXPECT_NE(cli({"source", "set-password"}, "x").exit_code, 0);
  EXPECT_EQ(velmo::test::read_file(dir_ / "config.json"), "{broken");
}

TEST_F(CliStore, AddRefusesANameOrSkuAnotherItemHoldsInAnyLetterCase) {
  cli_json({"--json", "items", "add", "--name", "Hex Bolt", "--sku", "HB-1"});
  // Each: the arguments, the refusal (empty: accepted).
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--name", "hex bolt"}, "Item name \u201chex bolt\u201d is already used by another item."},
      {{"--name", "Nut", "--sku", " hb-1"}, "SKU \u201chb-1\u201d is already used by another item."},
      {{"--name", "HEX BOLT", "--sku", "HB-2"}, "Item name \u201cHEX BOLT\u201d is already used by another item."},
      {{"--name", "Hex bolt", "--sku", "HB-1"}, ""},  // the SKU's own item: an update
      {{"--name", "Nut", "--sku", "N-1"}, ""},
  };
  for (const auto& [args, refusal] : cases) {
    std::vector<std::string> argv{"items", "add"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = cli(argv);
    // Every case starts with --name, so argv[3] is the name, which tells the cases apart in a
    // failure message.
    EXPECT_EQ(r.exit_code, refusal.empty() ? 0 : 1) << argv[3] << " " << r.err;
    if (!refusal.empty()) {
      EXPECT_EQ(r.err, refusal + "\n");
    }
  }
  // Two items: the updated Hex bolt and Nut. A refused case that had still stored something would
  // raise the count.
  EXPECT_EQ(cli_json({"--json", "items", "list"})["items"].size(), 2u);
}

TEST_F(CliStore, ImportAsksForOverwriteOrSkipOnceItemsExistAndExportFollowsTheExtension) {
  cli_json({"--json", "items", "add", "--name", "Bolt", "--sku", "B-1", "--details", R"({"Bin":"A-1"})"});
  // Row one matches Bolt by name despite its case, row two is new, and row three has neither name
  // nor SKU. With --skip that gives one created and two skipped.
  write_file(dir_ / "in.csv", "Name,SKU,Bin,Colour\nbolt,,Z-1,black\nNut,N-1,Z-2,\n,,x,y\n");
  const std::string in = (dir_ / "in.csv").string();

  auto refused = cli({"--json", "items", "import", in});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(Json::parse(refused.out)["existing"], 1);
  EXPECT_EQ(cli_json({"--json", "items", "list"})["items"].size(), 1u) << "nothing was imported";
  // The refusal must come before the file's new columns are registered as fields.
  EXPECT_EQ(cli_json({"--json", "config", "get", "source.builtin_fields"})["value"], Json::array());
  EXPECT_EQ(cli({"items", "import", in, "--skip", "--overwrite"}).exit_code, 2);

  Json skip = cli_json({"--json", "items", "import", in, "--skip"});
  EXPECT_EQ(skip, (Json{{"created", 1}, {"updated", 0}, {"skipped", 2}, {"existing", 1},
                        {"new_fields", {"Bin", "Colour"}}}));
  EXPECT_EQ(cli_json({"--json", "config", "get", "source.builtin_fields"})["value"], (Json{"Bin", "Colour"}));
  Json over = cli_json({"--json", "items", "import", in, "--overwrite"});
  // Nut exists by now as well, so both usable rows are updates.
  EXPECT_EQ(over["updated"], 2);
  EXPECT_EQ(over["new_fields"], Json::array());

  const Json e = cli_json({"--json", "items", "export", (dir_ / "out.csv").string()});
  EXPECT_EQ(e["exported"], 2);
  EXPECT_EQ(velmo::test::read_file(dir_ / "out.csv"),
            "\xEF\xBB\xBFName,SKU,Bin,Colour\r\nNut,N-1,Z-2,\r\nbolt,,Z-1,black\r\n");  // a blank SKU cell clears it
  EXPECT_EQ(cli_json({"--json", "items", "export", (dir_ / "out.xlsx").string()})["exported"], 2);
  // An .xlsx file is a ZIP archive, and those begin with "PK".
  EXPECT_EQ(velmo::test::read_file(dir_ / "out.xlsx").substr(0, 2), "PK");
  EXPECT_EQ(cli({"items", "export", (dir_ / "out.txt").string()}).exit_code, 2);
  EXPECT_EQ(cli({"items", "import", (dir_ / "missing.csv").string()}).exit_code, 1);
}

// A long import runs as a job: Ctrl+C stops it between two of its commits,
// what was committed stays, and the tool says so and fails.
TEST_F(CliStore, CtrlCStopsAnImportBetweenItsCommitsAndKeepsWhatWasCommitted) {
  const auto in = dir_ / "big.csv";
  {
    std::ofstream f(in);
    f << "Name,SKU,Bin\n";
    for (int i = 0; i < 400000; ++i) f << "Part " << i << ",P-" << i << ",B" << i % 97 << "\n";
  }
  cli_json({"--json", "items", "add", "--name", "Start"});  // the catalog exists before the import
  std::string db_file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (e.path().filename() == "velmoidenta.sqlite3") db_file = e.path().string();
  ASSERT_FALSE(db_file.empty());
  // Counts committed rows over a separate read-only connection, waiting up to two seconds for a
  // lock; -1 means the count could not be read.
  auto count = [&] {
    sqlite3* db = nullptr;
    long n = -1;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  };

  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  const std::string program = bin_path("velmoidenta-cli");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    setenv("VELMOIDENTA_DATA_DIR", dir_.str().c_str(), 1);
    setenv("VELMOIDENTA_APP_SECRET", SECRET.c_str(), 1);
    setenv("VELMOIDENTA_APP_SALT", SALT.c_str(), 1);
    execl(program.c_str(), program.c_str(), "--json", "items", "import", in.c_str(), nullptr);
    // Reached only if execl fails; _exit leaves without running the test program's exit handlers
    // or flushing its buffers a second time.
    _exit(127);
  }
  // While the parent held a write end open, the read loop below would never see end of file.
  close(out_pipe[1]);
  // Once the first commit is in, ask it to stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // "Start" already counts as one, so only a second row proves a commit; a failed count of -1 also
  // keeps waiting.
  while (count() <= 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGINT);
  std::string out;
  char buf[4096];
  // Drained before waitpid, so the tool cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal instead of stopping the job";
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  const Json j = Json::parse(out);
  EXPECT_EQ(j["error"], "stopped");
  // Leaves out "Start". If 5001 rows are found, 5000 were imported, and the --skip run must create
  // the other 395000.
  const long kept = count() - 1;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 400000);
  EXPECT_EQ(j["created"], kept) << "what it reports is what was committed";

  // The rest comes in with --skip.
  EXPECT_EQ(cli_json({"--json", "items", "import", in.string(), "--skip"})["created"], 400000 - kept);
}
