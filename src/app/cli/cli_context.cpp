// Commands built on the application context: the same flows the screens use.
#include <chrono>
#include <climits>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include <opencv2/imgproc.hpp>

#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/context/scan_session.h"
#include "core/context/training_session.h"
#include "core/util/fileio.h"
#include "core/util/image_io.h"
#include "core/util/stage_times.h"
#include "core/vision/measure.h"
#include "core/vision/segment.h"

namespace velmo::cli {

namespace {

// Loads the settings afresh for each command and gives the caller sole ownership. The commands
// check their positional arguments before calling it, so a wrong count is reported without loading
// anything.
std::unique_ptr<AppContext> open_context() {
  Settings s = Settings::load();
  return std::make_unique<AppContext>(std::move(s));
}

// Gives null, not an empty object, when nothing was measured. measure and identify both use it, so
// a changed key changes the output of both.
Json footprint_json(const std::optional<Dimensions>& d) {
  if (!d) return nullptr;
  return Json{{"length_mm", d->length_mm},
              {"width_mm", d->width_mm},
              {"area_mm2", d->area_mm2},
              {"aspect_ratio", d->aspect_ratio},
              {"perimeter_mm", d->perimeter_mm}};
}

std::string footprint_text(const std::optional<Dimensions>& d) {
  if (!d) return "no footprint";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f × %.1f mm, %.0f mm²", d->length_mm, d->width_mm, d->area_mm2);
  return buf;
}

// Lets a key stay in the object with null as its value when there is no text, so readers needn't
// test whether the key exists.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// A code's bytes may be anything: escaped, they are valid UTF-8 and one line.
Json code_json(const std::string& format, const std::string& text) {
  return Json{{"format", format}, {"text", escape_code_text(text)}};
}

// No codes give an empty array, not null. Corners become [x, y] pairs in the order the reader
// listed them.
Json codes_json(const std::vector<CodeShown>& codes) {
  Json out = Json::array();
  for (const auto& c : codes) {
    Json j = code_json(c.read.format, c.read.text);
    Json corners = Json::array();
    for (const auto& p : c.read.corners) corners.push_back(Json::array({p.x, p.y}));
    j["corners"] = corners;
    out.push_back(j);
  }
  return out;
}

bool is_image_name(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold in a non-ASCII name. Lowering makes ".JPG" match ".jpg".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> known = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"};
  return known.count(ext) > 0;
}

// The photos named on the command line: a folder stands for its images
// (sorted by name, not descending into subfolders) and @FILE for the paths
// listed in FILE, one a line; blank lines are skipped.
std::vector<std::string> image_paths(const std::vector<std::string>& args) {
  // Arguments are expanded in the order given, and that order decides which photos identify groups
  // together and which photo a capture index in enroll means.
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // A lone "@" is too short to name a list and falls through to be taken as a path.
    if (arg.size() > 1 && arg[0] == '@') {
      std::ifstream in(fileio::path_of(arg.substr(1)));
      if (!in) throw CliError("cannot read the list " + arg.substr(1));
      // Trailing carriage returns, spaces and tabs go, so a list with Windows line ends works: "a
      // b.jpg \r" gives "a b.jpg". Blanks at the start or inside a name are kept.
      for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Entries are taken as plain image paths: a folder or another @FILE named inside a list is
        // not expanded.
        if (!line.empty()) out.push_back(line);
      }
      continue;
    }
    // With an error code, is_directory answers false for a path it can't look up instead of
    // throwing; such a path is then passed on as a photo.
    std::error_code ec;
    const auto dir = fileio::path_of(arg);
    if (std::filesystem::is_directory(dir, ec)) {
      std::vector<std::string> found;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && is_image_name(e.path())) found.push_back(fileio::utf8_of(e.path()));
      if (ec) throw CliError("cannot list the folder " + arg);
      if (found.empty()) throw CliError("no images in the folder " + arg);
      // The directory iterator gives no fixed order, so without the sort the groups made by
      // --poses could differ between runs. The order is by bytes: IMG_10.jpg comes before
      // IMG_2.jpg.
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
      continue;
    }
    // Whether the file exists is not checked here; that shows when the command reads it.
    out.push_back(arg);
  }
  // Folders without images have thrown already, so with at least one argument this is reached when
  // the lists held nothing but blank lines.
  if (out.empty()) throw CliError("no images to read");
  return out;
}

// Turns --item or --sku into the id of an active item, or throws. Wrong use gives exit code 2; an
// item that isn't there gives 1.
ItemId resolve_item(AppContext& ctx, const Args& a) {
  if (auto id = a.opt("item")) {
    ItemId item = 0;
    if (a.opt("sku")) throw usage_error("give either --item or --sku, not both");
    try {
      // stoll throws both for text that doesn't start with a number and for one out of range;
      // either becomes a usage error rather than a general failure.
      item = std::stoll(*id);
    } catch (...) {
      throw usage_error("--item takes a number, got " + *id);
    }
    if (!ctx.item_by_id(item)) throw CliError("no active item with id " + *id);
    return item;
  }
  if (auto sku = a.opt("sku")) {
    // The SKU must match exactly, case included, and items without one are passed over. The first
    // matching row wins.
    for (const auto& row : ctx.db().list_items())
      if (row.sku_number && *row.sku_number == *sku) return row.item_id;
    throw CliError("no active item with SKU " + *sku + " (add it with: items add --sku ...)");
  }
  throw usage_error("enroll needs --item ID or --sku S");
}

// An item that can't be looked up still gives an entry: item_id and score come from the match, the
// label is empty and the rest null.
Json match_json(AppContext& ctx, const Match& m) {
  auto row = ctx.item_by_id(m.item_id);
  Json details = nullptr;
  if (row && row->details) {
    // Parsed with exceptions off, so text that isn't JSON yields a discarded value instead of
    // throwing, and is then passed on as a plain string. {"color": "red"} becomes an object, while
    // a bare word stays text.
    details = Json::parse(*row->details, nullptr, false);
    if (details.is_discarded()) details = *row->details;
  }
  return Json{{"item_id", m.item_id},
              {"label", row ? AppContext::label_of(*row) : ""},
              {"score", m.score},
              {"item_name", row ? opt_text(row->item_name) : Json(nullptr)},
              {"sku_number", row ? opt_text(row->sku_number) : Json(nullptr)},
              {"details", details}};
}

}  // namespace

// Registering only stores the descriptions and functions; no context is opened until a command
// runs. enroll, source load and backup are wrapped in as_job and so run on the job's thread, while
// reference, measure and identify run on the caller's.
void register_context_commands(Registry& r) {
  r.add({"reference", "reference IMAGE", "capture the empty-tray reference from a photo of the empty tray", {},
         "the outcome; --json: {\"ok\", \"message\"}", [](const Args& a) {
           if (a.positional.size() != 1) throw usage_error("reference needs one IMAGE");
           auto ctx = open_context();
           auto [ok, message] = ctx->capture_empty_reference(read_image(a.positional[0]));
           Json j{{"ok", ok}, {"message", message}};
           // The failure carries the same object as success, so with --json a reader finds "ok"
           // and "message" either way.
           if (!ok) throw CliError(message, 1, j);
           return Output{j, message};
         }});

  r.add({"measure", "measure IMAGE [--crop OUT]", "measure the part on one photo of the tray",
         {{"crop", "OUT", "also write the part's crop as the model sees it"}},
         "status: footprint (or why none); --json: {\"status\", \"footprint\": {\"length_mm\", \"width_mm\", "
         "\"area_mm2\", \"aspect_ratio\", \"perimeter_mm\"}, \"message\"}; exit 1 (same shape) when nothing "
         "was measured",
         [](const Args& a) {
           if (a.positional.size() != 1) throw usage_error("measure needs one IMAGE");
           auto ctx = open_context();
           MeasuredCrop m = ctx->measure_preview(read_image(a.positional[0]));
           // Comes before the check for a footprint, so a crop that exists is written even when
           // the measurement failed. Without a crop no file is written, and that alone is no
           // error.
           if (auto out = a.opt("crop"); out && m.crop) {
             cv::Mat bgr;
             // The crop is in RGB order; the channels are swapped to OpenCV's usual BGR before
             // writing, or red and blue would change places in the file.
             cv::cvtColor(*m.crop, bgr, cv::COLOR_RGB2BGR);
             write_image(*out, bgr);
           }
           Json j{{"status", m.status}, {"footprint", footprint_json(m.footprint)}, {"message", opt_text(m.error)}};
           std::string text = m.status + ": " + (m.footprint ? footprint_text(m.footprint) : m.error.value_or(""));
           // Thrown only after the JSON and text are complete, so the report still reaches
           // standard output and just the reason goes to standard error.
           if (!m.footprint) throw failed_report("nothing was measured: " + m.error.value_or(m.status), j, text);
           return Output{j, text};
         }});

  r.add({"enroll", "enroll (--item ID | --sku S) IMAGE... [--no-codes]", "train an item from photos of it on the tray; IMAGE may be a folder or @FILE (a list of paths)",
         {{"item", "ID", "the item to train, by id"}, {"sku", "S", "the item to train, by SKU"},
          {"no-codes", "", "read and record no codes on the photos"}},
         "ITEM: N vectors stored, and the codes recorded; --json: {\"item_id\", \"rows\", \"codes\": [[{\"format\", "
         "\"text\"}] per photo]}; a refused photo (its look, or a code recorded for another item) stores nothing: "
         "exit 3 and {\"error\", \"capture_index\", \"image\"}",
         as_job("Training", [](const Args& a) {
           if (a.positional.empty()) throw usage_error("enroll needs at least one IMAGE");
           // Expanded before the context is opened, so an unreadable list or an empty folder stops
           // the command early.
           const std::vector<std::string> photos = image_paths(a.positional);
           auto ctx = open_context();
           // Set on this context before the session is created from it, so the photos added below
           // are handled with code reading off.
           if (a.has("no-codes")) ctx->settings.read_codes = false;
           ItemId item = resolve_item(*ctx, a);
           // The screen's training session, all or nothing: one refused
           // photo stores none of them.
           TrainingSession session(*ctx);
           session.set_item(item);
           // Added in the order of the list, which is what lets a capture index in the outcome be
           // used as an index into photos. A file that can't be read throws here, before anything
           // is saved.
           for (const auto& p : photos) session.add(read_image(p), std::nullopt, std::nullopt, false);
           TrainingSaveOptions options;
           options.all_or_nothing = true;
           // Must be counted before the save; afterwards the item's older images couldn't be told
           // from the new ones.
           const size_t saved_before = ctx->db().saved_image_ids(item).size();
           const TrainingOutcome out = session.save(options);
           if (out.ok()) {
             // The photos' saved images are the item's newest.
             auto recorded = ctx->db().saved_image_codes(item);
             // Drops the entries of images saved earlier. With 5 before and 3 new photos, 8 come
             // back and the first 5 go, leaving one entry per new photo. The min keeps the erase
             // within the list should it be shorter than the earlier count.
             recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(std::min(saved_before, recorded.size())));
             Json codes = Json::array();
             std::string listed;
             for (const auto& capture : recorded) {
               // A photo without codes still adds its empty array, so the position in "codes"
               // matches the position of the photo.
               Json one = Json::array();
               for (const auto& c : capture) {
                 one.push_back(code_json(c.format, c.text));
                 listed += (listed.empty() ? "" : ", ") + c.format + " " + escape_code_text(c.text);
               }
               codes.push_back(one);
             }
             return Output{Json{{"item_id", item}, {"rows", out.vectors}, {"codes", codes}},
                           "item " + std::to_string(item) + ": " + std::to_string(out.vectors) + " vectors stored" +
                               (listed.empty() ? "" : "; codes recorded: " + listed)};
           }
           // Said only for several photos, where a reader might otherwise think the ones before
           // the refused one were kept.
           const std::string nothing = photos.size() > 1 ? "nothing was stored: " : "";
           // The index is checked for presence, sign and range before it is used on photos; when
           // it fails the test, "image" is null and the message names no file.
           const bool known = out.capture_index && *out.capture_index >= 0 &&
                              static_cast<size_t>(*out.capture_index) < photos.size();
           const Json image = known ? Json(photos[*out.capture_index]) : Json(nullptr);
           const Json index = out.capture_index ? Json(*out.capture_index) : Json(nullptr);
           switch (out.stop) {
             case TrainingOutcome::Stop::refused:
               // Say which photo it was.
               throw CliError(nothing + (known ? photos[*out.capture_index] + " was refused: " : std::string()) +
                                  out.message,
                              EXIT_DUPLICATE, Json{{"error", out.message}, {"capture_index", index}, {"image", image}});
             case TrainingOutcome::Stop::not_measured:
               // Name the photo by its file, as the refusal does.
               throw CliError(nothing + (known ? photos[*out.capture_index] + ": " + out.reason : out.message),
                              EXIT_FAILED, Json{{"error", out.reason}, {"capture_index", index}, {"image", image}});
             case TrainingOutcome::Stop::archive:
               // No body is given here or in the cases below, so with --json report builds an
               // object holding just "error" with this message.
               throw CliError(nothing + "the training photos can't be saved: " + out.message);
             case TrainingOutcome::Stop::busy:
               throw CliError(nothing + "the catalog is busy in another program (" + out.message + "); try again in a moment");
             default:
               throw CliError(nothing + out.message);
           }
         }),
         "3 a refused duplicate (nothing stored)"});

  r.add({"identify", "identify IMAGE... [--poses N] [--no-codes]", "identify the part on each photo; IMAGE may be a folder or @FILE (a list of paths)",
         {{"poses", "N", "take the photos N at a time as poses of one part (one result per group)"},
          {"no-codes", "", "read no codes on the parts (a scan by picture alone, for speed tests)"}},
         "per photo (or group): ✓ (confident) or ? (best guess), label and score, notes; --json: {\"results\": "
         "[{\"images\", \"confident\", \"best\", \"candidates\": [{\"item_id\", \"label\", \"score\", "
         "\"item_name\", \"sku_number\", \"details\"}], \"measured\", \"size_mismatch\", \"note\", "
         "\"disambiguate\", \"checks\": [{\"item_id\", \"score\", \"inliers\", \"difference\", \"combined\"}], "
         "\"withheld\", \"size_conflict\", \"codes\": [{\"format\", \"text\", \"corners\"}], \"matched_by\", "
         "\"code_message\", \"error\", \"elapsed_ms\" (from the decoded frames), \"read_ms\", \"stages\": "
         "{\"calibrate_ms\", \"segment_ms\", \"embed_ms\", \"verify_ms\", \"match_ms\"}}]}; exit 1 (same shape) when no "
         "photo could be identified",
         [](const Args& a) {
           if (a.positional.empty()) throw usage_error("identify needs at least one IMAGE");
           int poses = 1;
           if (auto p = a.opt("poses")) {
             try {
               poses = std::stoi(*p);
             } catch (...) {
               // Text that isn't a number is turned into 0, so it meets the same check and message
               // as a number below 1.
               poses = 0;
             }
             if (poses < 1) throw usage_error("--poses takes a whole number of at least 1");
           }
           const std::vector<std::string> photos = image_paths(a.positional);
           auto ctx = open_context();
           if (a.has("no-codes")) ctx->settings.read_codes = false;
           // Called before any clock starts, so the time it takes is not counted in the first
           // query's elapsed_ms.
           ctx->warm_up();
           Json results = Json::array();
           std::string text;
           // Counts queries, not photos: a group of three poses adds at most one.
           size_t identified = 0;
           using Clock = std::chrono::steady_clock;
           auto ms_since = [](Clock::time_point t) {
             return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
           };
           // The last group takes what is left: 7 photos with --poses 3 make groups of 3, 3 and 1.
           // With the default of 1 each photo is its own query.
           for (size_t start = 0; start < photos.size(); start += poses) {
             std::vector<std::string> group(photos.begin() + start,
                                            photos.begin() + std::min(photos.size(), start + poses));
             // Reading and decoding the files is reported apart: elapsed_ms
             // is the scan itself, from decoded frames on.
             auto r0 = Clock::now();
             std::vector<cv::Mat> decoded;
             std::optional<std::string> read_error;
             // A failed read is remembered rather than thrown, so the other groups still run. One
             // unreadable file fails its whole group.
             try {
               for (const auto& path : group) decoded.push_back(read_image(path));
             } catch (const std::exception& e) {
               read_error = e.what();
             }
             const double read_ms = ms_since(r0);
             // A new tally for each query, so the stage times of one group don't add up with those
             // of the one before.
             stage_times::Tally stages;
             const stage_times::Collect collect(stages);
             auto t0 = Clock::now();
             // One session per group: the poses of one part, as Scan & Find holds them.
             ScanSession session(*ctx);
             ScanResult res;
             std::vector<std::string> notes;
             bool no_part = false;              // the tray was empty on every photo of the group
             std::optional<std::string> error;  // this query failed; the others go on
             try {
             // Thrown inside the try, so a photo that couldn't be read ends up in error the same
             // way as a scan that failed.
             if (read_error) throw std::runtime_error(*read_error);
             for (const cv::Mat& frame : decoded) {
               const CaptureOutcome out = session.capture(frame);
               switch (out.kind) {
                 case CaptureOutcome::Kind::tie_resolved:
                 case CaptureOutcome::Kind::still_ambiguous:
                   notes.push_back(out.message);
                   break;
                 case CaptureOutcome::Kind::rejected:
                   // True only while no pose is held: an empty tray after a good pose doesn't turn
                   // the group into "no part found".
                   no_part = out.status == seg::EMPTY && session.poses().empty();
                   notes.push_back("Pose not added: " + out.reason.value_or(""));
                   // Nothing held yet: the photo's reason is all there is to say.
                   if (!out.result) {
                     res = ScanResult{};
                     res.note = out.reason;
                   }
                   break;
                 case CaptureOutcome::Kind::pose:
                   // A pose was taken from this photo, so an empty tray seen earlier in the group
                   // no longer describes it.
                   no_part = false;
                   if (out.route == PoseRoute::duplicate) notes.push_back("Same pose as before — not added");
                   if (out.route == PoseRoute::full) notes.push_back("Pose buffer full — not added");
                   break;
               }
               // Each outcome with a result replaces the one before, so after the loop res is the
               // latest answer for the whole group.
               if (out.result) res = *out.result;
             }
             } catch (const std::exception& e) {
               error = e.what();
               // Cleared so an error is not reported together with candidates from the photos that
               // went through before it.
               res = ScanResult{};
             }
             // With calibration on, a query where no part was measured
             // (markers missing, no reference, an empty tray) found nothing,
             // whatever the appearance fallback ranks first.
             if (!error && !res.candidates.empty() && (res.measured || !ctx->settings.calibration.enabled))
               ++identified;
             // Put in front, so the note on the result is read before the remarks on single poses.
             if (res.note) notes.insert(notes.begin(), *res.note);
             // Taken before the JSON is built, so looking up the matched items for the report is
             // not part of the scan's time.
             double ms = ms_since(t0);
             Json cands = Json::array();
             for (const auto& m : res.candidates) cands.push_back(match_json(*ctx, m));
             Json checks = Json::array();
             for (const auto& k : res.checks)
               checks.push_back({{"item_id", k.item_id},
                                 {"score", k.score},
                                 {"inliers", k.inliers},
                                 {"difference", k.difference ? Json(*k.difference) : Json(nullptr)},
                                 {"combined", k.combined}});
             std::string note_text;
             for (const auto& n : notes) note_text += (note_text.empty() ? "" : "; ") + n;
             // The same keys are written for every query, failed ones included, with null, false
             // or an empty list where there is nothing to say. "best" is the confident match if
             // there is one, else the first candidate.
             Json one{{"images", group},
                      {"confident", res.confident.has_value()},
                      {"best", res.candidates.empty() ? Json(nullptr)
                                                      : match_json(*ctx, res.confident ? *res.confident
                                                                                       : res.candidates[0])},
                      {"candidates", cands},
                      {"measured", footprint_json(res.measured)},
                      {"size_mismatch", res.size_mismatch},
                      {"note", note_text.empty() ? Json(nullptr) : Json(note_text)},
                      {"disambiguate", res.disambiguate ? Json{(*res.disambiguate)[0], (*res.disambiguate)[1]}
                                                        : Json(nullptr)},
                      {"checks", checks},
                      {"withheld", res.withheld ? Json(*res.withheld) : Json(nullptr)},
                      {"size_conflict", res.size_conflict},
                      {"codes", codes_json(res.codes)},
                      {"matched_by", opt_text(res.matched_by)},
                      {"code_message", opt_text(res.code_message)},
                      {"error", error ? Json(*error) : Json(nullptr)},
                      {"elapsed_ms", ms},
                      {"read_ms", read_ms},
                      {"stages",
                       {{"calibrate_ms", stages.calibrate_ms},
                        {"segment_ms", stages.segment_ms},
                        {"embed_ms", stages.embed_ms},
                        {"verify_ms", stages.verify_ms},
                        {"match_ms", stages.match_ms}}}};
             results.push_back(one);
             text += group.front() + ": ";
             if (error) text += "failed: " + *error;
             else if (res.candidates.empty()) text += no_part ? "no part found" : "no candidates";
             else {
               // Read back from the object above, so text and JSON name the same match. It can't
               // be null here, since this branch needs at least one candidate. A score of 0.876 is
               // shown as 0.88.
               Json best = one["best"];
               char score[32];
               std::snprintf(score, sizeof score, "%.2f", best["score"].get<double>());
               text += std::string(res.confident ? "✓ " : "? ") + best["label"].get<std::string>() + " (" + score + ")";
             }
             if (res.size_mismatch) text += " — ⚠ size mismatch — verify";
             // Each code with what it named; a decision the size contradicts says so.
             for (const auto& c : res.codes) text += " — " + c.label;
             // An absent value compares unequal to the text, so no separate check for withheld is
             // needed; code_message is dereferenced and does need one.
             if (res.withheld == "code_size" && res.code_message) text += " — " + *res.code_message;
             if (!note_text.empty()) text += " — " + note_text;
             text += "\n";
           }
           // A batch fails only when not one query could be identified.
           if (identified == 0) throw failed_report("no image could be identified", Json{{"results", results}}, text);
           // Reached when at least one query was identified, so the exit code is 0 even if others
           // failed; those carry their reason in "error".
           return Output{Json{{"results", results}}, text};
         }});

  r.add({"source load", "source load [--replace --yes]", "sync the catalog from the configured data source",
         {{"replace", "", "wipe the catalog first: every item with its training photos, every vector and scan-history entry"},
          {"yes", "", "confirm --replace"}},
         "N active items; M no longer in the source (with how many of them were trained); --json: {\"items\", "
         "\"marked_deleted\", \"trained_marked_deleted\"}",
         as_job("Loading the catalog", [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("source load takes options only");
           auto ctx = open_context();
           // Stops before anything is changed: this branch just counts what would be lost and
           // throws. --yes without --replace has no effect.
           if (a.has("replace") && !a.has("yes")) {
             const size_t items = ctx->db().list_items(true).size();
             const size_t vectors = ctx->db().all_vectors().item_ids.size();
             // The largest int serves as the limit, so the count isn't cut short by a page size.
             const size_t history = ctx->db().recent_scans(INT_MAX).size();
             // The body's "error" is a fixed phrase with the counts as separate numbers, so a
             // script needn't take them out of the sentence.
             throw CliError("source load --replace wipes " + std::to_string(items) + " item(s), their training photos, " +
                                std::to_string(vectors) + " vector(s) and the scan history of " +
                                std::to_string(history) + " item(s) before loading; run again with --yes to go ahead",
                            EXIT_FAILED,
                            Json{{"error", "confirmation required"}, {"items", items}, {"vectors", vectors},
                                 {"history", history}});
           }
           // Trained items the load is about to mark deleted are worth a word.
           std::set<ItemId> trained;
           {
             // Collected before the refresh, since items marked deleted by it would no longer be
             // in the active list. Items without vectors are absent from counts and so not
             // trained.
             auto counts = vector_counts(ctx->db());
             for (const auto& row : ctx->db().list_items())
               if (counts.count(row.item_id)) trained.insert(row.item_id);
           }
           RefreshResult synced;
           try {
             synced = ctx->refresh_items(a.has("replace"));
           } catch (const MappingRequired& m) {
             // The columns are listed in the message and given as an array in the body, so the
             // user can pick names for the two settings without opening the source.
             std::string cols;
             for (const auto& c : m.columns) cols += (cols.empty() ? "" : ", ") + c;
             throw CliError(std::string(m.what()) + "; columns offered: " + cols +
                                " (set source.map_name and source.map_sku with config set)",
                            1, Json{{"error", m.what()}, {"columns", m.columns}});
           }
           const std::vector<ItemRow>& rows = synced.items;
           // A source that couldn't be read comes back as a value, not an exception, and is turned
           // into a failure here, before any counts are reported.
           if (const auto& why = synced.source_error) {
             // A reason that already says what became of the catalog stands alone.
             const bool says_unchanged = why->find("catalog was left unchanged") != std::string::npos;
             // Looks for the phrase in the reason itself, so the sentence isn't said twice. The
             // body keeps the bare reason in either case.
             throw CliError(says_unchanged ? *why : "the source could not be read: " + *why + "; the catalog was left unchanged",
                            EXIT_FAILED, Json{{"error", *why}});
           }
           size_t trained_gone = 0;
           // Skipped with --replace: the catalog was wiped first, so there is no kept training to
           // speak of.
           if (synced.marked_deleted > 0 && !a.has("replace")) {
             std::set<ItemId> active;
             for (const auto& row : rows) active.insert(row.item_id);
             // Adds 1 for each trained item missing from the active rows: trained 3, 7 and 9 with
             // 3 and 9 still active gives 1.
             for (ItemId id : trained) trained_gone += active.count(id) ? 0 : 1;
           }
           Json j{{"items", rows.size()},
                  {"marked_deleted", synced.marked_deleted},
                  {"trained_marked_deleted", trained_gone}};
           std::string text = std::to_string(rows.size()) + " active items; " +
                              std::to_string(synced.marked_deleted) + " no longer in the source";
           if (trained_gone > 0)
             text += ", " + std::to_string(trained_gone) +
                     " of them trained (their training is kept with the deleted item)";
           return Output{j, text};
         })});

  r.add({"backup", "backup", "back up the data folder into backup_path", {},
         "the outcome; --json: {\"ok\", \"message\"}", as_job("Backing up", [](const Args& a) {
           if (!a.positional.empty()) throw usage_error("backup takes no arguments");
           auto ctx = open_context();
           // Checked before backup_data is called, so the user gets the command that sets the
           // folder instead of a failed backup.
           if (ctx->settings.backup_path.empty())
             throw CliError("no backup folder is set: set backup_path with: velmoidenta-cli config set backup_path "
                            "'\"/path/to/folder\"'");
           auto [ok, message] = ctx->backup_data();
           Json j{{"ok", ok}, {"message", message}};
           // As with reference, the outcome object goes along as the body, so the JSON shape is
           // the same whether the backup worked or not.
           if (!ok) throw CliError(message, 1, j);
           return Output{j, message};
         })});
}

}  // namespace velmo::cli
