/*
 * Runs the built command-line programs as separate processes and checks their exit codes, output
 * and the files they leave. Commands that belong together share one data folder, so a setting,
 * reference or item stored by one call has to be found by the next. Input pictures are drawn by
 * the scene renderer, which makes the expected marker IDs, sizes and matches known beforehand.
 * Across the tests, exit code 2 marks a wrong call and 1 a call that was valid but failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "scene/scene.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace velmo;
using velmo::test::bin_path;
using velmo::test::run_process;
using velmo::test::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// Gives each test its own data folder, passed to the program through the environment, so tests
// don't see each other's catalog or settings.
struct Cli {
  TempDir data;
  test::ProcessResult run(const std::vector<std::string>& args) {
    return run_process(bin_path("velmoidenta-cli"), args, {{"VELMOIDENTA_DATA_DIR", data.str()}});
  }
  // Puts --json ahead of the command and parses standard output alone. A wrong exit code is
  // recorded without stopping, so the caller's checks still run; output that is not JSON makes the
  // parse throw, which fails the test.
  Json json(const std::vector<std::string>& args, int expect_code = 0) {
    std::vector<std::string> a = {"--json"};
    a.insert(a.end(), args.begin(), args.end());
    auto r = run(a);
    EXPECT_EQ(r.exit_code, expect_code) << r.out << r.err;
    return Json::parse(r.out);
  }
};

TEST(VisionCli, WritesTheMarkerSheet) {
  Cli cli;
  auto path = (cli.data / "sheet.png").string();
  auto j = cli.json({"markers", "--out", path, "--dpi", "200"});
  EXPECT_EQ(j["path"], path);
  EXPECT_EQ(j["width_px"], 2756);  // 350 mm at 200 dpi
  // 250 mm at 200 dpi is 1968.5 pixels, rounded up.
  EXPECT_EQ(cv::imread(path, cv::IMREAD_UNCHANGED).rows, 1969);

  // A resolution that makes a useless sheet, or a format we do not write,
  // is a usage error and writes nothing.
  const auto refused = (cli.data / "refused.png").string();
  // 149 sits just below the lowest resolution accepted. The last entry has a wrong file type
  // instead of a wrong resolution.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--out", refused, "--dpi", "lots"},
                                                                {"--out", refused, "--dpi", "10"},
                                                                {"--out", refused, "--dpi", "149"},
                                                                {"--out", refused, "--dpi", "5000"},
                                                                {"--out", (cli.data / "m.txt").string()}}) {
    std::vector<std::string> call = {"markers"};
    call.insert(call.end(), args.begin(), args.end());
    auto bad = cli.run(call);
    EXPECT_EQ(bad.exit_code, 2) << args[1] << " " << bad.err;
    // Only the resolution cases have four arguments, so the count tells which message to expect.
    EXPECT_NE(bad.err.find(args.size() > 2 ? "--dpi must be a number from 150 to 1200" : "--out must name a .png or a .pdf"),
              std::string::npos)
        << bad.err;
  }
  EXPECT_FALSE(std::filesystem::exists(refused));
  EXPECT_FALSE(std::filesystem::exists(cli.data / "m.txt"));
  // A folder that does not exist is found out only on writing, so this is a failure with the
  // system's reason and not a usage error.
  auto nowhere = cli.run({"markers", "--out", (cli.data / "no" / "sheet.png").string()});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_NE(nowhere.err.find("Failed to write marker sheet to '" + (cli.data / "no" / "sheet.png").string() +
                             "': No such file or directory"),
            std::string::npos)
      << nowhere.err;
}

// The sheet prints at scale: the PNG records its resolution and still
// calibrates with the scale bar and the instruction on it; the PDF pages are
// the paper's size with the markers drawn in millimetres.
TEST(VisionCli, MarkerSheetPrintsAtScale) {
  Cli cli;
  auto png = (cli.data / "sheet.png").string();
  ASSERT_EQ(cli.run({"markers", "--out", png, "--dpi", "150"}).exit_code, 0);
  std::string bytes = test::read_file(png);
  // The chunk's data follow its four-letter name: two 4-byte numbers, high byte first, and a unit
  // byte. 5906 is 0x1712. The expected string is given its length because it contains zero bytes.
  auto phys = bytes.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  // PNG requires the resolution chunk to come before the image data.
  EXPECT_LT(phys, bytes.find("IDAT"));
  // 150 dpi = 5906 pixels a metre, both ways, unit metre.
  EXPECT_EQ(bytes.substr(phys + 4, 9), std::string("\0\0\x17\x12\0\0\x17\x12\x01", 9));
  // The sheet itself serves as the photo, so anything printed too close to a marker would show up
  // here.
  EXPECT_EQ(cli.json({"calibrate", png})["mode"], "full");

  struct Pdf {
    std::string paper;
    int pages;
    std::string media_box;
  };
  // Page boxes are in points, 72 to the inch: a3 is 420 mm wide, and 420 / 25.4 * 72 = 1190.551.
  // Lying on its side it holds the 350 mm sheet on one page, while the two smaller papers need
  // two.
  for (const Pdf& p : std::vector<Pdf>{{"a3", 1, "[0 0 1190.551 841.890]"},
                                       {"a4", 2, "[0 0 595.276 841.890]"},
                                       {"letter", 2, "[0 0 612.000 792.000]"}}) {
    auto pdf = (cli.data / ("sheet-" + p.paper + ".pdf")).string();
    auto j = cli.json({"markers", "--out", pdf, "--paper", p.paper});
    EXPECT_EQ(j["pages"], p.pages) << p.paper;
    std::string text = test::read_file(pdf);
    // Searching backwards from position 0 can match only at the start, so this tests the file's
    // first bytes.
    EXPECT_EQ(text.rfind("%PDF-1.4\n", 0), 0u);
    EXPECT_NE(text.find("/Count " + std::to_string(p.pages)), std::string::npos) << p.paper;
    EXPECT_NE(text.find("/MediaBox " + p.media_box), std::string::npos) << p.paper;
    // Millimetre units: the bar is 100 long, a marker cell 25/6.
    EXPECT_NE(text.find(" 100.000 3.000 re"), std::string::npos);
    EXPECT_NE(text.find(" 4.167 4.167 re"), std::string::npos);
    // PDF encloses text in parentheses, so those inside the sentence are stored with a backslash
    // before them.
    EXPECT_NE(text.find("(Print at 100% \\(actual size, no fit-to-page\\): this bar must measure 100 mm.)"),
              std::string::npos);
    // Comparing two truth values checks both directions: the dashed marks must be present on two
    // pages and absent on one.
    EXPECT_EQ(text.find("[2 2] 0 d") != std::string::npos, p.pages == 2) << p.paper;  // overlap marks
    // Every object sits where the cross-reference table says.
    auto xref = text.find("xref\n0 ");
    ASSERT_NE(xref, std::string::npos);
    // Skips the word xref and its line break, leaving the first object number and the entry count.
    // The count includes the free entry 0, hence the loop from 1.
    std::istringstream table(text.substr(xref + 5));
    int first = 0, count = 0;
    table >> first >> count;
    std::string offset, gen, kind;
    table >> offset >> gen >> kind;  // the free entry
    for (int i = 1; i < count; ++i) {
      table >> offset >> gen >> kind;
      // The offset is zero-padded but read as decimal. The length compared is the object number's
      // digits plus the 6 characters of \" 0 obj\", so 7 for object 1.
      EXPECT_EQ(text.compare(std::stoul(offset), std::to_string(i).size() + 6, std::to_string(i) + " 0 obj"), 0)
          << p.paper << " object " << i;
    }
  }
  // A paper size makes sense only for a PDF, and only for a known paper; both slips are usage
  // errors.
  EXPECT_EQ(cli.run({"markers", "--out", png, "--paper", "a4"}).exit_code, 2);
  EXPECT_EQ(cli.run({"markers", "--out", (cli.data / "s.pdf").string(), "--paper", "a5"}).exit_code, 2);
}

TEST(VisionCli, ReportsCalibrationOfAnImage) {
  Cli cli;
  scene::SceneSpec spec;
  spec.tilt_deg = 15;
  auto good = (cli.data / "good.png").string();
  cv::imwrite(good, scene::render_scene(spec).frame);
  // Only the covered marker differs between the two pictures, so the change of mode below comes
  // from it alone.
  spec.covered_markers = {3};
  auto covered = (cli.data / "covered.png").string();
  cv::imwrite(covered, scene::render_scene(spec).frame);

  auto canonical = (cli.data / "canonical.png").string();
  auto j = cli.json({"calibrate", good, "--canonical", canonical});
  EXPECT_EQ(j["mode"], "full");
  EXPECT_EQ(j["detected"], Json::array({0, 1, 2, 3}));
  EXPECT_EQ(j["missing"], Json::array());
  EXPECT_EQ(j["px_per_mm"], 2.0);
  EXPECT_TRUE(j["error"].is_null());
  // At 2 pixels per mm, 600 x 400 is a tray area of 300 x 200 mm.
  EXPECT_EQ(cv::imread(canonical).size(), cv::Size(600, 400));

  // Losing a marker gives exit code 1, yet the full report still goes to standard output, where
  // scripts can read what is missing.
  auto c = cli.json({"calibrate", covered}, 1);
  EXPECT_EQ(c["mode"], "appearance");
  EXPECT_EQ(c["missing"], Json::array({3}));
  EXPECT_EQ(c["error"], "Tray markers not visible — check for glare or obstruction (missing marker IDs [3])");

  auto text = cli.run({"calibrate", covered});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("mode: appearance\n"), std::string::npos) << text.out;

  // An unreadable file is reported on the error stream with its path and the system's reason.
  auto missing = cli.run({"calibrate", (cli.data / "nothing.png").string()});
  EXPECT_EQ(missing.exit_code, 1);
  const std::string nothing = (cli.data / "nothing.png").string();
  EXPECT_NE(missing.err.find("cannot read image " + nothing + ": No such file or directory"), std::string::npos)
      << missing.err;
}

TEST(VisionCli, FollowsTheConfiguredDictionaryAndIds) {
  Cli cli;
  scene::SceneSpec spec;
  spec.calibration.marker_dict = "DICT_6X6_250";
  spec.calibration.marker_ids = {20, 21, 22, 23};
  auto image = (cli.data / "six.png").string();
  cv::imwrite(image, scene::render_scene(spec).frame);

  // Under the default settings none of these markers is recognised. This makes the success below
  // proof that the stored settings were used.
  EXPECT_EQ(cli.json({"calibrate", image}, 1)["missing"], Json::array({0, 1, 2, 3}));
  // Values are written as JSON, so the string needs its own quotes inside the argument.
  ASSERT_EQ(cli.run({"config", "set", "calibration.marker_dict", "\"DICT_6X6_250\""}).exit_code, 0);
  ASSERT_EQ(cli.run({"config", "set", "calibration.marker_ids", "[20, 21, 22, 23]"}).exit_code, 0);
  auto j = cli.json({"calibrate", image});
  EXPECT_EQ(j["mode"], "full");
  EXPECT_EQ(j["detected"], Json::array({20, 21, 22, 23}));
}

TEST(RenderSceneTool, WritesAFrameAndADemoSequence) {
  TempDir dir;
  auto one = (dir / "scene.png").string();
  auto r = run_process(bin_path("velmo-render-scene"),
                       {"--out", one, "--size", "800x600", "--tilt", "20", "--part", "rect:40x20@150,100/30:textured"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(cv::imread(one).size(), cv::Size(800, 600));

  auto seq = dir / "seq";
  // Two empty and two placed frames are numbered from 0000, so 0001 is the last empty one, 0002
  // the first with the part and 0003 the last of all.
  r = run_process(bin_path("velmo-render-scene"), {"--sequence", seq.string(), "--empty-frames", "2", "--placed-frames",
                                                   "2", "--part", "disc:40@150,100"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  cv::Mat empty = cv::imread((seq / "frame_0001.png").string());
  cv::Mat placed = cv::imread((seq / "frame_0002.png").string());
  ASSERT_FALSE(empty.empty());
  ASSERT_FALSE(placed.empty());
  EXPECT_TRUE(std::filesystem::exists(seq / "frame_0003.png"));
  EXPECT_FALSE(std::filesystem::exists(seq / "frame_0004.png"));
  // The part appears in the middle of the tray between frames 1 and 2.
  cv::Point mid(placed.cols / 2, placed.rows / 2);
  // The bytes are widened to int before subtracting, so a part brighter than the tray gives a
  // negative number and fails instead of wrapping round.
  EXPECT_GT(empty.at<cv::Vec3b>(mid)[1] - placed.at<cv::Vec3b>(mid)[1], 60);

  // An unknown shape is a usage error.
  auto bad = run_process(bin_path("velmo-render-scene"), {"--out", one, "--part", "hexagon:3@1,1"});
  EXPECT_EQ(bad.exit_code, 2);
}

}  // namespace

namespace {

// Batches: a folder stands for its images in name order, @FILE for the paths
// it lists; each result times the scan apart from reading the file.
TEST(VisionCli, EnrollsAndIdentifiesFoldersAndLists) {
  Cli cli;
  scene::SceneSpec spec;
  spec.tilt_deg = 10;
  auto empty = (cli.data / "empty.png").string();
  cv::imwrite(empty, scene::render_scene(spec).frame);
  // The empty tray is stored first, from the same camera tilt as the pictures that follow.
  ASSERT_EQ(cli.run({"reference", empty}).exit_code, 0);
  auto id = cli.json({"items", "add", "--name", "Bracket", "--sku", "B1"})["item_id"];

  std::filesystem::create_directories(cli.data / "train");
  std::filesystem::create_directories(cli.data / "scan");
  scene::Part p;
  p.shape = scene::Shape::l_shape;
  p.length_mm = 70;
  p.width_mm = 45;
  p.color = {40, 60, 160};
  p.textured = true;
  for (int k = 0; k < 2; ++k) {
    spec.parts = {p};
    spec.parts[0].angle_deg = 40.0 * k;
    spec.noise_seed = 20 + k;
    cv::imwrite((cli.data / "train" / ("t" + std::to_string(k) + ".png")).string(), scene::render_scene(spec).frame);
  }
  // A stray text file in the folder must be passed over: enrolling still succeeds, and the row
  // count below covers the two photos alone.
  std::ofstream((cli.data / "train" / "notes.txt").string()) << "not an image\n";
  auto e = cli.json({"enroll", "--sku", "B1", (cli.data / "train").string()});
  EXPECT_EQ(e["item_id"], id);
  EXPECT_EQ(e["rows"], 64);  // two photos, 32 variants each

  // Written in reverse name order, so results in the order of creation would fail the check on
  // a.png below. Positions and angles also differ from the training photos.
  std::vector<std::string> names = {"b.png", "a.png"};
  for (size_t k = 0; k < names.size(); ++k) {
    spec.parts = {p};
    spec.parts[0].x_mm = 120 + 40.0 * k;
    spec.parts[0].angle_deg = 100 + 25.0 * k;
    spec.noise_seed = 40 + k;
    cv::imwrite((cli.data / "scan" / names[k]).string(), scene::render_scene(spec).frame);
  }
  const auto list = (cli.data / "list.txt").string();
  // The list mixes a Windows line ending, a blank line and a plain ending; only the two paths may
  // count.
  std::ofstream(list) << (cli.data / "scan" / "b.png").string() << "\r\n\n" << empty << "\n";

  auto from_dir = cli.json({"identify", (cli.data / "scan").string()});
  ASSERT_EQ(from_dir["results"].size(), 2u);
  EXPECT_EQ(from_dir["results"][0]["images"][0], (cli.data / "scan" / "a.png").string());
  for (const auto& r : from_dir["results"]) {
    EXPECT_EQ(r["best"]["item_id"], id);
    EXPECT_GT(r["elapsed_ms"].get<double>(), 0.0);
    EXPECT_GT(r["read_ms"].get<double>(), 0.0);
    // Where the time went: every stage ran, and they fit inside the whole.
    double staged = 0;
    for (const char* stage : {"calibrate_ms", "segment_ms", "embed_ms", "verify_ms", "match_ms"}) {
      EXPECT_GT(r["stages"][stage].get<double>(), 0.0) << stage;
      staged += r["stages"][stage].get<double>();
    }
    EXPECT_LE(staged, r["elapsed_ms"].get<double>());
  }
  // A list keeps its own order, so b.png comes first here although the folder gave a.png first.
  auto from_list = cli.json({"identify", "@" + list});
  ASSERT_EQ(from_list["results"].size(), 2u);
  EXPECT_EQ(from_list["results"][0]["images"][0], (cli.data / "scan" / "b.png").string());
  // A scan without a part still yields a result and exit code 0, with null for its measurements,
  // so one empty picture does not stop a batch.
  EXPECT_TRUE(from_list["results"][1]["measured"].is_null());  // the empty tray

  std::filesystem::create_directories(cli.data / "none");
  // A folder without images is a failure, not an empty list of results.
  auto none = cli.run({"identify", (cli.data / "none").string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no images in the folder"), std::string::npos) << none.err;
  auto no_list = cli.run({"enroll", "--sku", "B1", "@" + (cli.data / "missing.txt").string()});
  EXPECT_EQ(no_list.exit_code, 1);
  EXPECT_NE(no_list.err.find("cannot read the list"), std::string::npos) << no_list.err;
}

}  // namespace
