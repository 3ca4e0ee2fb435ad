// The command-line tool as a user meets it: exit codes, messages, help,
// refusals and the JSON printed on failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "scene/labels.h"
#include "scene/scene.h"
#include "support/process.h"
#include "support/temp_dir.h"

using velmo::test::bin_path;
using velmo::test::run_process;
using velmo::test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// These tests run the built programs as child processes and judge them only by exit code, standard
// output, standard error and the files they leave behind. The fixture renders synthetic tray
// photos, then fills one catalog through the tool's own commands, and its tests pass file paths
// and SKUs to that catalog. Every command is a new process, so state passes between calls only
// through the shared data folder, and a change made by one test is seen by the next. Tests
// therefore delete trained items they add, and later tests rely on B-1 staying trained on one
// photo. The tests further down that need another catalog or settings make their own temporary
// folder.
class CliTool : public ::testing::Test {
 protected:
  // One catalog for the whole suite: item B-1 trained on one photo, the
  // empty-tray reference captured.
  static void SetUpTestSuite() {
    // The folder must exist before anything else here, because path() and cli() both dereference
    // dir_.
    dir_ = new TempDir("velmo-cli-tool");
    velmo::scene::SceneSpec spec;
    // The one spec is reused for every photo, so the tilt of 10 degrees applies to all of them and
    // only the parts or the covered markers change between renders.
    spec.tilt_deg = 10;
    cv::imwrite(path("empty.png"), velmo::scene::render_scene(spec).frame);
    velmo::scene::Part part;
    part.length_mm = 70;
    part.width_mm = 30;
    part.textured = true;
    spec.parts = {part};
    cv::imwrite(path("part.png"), velmo::scene::render_scene(spec).frame);
    // Only shape and size change here. The disc keeps the textured setting of the bolt part, and
    // measures 45 by 45 mm against 70 by 30 mm, so the two photos show clearly different parts.
    part.shape = velmo::scene::Shape::disc;
    part.length_mm = part.width_mm = 45;
    spec.parts = {part};
    cv::imwrite(path("disc.png"), velmo::scene::render_scene(spec).frame);
    // The parts are cleared first, so this photo is an empty tray whose only peculiarity is the
    // hidden marker 2. The calibration tests expect exactly that id to be reported missing.
    spec.parts.clear();
    spec.covered_markers = {2};
    cv::imwrite(path("covered.png"), velmo::scene::render_scene(spec).frame);

    // B-1 is added first and never deleted, which is why a later test can expect its details at
    // index 0 of the item list. W-3 stays untrained here.
    ASSERT_EQ(cli({"items", "add", "--name", "Bolt", "--sku", "B-1", "--details", R"({"Size":"M6"})"}).exit_code, 0);
    ASSERT_EQ(cli({"items", "add", "--name", "Washer", "--sku", "W-3"}).exit_code, 0);
    ASSERT_EQ(cli({"reference", path("empty.png")}).exit_code, 0);
    // The result is kept in a variable so that a failed enrolment can show the tool's own error
    // text. Nearly every later test depends on this one photo being stored.
    auto e = cli({"enroll", "--sku", "B-1", path("part.png")});
    ASSERT_EQ(e.exit_code, 0) << e.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  // Runs one command against the suite's data folder and waits for its result. The input text is
  // what the process gets on standard input; it is empty by default, so a command that asks for
  // something there receives nothing.
  static velmo::test::ProcessResult cli(const std::vector<std::string>& args, const std::string& input = "") {
    return run_process(bin_path("velmoidenta-cli"), args,
                       {{"VELMOIDENTA_DATA_DIR", (*dir_ / "data").string()}, {"VELMOIDENTA_DEBUG_LOG", std::nullopt}},
                       input);
  }
  // Looks the id up through the tool's JSON list and returns it as text, ready to be used as an
  // argument. An SKU that is not listed gives "?", which the deletion test uses as its proof that
  // the item has gone.
  static std::string item_id(const std::string& sku) {
    const Json list = Json::parse(cli({"--json", "items", "list"}).out);
    for (const auto& it : list["items"])
      if (it["sku_number"] == sku) return std::to_string(it["item_id"].get<long long>());
    return "?";
  }

  static TempDir* dir_;
};
// A static member that is not inline needs this one definition outside the class. It stays null
// until the suite's set-up runs, and becomes null again after tear-down.
TempDir* CliTool::dir_ = nullptr;

// One command line with what it must give. The texts are searched for as fragments, so a message
// may say more than the row does; the exit code must match exactly.
struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // expected within standard output ("" = anything)
  std::string err;  // expected within standard error
  std::string input = "";
};

TEST_F(CliTool, ExitCodesAndMessages) {
  // The id is asked for rather than assumed, since the rows below need it as a command-line
  // argument.
  const std::string trained = item_id("B-1");
  // The rows run in order on the shared catalog. The two refusals without --yes must really change
  // nothing, as later rows and tests still need the trained bolt. "wipes 2 item(s)" counts Bolt
  // and Washer, so this test has to run before one that leaves another item behind, which
  // GoogleTest's default definition order ensures. In the last two rows a missing file fails the
  // batch only when no other image was identified.
  const std::vector<Case> cases = {
      // help and usage
      {{}, 2, "", "usage: velmoidenta-cli"},
      {{"--help"}, 0, "exit codes: 0 success, 1 the operation failed, 2 usage error, 3 a refused duplicate", ""},
      {{"--version"}, 0, "velmoidenta-cli 0.", ""},
      {{"help", "identify"}, 0, "--poses N", ""},
      {{"identify", "--help"}, 0, "as poses of one part", ""},
      {{"items"}, 2, "", "items delete ID"},
      {{"items", "--help"}, 0, "items list", ""},
      {{"items", "bogus"}, 2, "", "unknown subcommand: items bogus"},
      {{"frobnicate"}, 2, "", "unknown command: frobnicate"},
      {{"items", "list", "--bogus"}, 2, "", "unknown option --bogus for items list\nusage: velmoidenta-cli items list"},
      {{"items", "list", "--all=yes"}, 2, "", "option --all takes no value"},
      {{"markers", "--out"}, 2, "", "option --out needs a value"},
      {{"enroll", "--item", trained, "--sku", "B-1", path("part.png")}, 2, "", "give either --item or --sku, not both"},
      {{"identify", "--poses", "0", path("part.png")}, 2, "", "--poses takes a whole number of at least 1"},
      // settings
      {{"config", "set", "theme", "\"purple\""}, 2, "", R"(theme must be one of "auto", "light", "dark"; got "purple")"},
      {{"config", "set", "source.kind", "\"bogus\""}, 2, "", R"("builtin", "csv", "sql", "api", "tallio")"},
      {{"config", "set", "max_scan_poses", "-1"}, 2, "", "max_scan_poses must be at least 1; got -1"},
      {{"config", "set", "calibration", R"({"marker_ids": [1, 2]})"}, 2, "", "calibration.marker_ids must be 4 values"},
      // A scale that would take gigabytes, a marker the dictionary lacks (it
      // reached the marker sheet as a raw library error).
      {{"config", "set", "calibration.px_per_mm", "120"}, 2, "", "calibration.px_per_mm must be at most 10; got 120"},
      {{"config", "set", "calibration.marker_ids", "[0, 1, 2, 999]"}, 2, "",
       "calibration.marker_ids must be from 0 to 49 for DICT_4X4_50; got 999"},
      {{"config", "set", "theme", "dark"}, 2, "", "the value is not valid JSON"},
      {{"config", "get", "nope"}, 2, "", "unknown settings key: nope"},
      {{"config", "set", "max_scan_poses", "3"}, 0, "max_scan_poses = 3", ""},
      {{"backup"}, 1, "", "no backup folder is set: set backup_path"},
      {{"source", "test"}, 1, "", "no data source is configured"},
      {{"source", "set-password"}, 1, "", "nothing was changed (use --clear to remove it)", ""},
      {{"source", "set-password", "hunter2"}, 2, "", "never from the command line"},
      // refusals of what cannot be undone
      {{"items", "delete", trained}, 1, "", "is trained: deleting it loses 1 photo(s) and "},
      {{"source", "load", "--replace"}, 1, "", "wipes 2 item(s), "},
      // reports that found nothing fail
      {{"calibrate", path("covered.png")}, 1, "mode: appearance", "the image did not calibrate"},
      {{"measure", path("empty.png")}, 1, "", "nothing was measured"},
      {{"identify", path("empty.png"), path("missing.png")}, 1, "failed: cannot read image", "no image could be identified"},
      {{"identify", path("part.png"), path("missing.png")}, 0, "✓ B-1", ""},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args, c.input);
    // The arguments are joined only for the failure messages, so that a failing row can be told
    // from the others in the loop.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, c.code) << shown << "\n" << r.out << r.err;
    // Searching for an empty text finds it at position 0, so a row that leaves a field empty
    // passes this check whatever was printed.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    // No log echo or failure trace on the console without --verbose.
    EXPECT_EQ(r.err.find("*** "), std::string::npos) << shown << "\n" << r.err;
  }
}

// A file name on Linux is bytes, not always UTF-8: what the tool prints
// quoting it is UTF-8 text all the same.
TEST_F(CliTool, MessagesQuotingOutsideBytesAreUtf8Text) {
  // The byte 0xFC is "ü" in Latin-1 but can't occur in UTF-8. The hex escape ends by itself before
  // the "s", which is not a hex digit, so the name holds that single byte followed by "ssel".
  const std::string latin1 = path("Schl\xfcssel.png");
  // Both output forms are tried, because the file name is quoted in the plain message and in the
  // JSON alike.
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"reference", latin1};
    // The option goes in front of the command name, the same place the other tests put it.
    if (json) args.insert(args.begin(), "--json");
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 1);
    // One invalid byte becomes one U+FFFD, written in UTF-8 as EF BF BD. The check below can
    // therefore look for a leftover 0xFC without tripping over the replacement itself.
    EXPECT_NE(r.err.find("cannot read image " + path("Schl\uFFFDssel.png")), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find('\xfc'), std::string::npos) << r.out << r.err;
  }
}

TEST_F(CliTool, FailuresPrintOneJsonObject) {
  // The report commands keep their shape; the others give {"error"}.
  Json cal = Json::parse(cli({"--json", "calibrate", path("covered.png")}).out);
  // Marker 2 is the one covered in the rendered photo, so the report must name it and no other,
  // even though the command itself fails.
  EXPECT_EQ(cal["mode"], "appearance");
  EXPECT_EQ(cal["missing"], Json::array({2}));
  // An empty tray names no part: no best, no candidates, and the text says so.
  auto empty = cli({"--json", "identify", path("empty.png")});
  EXPECT_EQ(empty.exit_code, 1);
  Json id = Json::parse(empty.out);
  // This is an assertion, not an expectation, because the lines below index the first result and
  // would have nothing to read if the list were empty.
  ASSERT_EQ(id["results"].size(), 1u);
  EXPECT_TRUE(id["results"][0]["measured"].is_null());
  EXPECT_TRUE(id["results"][0]["best"].is_null()) << id.dump();
  EXPECT_EQ(id["results"][0]["candidates"], Json::array());
  EXPECT_FALSE(id["results"][0]["confident"].get<bool>());
  EXPECT_NE(cli({"identify", path("empty.png")}).out.find(": no part found — No part detected."), std::string::npos);
  // An id that doesn't exist, an unknown subcommand and an unknown settings key fail for different
  // reasons, so only a non-zero code is required. What they share is a parseable object with an
  // "error" key.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "items", "delete", "999"}, {"--json", "items", "bogus"}, {"--json", "config", "get", "x"}}) {
    auto r = cli(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(Json::parse(r.out).contains("error")) << r.out;
  }
}

TEST_F(CliTool, EnrollWithOneRefusedPhotoStoresNothingAndTrainedItemsNeedYesToGo) {
  // The id is read up front because it can't be looked up once the item is deleted, and the file
  // check at the end needs it. That check looks for names starting with the id and an underscore,
  // so id 2 would not be confused with a file starting "21_".
  const std::string washer = item_id("W-3");
  // The second photo is the bolt, already trained on B-1.
  auto r = cli({"--json", "enroll", "--sku", "W-3", path("disc.png"), path("part.png")});
  // Exit code 3 marks a refused duplicate, as opposed to 1 for an operation that failed.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_NE(r.err.find("nothing was stored: " + path("part.png") + " was refused: "), std::string::npos) << r.err;
  Json j = Json::parse(r.out);
  // The index counts from 0: disc.png is 0 and the refused part.png is 1.
  EXPECT_EQ(j["capture_index"], 1);
  EXPECT_EQ(j["image"], path("part.png"));
  // Nothing of the disc photo was kept either.
  EXPECT_EQ(cli({"identify", path("disc.png")}).out.find("W-3"), std::string::npos);

  // The same disc photo is now accepted on its own. This gives the washer a trained photo, so that
  // the deletion below is refused without --yes and has a file to remove with it.
  ASSERT_EQ(cli({"enroll", "--sku", "W-3", path("disc.png")}).exit_code, 0);
  EXPECT_EQ(cli({"items", "delete", washer}).exit_code, 1);
  EXPECT_EQ(cli({"items", "delete", washer, "--yes"}).exit_code, 0);
  EXPECT_EQ(item_id("W-3"), "?");
  // Its photos went with it.
  for (const auto& e : std::filesystem::directory_iterator(*dir_ / "data" / "training"))
    EXPECT_NE(e.path().filename().string().rfind(washer + "_", 0), 0u) << e.path();
}

// A photo nothing could be measured on is named by its file, not by its
// place in the batch.
TEST_F(CliTool, EnrollNamesThePhotoThatCouldNotBeMeasured) {
  // This item is never trained, since its only enrolment is refused as a whole. It stays in the
  // shared catalog afterwards, listed but without photos.
  ASSERT_EQ(cli({"items", "add", "--name", "Nut", "--sku", "N-9"}).exit_code, 0);
  auto r = cli({"--json", "enroll", "--sku", "N-9", path("disc.png"), path("empty.png")});
  // The code is 1 and not 3: an empty tray is a failed measurement, not a duplicate. The good disc
  // photo ahead of it must be dropped all the same, which the last line checks.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was stored: " + path("empty.png") + ": No part detected."), std::string::npos)
      << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["capture_index"], 1);
  EXPECT_EQ(j["image"], path("empty.png"));
  EXPECT_EQ(cli({"identify", path("disc.png")}).out.find("N-9"), std::string::npos);
}

// The text output says what the JSON says of a size that fits no item.
TEST_F(CliTool, IdentifyTextShowsASizeMismatch) {
  velmo::scene::SceneSpec spec;
  spec.tilt_deg = 10;
  velmo::scene::Part part;
  part.length_mm = 140;  // twice the trained bolt
  part.width_mm = 60;
  part.textured = true;
  spec.parts = {part};
  cv::imwrite(path("big.png"), velmo::scene::render_scene(spec).frame);
  Json j = Json::parse(cli({"--json", "identify", path("big.png")}).out);
  // The flag is asserted first, so that a missing warning in the text below can only mean that the
  // two outputs disagree.
  ASSERT_TRUE(j["results"][0]["size_mismatch"].get<bool>()) << j.dump();
  EXPECT_NE(cli({"identify", path("big.png")}).out.find("⚠ size mismatch — verify"), std::string::npos);
}

// Poses follow Scan & Find's rule: once the poses so far were sure of an
// item, a pose of another part starts a new part instead of mixing in.
TEST_F(CliTool, IdentifyPosesStartANewPartAfterASureMatch) {
  velmo::scene::SceneSpec spec;
  spec.tilt_deg = 10;
  // The bracket differs from the bolt in shape, size and colour, so its photo can't pass for
  // another pose of the bolt.
  velmo::scene::Part bracket;
  bracket.shape = velmo::scene::Shape::l_shape;
  bracket.length_mm = 56;
  bracket.width_mm = 36;
  bracket.color = {40, 90, 170};
  bracket.textured = true;
  spec.parts = {bracket};
  cv::imwrite(path("bracket.png"), velmo::scene::render_scene(spec).frame);
  ASSERT_EQ(cli({"items", "add", "--name", "Bracket", "--sku", "BR-9"}).exit_code, 0);
  ASSERT_EQ(cli({"enroll", "--sku", "BR-9", path("bracket.png")}).exit_code, 0);
  const Json j = Json::parse(cli({"--json", "identify", "--poses", "2", path("part.png"), path("bracket.png")}).out);
  // Two photos with --poses 2 form one group, hence one result rather than two.
  ASSERT_EQ(j["results"].size(), 1u) << j.dump();
  EXPECT_TRUE(j["results"][0]["confident"].get<bool>()) << j.dump();
  EXPECT_EQ(j["results"][0]["best"]["label"], "BR-9") << j.dump();
  // Measured and ranked on the bracket's pose alone: the bolt's went.
  EXPECT_NEAR(j["results"][0]["measured"]["length_mm"].get<double>(), 56, 2) << j.dump();
  for (const auto& c : j["results"][0]["candidates"]) EXPECT_NE(c["label"], "B-1") << j.dump();
  // The bracket is trained, so --yes is needed. Removing it keeps later tests from meeting it as a
  // candidate.
  EXPECT_EQ(cli({"items", "delete", item_id("BR-9"), "--yes"}).exit_code, 0);
}

// Codes on the part: recorded at enrolment (refusing another item's photo
// with the same code), deciding the item at identification, shown escaped
// with their corners; --no-codes reads none.
TEST_F(CliTool, CodesOnThePart) {
  velmo::scene::SceneSpec spec;
  spec.tilt_deg = 10;
  // Renders a part of the given size with one DataMatrix label and saves it under the given name.
  // It captures the spec by reference, and the size and text are the only things that differ
  // between the photos.
  const auto labelled = [&](const std::string& name, double length, double width, const std::string& text) {
    velmo::scene::Part part;
    part.length_mm = length;
    part.width_mm = width;
    part.color = {60, 120, 90};
    velmo::scene::CodeLabel code;
    code.format = "DataMatrix";
    code.text = text;
    code.width_mm = 14;
    cv::imwrite(path(name), velmo::scene::render_labelled_part(spec, part, {code}).frame);
  };
  labelled("lot.png", 50, 50, "LOT-77");
  // This part carries the same code as lot.png but measures 90 by 40 mm instead of 50 by 50, so a
  // refusal further down has to come from the code and not from a likeness.
  labelled("lot-other.png", 90, 40, "LOT-77");
  // The length is given explicitly: the text is the four bytes W, tab, 3 and 0x01, two of which
  // are control characters.
  labelled("odd.png", 50, 50, std::string("W\t3\x01", 4));
  ASSERT_EQ(cli({"items", "add", "--name", "Clamp", "--sku", "C-7"}).exit_code, 0);
  const auto enrolled = cli({"--json", "enroll", "--sku", "C-7", path("lot.png")});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  // The outer list has one entry per photo and the inner one an entry per code read on it, so one
  // photo with one label gives a list within a list.
  EXPECT_EQ(Json::parse(enrolled.out)["codes"], Json::parse(R"([[{"format": "DataMatrix", "text": "LOT-77"}]])"));

  const Json seen = Json::parse(cli({"--json", "identify", path("lot.png")}).out)["results"][0];
  EXPECT_TRUE(seen["confident"].get<bool>()) << seen.dump();
  EXPECT_EQ(seen["best"]["label"], "C-7");
  EXPECT_EQ(seen["matched_by"], "code");
  EXPECT_EQ(seen["code_message"], "▦ Matched by code LOT-77");
  ASSERT_EQ(seen["codes"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["codes"][0]["format"], "DataMatrix");
  EXPECT_EQ(seen["codes"][0]["text"], "LOT-77");
  ASSERT_EQ(seen["codes"][0]["corners"].size(), 4u);
  // Each corner is an x, y pair that must lie strictly inside a 1280 by 720 image, so the corners
  // are checked as pixel positions and not as millimetres or fractions.
  for (const auto& corner : seen["codes"][0]["corners"]) {
    ASSERT_EQ(corner.size(), 2u);
    EXPECT_GT(corner[0].get<double>(), 0);
    EXPECT_LT(corner[0].get<double>(), 1280);
    EXPECT_GT(corner[1].get<double>(), 0);
    EXPECT_LT(corner[1].get<double>(), 720);
  }
  const Json unread = Json::parse(cli({"--json", "identify", "--no-codes", path("lot.png")}).out)["results"][0];
  EXPECT_EQ(unread["codes"], Json::array());
  EXPECT_NE(unread["matched_by"], "code");

  // The code names C-7: the bolt may not have it, and nothing is stored.
  const auto refused = cli({"--json", "enroll", "--sku", "B-1", path("lot-other.png")});
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  EXPECT_NE(Json::parse(refused.out)["error"].get<std::string>().find(
                "A part with this code (DataMatrix LOT-77) is already trained on another item"),
            std::string::npos)
      << refused.out;
  // Without --yes the deletion is refused, and its message counts the stored photos. That makes it
  // a way to see that the bolt still has just the one from the set-up and did not gain the refused
  // photo.
  EXPECT_NE(cli({"items", "delete", item_id("B-1")}).err.find("loses 1 photo(s)"), std::string::npos);

  // Control characters reach neither the JSON nor the text raw.
  const auto odd = cli({"--json", "identify", path("odd.png")});
  // After parsing, the text still holds visible backslashes: the tab has become a backslash and a
  // "t", and the byte 0x01 the four characters \x01. The escaping is thus part of the value
  // itself, not just JSON's own quoting.
  EXPECT_EQ(Json::parse(odd.out)["results"][0]["codes"][0]["text"], "W\\t3\\x01") << odd.out;
  const auto text = cli({"identify", path("odd.png")});
  EXPECT_NE(text.out.find("▦ DataMatrix W\\t3\\x01 — not in the catalog"), std::string::npos) << text.out;
  EXPECT_EQ((odd.out + text.out).find('\x01'), std::string::npos);
  EXPECT_EQ(cli({"items", "delete", item_id("C-7"), "--yes"}).exit_code, 0);
}

TEST_F(CliTool, JsonCarriesItemDetails) {
  Json id = Json::parse(cli({"--json", "identify", path("part.png")}).out);
  // The reference points into id, which must stay alive and unchanged while it is used.
  const Json& best = id["results"][0]["candidates"][0];
  EXPECT_EQ(best["label"], "B-1");
  EXPECT_EQ(best["item_name"], "Bolt");
  EXPECT_EQ(best["sku_number"], "B-1");
  EXPECT_EQ(best["details"], Json({{"Size", "M6"}}));
  Json list = Json::parse(cli({"--json", "items", "list"}).out);
  EXPECT_EQ(list["items"][0]["details"], Json({{"Size", "M6"}}));

  Json keys = Json::parse(cli({"--json", "config", "keys"}).out)["keys"];
  // The entry is searched for by key, so the test doesn't depend on where it stands in the list.
  // The assertion that follows must come before the iterator is dereferenced.
  auto theme = std::find_if(keys.begin(), keys.end(), [](const Json& k) { return k["key"] == "theme"; });
  ASSERT_NE(theme, keys.end());
  // Json is the insertion-ordered variant here, and its objects compare entry by entry in order.
  // The expected object therefore fixes the order key, type, default, allowed as well as the
  // values.
  EXPECT_EQ(*theme, Json({{"key", "theme"}, {"type", "text"}, {"default", "auto"}, {"allowed", R"("auto", "light", "dark")"}}));
  // The scale's upper limits, as the settings check them.
  auto allowed = [&](const std::string& key) {
    auto k = std::find_if(keys.begin(), keys.end(), [&](const Json& j) { return j["key"] == key; });
    // An unknown key gives a null value, so the comparison fails with a readable message instead
    // of reading past the end of the list.
    return k == keys.end() ? Json() : (*k)["allowed"];
  };
  // The scale and the tray sides together decide the size of the view, so both limits end in this
  // text. The marker size doesn't enter into it and has a limit of its own.
  const std::string view = "; the canonical view (tray sides x px_per_mm) at most 6 megapixels";
  EXPECT_EQ(allowed("calibration.px_per_mm"), "0.001 to 10" + view);
  EXPECT_EQ(allowed("calibration.tray_height_mm"), "0.001 to 1000" + view);
  EXPECT_EQ(allowed("calibration.marker_mm"), "at least 0.001, at most half the shorter tray side");
  Json whole = Json::parse(cli({"config", "get"}).out);
  // The command-line test earlier tried to set two other marker lists and was refused. In a full
  // run, this also shows that neither attempt was saved.
  EXPECT_EQ(whole["calibration"]["marker_ids"], Json::array({0, 1, 2, 3}));
}

TEST_F(CliTool, DesktopProgramHelpVersionAndUnknownOptions) {
  // The desktop program gets a folder of its own beside the tool's, so starting it can't touch the
  // shared catalog.
  auto gui = [](const std::vector<std::string>& args) {
    return run_process(bin_path("velmoidenta"), args, {{"VELMOIDENTA_DATA_DIR", (*dir_ / "gui").string()}});
  };
  auto help = gui({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* o : {"--selftest", "--allow-multiple", "--enable-clear-db", "--version"})
    EXPECT_NE(help.out.find(o), std::string::npos) << help.out;
  // Searching backwards from position 0 can only match at the very start, so the output must begin
  // with this text and not merely contain it.
  EXPECT_EQ(gui({"--version"}).out.rfind("velmoidenta 0.", 0), 0u);
  auto bad = gui({"--frobnicate"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("unknown option --frobnicate"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

// cmake --install lays out a program folder that works on its own.
TEST(Install, BothProgramsTheModelAndALauncherEntry) {
  TempDir prefix("velmo-install"), data("velmo-install-data");
  // The build folder is taken to be the parent of the folder holding the programs, and that is
  // what cmake --install is pointed at.
  const std::string build = std::filesystem::path(VELMO_BIN_DIR).parent_path().string();
  auto r = run_process(VELMO_CMAKE_COMMAND, {"--install", build, "--prefix", prefix.str()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* f : {"bin/velmoidenta", "bin/velmoidenta-cli", "share/applications/velmoidenta.desktop",
                        "share/icons/hicolor/128x128/apps/velmoidenta.png"})
    EXPECT_TRUE(std::filesystem::exists(prefix / f)) << f;
  // Files being present is not enough. The installed copy is started from the new prefix and must
  // name OnnxEmbedder as its backend, so it fails this test if it reports any other, even with
  // exit code 0.
  auto self = run_process((prefix / "bin/velmoidenta-cli").string(), {"--json", "selftest"},
                          {{"VELMOIDENTA_DATA_DIR", data.str()}});
  EXPECT_EQ(self.exit_code, 0) << self.out << self.err;
  EXPECT_EQ(Json::parse(self.out)["backend"], "OnnxEmbedder");
  EXPECT_EQ(run_process((prefix / "bin/velmoidenta").string(), {"--version"}).exit_code, 0);
}

}  // namespace

namespace {

// Catalog files as spreadsheets save them: comma, semicolon or tab, with or
// without a byte-order mark; a header that is one column holding another
// delimiter is refused rather than read as one text a row.
TEST(CliCsvSource, DelimiterFromTheHeaderLine) {
  // The expected text may appear on either stream, since a good file is reported and a bad one
  // refused; the check joins both outputs.
  struct File {
    std::string text;
    int code;
    std::string out;
  };
  // The price "1,50" must be quoted in the comma file but not in the semicolon file, where the
  // comma is plain text. The row counts leave out the header. In the last file the quotes make
  // Name;SKU a single column, which is the refused case.
  const std::vector<File> files = {
      {"Name,SKU,Price\nBolt,B-1,\"1,50\"\n", 0, "1 rows, columns: Name, SKU, Price"},
      {"Name;SKU;Price\nBolt;B-1;1,50\nNut;N-2;0,20\n", 0, "2 rows, columns: Name, SKU, Price"},
      {"\xEF\xBB\xBFName\tSKU\nBolt\tB-1\n", 0, "1 rows, columns: Name, SKU"},
      {"\xEF\xBB\xBFName;SKU\r\nBolt;B-1\r\n", 0, "1 rows, columns: Name, SKU"},
      {"\"Name;SKU\"\n\"Bolt;B-1\"\n", 1, "the header is one column holding a delimiter"},
  };
  // Each file gets a new folder, so neither the catalog nor the settings of one case reach the
  // next.
  for (const auto& f : files) {
    TempDir data("velmo-cli-csv");
    velmo::test::write_file(data / "catalog.csv", f.text);
    auto cli = [&](const std::vector<std::string>& args) {
      return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
    };
    // The setting takes JSON, so the whole source object is built and dumped to text. This also
    // escapes whatever characters the temporary path contains.
    ASSERT_EQ(cli({"config", "set", "source", Json{{"kind", "csv"}, {"file_path", (data / "catalog.csv").string()}}.dump()})
                  .exit_code,
              0);
    auto r = cli({"source", "test"});
    EXPECT_EQ(r.exit_code, f.code) << f.text << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(f.out), std::string::npos) << f.text << r.out << r.err;
  }
}

}  // namespace

namespace {

// A load that marks trained items deleted says how many; --replace --yes
// goes ahead.
TEST_F(CliTool, SourceLoadCountsTrainedItemsItMarksDeleted) {
  // This test borrows the fixture's photos but loads its catalog in a separate folder, because the
  // replacement at the end would wipe the items the other tests share.
  TempDir data("velmo-cli-load");
  auto run = [&](const std::vector<std::string>& args) {
    return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
  };
  const auto csv = data / "catalog.csv";
  velmo::test::write_file(csv, "Name,SKU\nBolt,B-1\nNut,N-2\n");
  ASSERT_EQ(run({"config", "set", "source", Json{{"kind", "csv"}, {"file_path", csv.string()}}.dump()}).exit_code, 0);
  ASSERT_EQ(run({"source", "load"}).exit_code, 0);
  ASSERT_EQ(run({"reference", path("empty.png")}).exit_code, 0);
  ASSERT_EQ(run({"enroll", "--sku", "B-1", path("part.png")}).exit_code, 0);

  // The second file drops B-1, keeps N-2 and adds S-3. B-1 is the only item missing and also the
  // only trained one, so both counts below are 1.
  velmo::test::write_file(csv, "Name,SKU\nNut,N-2\nScrew,S-3\n");
  auto r = run({"--json", "source", "load"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json j = Json::parse(r.out);
  EXPECT_EQ(j["marked_deleted"], 1);
  EXPECT_EQ(j["trained_marked_deleted"], 1);
  // Loading the same file again marks nothing more: B-1 was already marked by the load before and
  // is not counted twice.
  EXPECT_NE(run({"source", "load"}).out.find("0 no longer in the source"), std::string::npos);

  // After the replacement, just the two rows of the current file, N-2 and S-3, are active.
  auto replace = run({"source", "load", "--replace", "--yes"});
  EXPECT_EQ(replace.exit_code, 0) << replace.err;
  EXPECT_NE(replace.out.find("2 active items"), std::string::npos) << replace.out;
}

}  // namespace

namespace {

// The README lists every command as --help prints it, and the same exit codes.
TEST(CliReadme, ListsTheCommandsAndExitCodesTheToolPrints) {
  TempDir data("velmo-cli-readme");
  auto help = run_process(bin_path("velmoidenta-cli"), {"--help"}, {{"VELMOIDENTA_DATA_DIR", data.str()}});
  ASSERT_EQ(help.exit_code, 0);
  const std::string readme = velmo::test::read_file(std::filesystem::path(VELMO_SOURCE_DIR) / "README.md");
  // The offset of 10 is the length of "commands:" plus its line break, so reading starts at the
  // first command line.
  std::istringstream lines(help.out.substr(help.out.find("commands:\n") + 10));
  int commands = 0;
  // The list ends at the first line that is not indented by two spaces, so the other sections of
  // the help text are not taken for commands.
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0; ++commands) {
    // The usage runs from the third character to the next double space. For "  items list  Shows
    // them" that space is found at 12, and 12 - 2 = 10 characters give "items list". A line
    // without a second double space is taken to its end.
    std::string usage = line.substr(2, line.find("  ", 2) - 2);
    std::string quoted = "`";
    // A bare "|" would end the cell in a Markdown table, so the README has it with a backslash and
    // the search text must too.
    for (char ch : usage) quoted += ch == '|' ? std::string("\\|") : std::string(1, ch);
    EXPECT_NE(readme.find(quoted + "`"), std::string::npos) << usage;
  }
  // Without this lower limit, an empty command list would pass, as the loop would have had nothing
  // to compare.
  EXPECT_GT(commands, 10);
  for (const char* row : {"| 0 | success |", "| 1 | the operation failed", "| 2 | usage", "| 3 | a refused duplicate"})
    EXPECT_NE(readme.find(row), std::string::npos) << row;
}

}  // namespace
