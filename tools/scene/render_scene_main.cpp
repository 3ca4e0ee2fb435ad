// velmo-render-scene: writes a synthetic tray scene, or a sequence of frames
// (empty tray, then a part placed) that the camera layer can play back.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "scene/scene.h"

namespace {

const char* USAGE =
    "usage: velmo-render-scene (--out FILE | --sequence DIR) [options]\n"
    "  --size WxH            frame size (1280x720)\n"
    "  --tilt DEG            camera tilt (0)      --tilt-dir DEG  tilt axis direction (0)\n"
    "  --roll DEG            in-image rotation (0)\n"
    "  --exposure X          exposure gain (1.0)  --wb B,G,R      white-balance gains (1,1,1)\n"
    "  --noise SIGMA         sensor noise (2.0)   --seed N        noise seed (7)\n"
    "  --floor-seed N        floor texture seed (1)\n"
    "  --part SPEC           SHAPE:LxW@X,Y[/ANGLE][:textured|:metal][:shadow=MM][:color=B,G,R];\n"
    "                        SHAPE is rect, l, disc, rect-hole, washer or handle; X,Y in tray mm from\n"
    "                        the top-left marker (repeatable)\n"
    "  --floor B,G,R         tray floor colour (150,160,168)\n"
    "  --light-dir DEG       direction the parts' cast shadows fall, tray degrees\n"
    "  --shadow X,Y,W,H      soft shadow patch in tray mm (repeatable)\n"
    "  --cover I             hand over the marker of corner I (0..3, repeatable)\n"
    "  --empty-frames N      sequence: empty-tray frames first (8)\n"
    "  --placed-frames N     sequence: frames with the parts placed (12)\n";

// Ends the program with status 2 for a bad command line, while main returns 1 when rendering or
// writing throws. As it never returns, the parsers can call it in place of an error result and
// rely on the checked condition afterwards.
[[noreturn]] void fail(const std::string& msg) {
  std::cerr << msg << "\n" << USAGE;
  std::exit(2);
}

// Splits at sep and converts each field. An empty field between separators, as in "1,,2", ends the
// program through fail, but a trailing separator adds no field, and an empty string gives an empty
// list. Callers that need a fixed count therefore check the size themselves.
std::vector<double> numbers(const std::string& s, char sep) {
  std::vector<double> out;
  std::stringstream ss(s);
  for (std::string x; std::getline(ss, x, sep);) {
    try {
      out.push_back(std::stod(x));
    } catch (const std::exception&) {
      fail("not a number: " + x);
    }
  }
  return out;
}

// Cuts the text at the first colon and the first '@', then works on the tail from its right end.
// For "rect:60x40@100,80/30:metal:shadow=4" the size is 60 by 40; "shadow=4" and then "metal" are
// taken off, leaving "100,80/30", from which the angle 30 and the position 100, 80 are read.
velmo::scene::Part parse_part(const std::string& spec) {
  using velmo::scene::Shape;
  velmo::scene::Part p;
  auto colon = spec.find(':');
  auto at = spec.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) fail("bad --part: " + spec);
  std::string shape = spec.substr(0, colon);
  if (shape == "rect") p.shape = Shape::rect;
  else if (shape == "l") p.shape = Shape::l_shape;
  else if (shape == "disc") p.shape = Shape::disc;
  else if (shape == "rect-hole") p.shape = Shape::rect_with_hole;
  else if (shape == "washer") p.shape = Shape::disc_with_hole;
  else if (shape == "handle") p.shape = Shape::with_handle;
  else fail("unknown shape: " + shape);
  auto size = numbers(spec.substr(colon + 1, at - colon - 1), 'x');
  if (size.empty() || size.size() > 2) fail("bad size in --part: " + spec);
  p.length_mm = size[0];
  // A single number serves for both sides, so "disc:50@..." is 50 mm in length and in width.
  p.width_mm = size.size() > 1 ? size[1] : size[0];
  std::string rest = spec.substr(at + 1);
  // Trailing ":flag" or ":key=value" options, in any order.
  for (auto c = rest.rfind(':'); c != std::string::npos; c = rest.rfind(':')) {
    // Options are taken from last to first and each overwrites the field, so when a key is
    // repeated the leftmost one wins.
    const std::string opt = rest.substr(c + 1);
    if (opt == "textured") p.textured = true;
    else if (opt == "metal") p.finish = velmo::scene::Finish::metal;
    else if (opt.rfind("shadow=", 0) == 0) p.shadow_mm = numbers(opt.substr(7), ',').at(0);
    else if (opt.rfind("color=", 0) == 0) {
      auto v = numbers(opt.substr(6), ',');
      if (v.size() != 3) fail("bad color in --part: " + spec);
      p.color = cv::Scalar(v[0], v[1], v[2]);
    } else fail("bad option in --part: " + opt);
    rest = rest.substr(0, c);
  }
  // Works only once the options are gone, because the angle is everything after the slash.
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    p.angle_deg = numbers(rest.substr(slash + 1), ',').at(0);
    rest = rest.substr(0, slash);
  }
  auto pos = numbers(rest, ',');
  if (pos.size() != 2) fail("bad position in --part: " + spec);
  p.x_mm = pos[0];
  p.y_mm = pos[1];
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  velmo::scene::SceneSpec spec;
  std::string out, sequence;
  int empty_frames = 8, placed_frames = 12;
  // Arguments apply in order: a repeated single setting keeps its last value, while --part,
  // --shadow and --cover add to their lists.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and moves it on, so the loop does not read the value again as an
    // option. The next argument is taken as it is, which lets negative numbers such as "--tilt -5"
    // through.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      return 0;
    } else if (a == "--out") out = value();
    else if (a == "--sequence") sequence = value();
    else if (a == "--size") {
      auto v = numbers(value(), 'x');
      // Testing before the cast to int keeps zero and negative sizes out of the frame.
      if (v.size() != 2 || v[0] < 1 || v[1] < 1) fail("bad --size");
      spec.frame_size = cv::Size(static_cast<int>(v[0]), static_cast<int>(v[1]));
    } else if (a == "--tilt") spec.tilt_deg = numbers(value(), ',').at(0);
    else if (a == "--tilt-dir") spec.tilt_dir_deg = numbers(value(), ',').at(0);
    else if (a == "--roll") spec.roll_deg = numbers(value(), ',').at(0);
    else if (a == "--exposure") spec.exposure = numbers(value(), ',').at(0);
    else if (a == "--wb") {
      auto v = numbers(value(), ',');
      if (v.size() != 3) fail("bad --wb");
      spec.wb_gain = cv::Vec3d(v[0], v[1], v[2]);
    } else if (a == "--noise") spec.noise_sigma = numbers(value(), ',').at(0);
    else if (a == "--seed") spec.noise_seed = static_cast<std::uint64_t>(numbers(value(), ',').at(0));
    else if (a == "--floor-seed") spec.floor_seed = static_cast<std::uint64_t>(numbers(value(), ',').at(0));
    else if (a == "--part") spec.parts.push_back(parse_part(value()));
    else if (a == "--floor") {
      auto v = numbers(value(), ',');
      if (v.size() != 3) fail("bad --floor");
      spec.floor_color = cv::Scalar(v[0], v[1], v[2]);
    } else if (a == "--light-dir") spec.shadow_dir_deg = numbers(value(), ',').at(0);
    else if (a == "--shadow") {
      auto v = numbers(value(), ',');
      if (v.size() != 4) fail("bad --shadow");
      velmo::scene::Shadow s;
      s.x_mm = v[0], s.y_mm = v[1], s.w_mm = v[2], s.h_mm = v[3];
      spec.shadows.push_back(s);
    } else if (a == "--cover") spec.covered_markers.push_back(static_cast<int>(numbers(value(), ',').at(0)));
    else if (a == "--empty-frames") empty_frames = static_cast<int>(numbers(value(), ',').at(0));
    else if (a == "--placed-frames") placed_frames = static_cast<int>(numbers(value(), ',').at(0));
    else fail("unknown option: " + a);
  }
  // The two tests are equal both when neither target is given and when both are, so one comparison
  // rejects both cases. An empty value counts as not given.
  if (out.empty() == sequence.empty()) fail("give exactly one of --out and --sequence");

  try {
    if (!out.empty()) {
      auto scene = velmo::scene::render_scene(spec);
      velmo::write_image(out, scene.frame);
      std::cout << out << "\n";
      return 0;
    }
    std::filesystem::create_directories(velmo::fileio::path_of(sequence));
    // The loop overwrites spec.parts on every frame, so the parsed parts are kept here for the
    // frames that show them.
    const auto parts = spec.parts;
    // The base seed is kept apart because the loop writes to spec.noise_seed; adding n to the
    // field itself would pile up the offsets. With seed 7 and 20 frames the seeds run from 7 to
    // 26, so a repeated run uses the same ones.
    const std::uint64_t seed = spec.noise_seed;
    for (int n = 0; n < empty_frames + placed_frames; ++n) {
      // With the defaults, frames 0 to 7 show the empty tray and frames 8 to 19 the placed parts.
      // Everything else in the spec except the noise seed stays the same over the sequence.
      spec.parts = n < empty_frames ? std::vector<velmo::scene::Part>{} : parts;
      spec.noise_seed = seed + static_cast<std::uint64_t>(n);  // fresh sensor noise each frame
      char name[32];
      // Zero padding makes the names sort in frame order up to frame_9999.png.
      std::snprintf(name, sizeof name, "frame_%04d.png", n);
      velmo::write_image(sequence + "/" + name, velmo::scene::render_scene(spec).frame);
    }
    // The path goes to standard output only after the last frame is written; an exception skips
    // this line and puts its message on standard error.
    std::cout << sequence << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
