// Commands built on the application context: the same flows the screens use.
#include <chrono>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "app/cli/cli.h"
#include "core/context/app_context.h"
#include "core/util/image_io.h"
#include "core/vision/measure.h"

namespace velmo::cli {

namespace {

std::unique_ptr<AppContext> open_context() {
  Settings s = Settings::load();
  return std::make_unique<AppContext>(std::move(s));
}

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

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

ItemId resolve_item(AppContext& ctx, const Args& a) {
  if (auto id = a.opt("item")) {
    ItemId item = 0;
    try {
      item = std::stoll(*id);
    } catch (...) {
      throw CliError("--item takes a number, got " + *id, 2);
    }
    if (!ctx.item_by_id(item)) throw CliError("no active item with id " + *id);
    return item;
  }
  if (auto sku = a.opt("sku")) {
    for (const auto& row : ctx.db().list_items())
      if (row.sku_number && *row.sku_number == *sku) return row.item_id;
    throw CliError("no active item with SKU " + *sku + " (add it with: items add --sku ...)");
  }
  throw CliError("usage: velmoidenta-cli enroll (--item ID | --sku S) IMAGE...", 2);
}

Json match_json(AppContext& ctx, const Match& m) {
  auto row = ctx.item_by_id(m.item_id);
  return Json{{"item_id", m.item_id}, {"label", row ? AppContext::label_of(*row) : ""}, {"score", m.score}};
}

}  // namespace

void register_context_commands(Registry& r) {
  r.add({"reference", "reference IMAGE", {}, [](const Args& a) {
           if (a.positional.size() != 1) throw CliError("usage: velmoidenta-cli reference IMAGE", 2);
           auto ctx = open_context();
           auto [ok, message] = ctx->capture_empty_reference(read_image(a.positional[0]));
           Json j{{"ok", ok}, {"message", message}};
           if (!ok) throw CliError(message, 1, j);
           return Output{j, message};
         }});

  r.add({"measure", "measure IMAGE [--crop OUT]", {"crop"}, [](const Args& a) {
           if (a.positional.size() != 1) throw CliError("usage: velmoidenta-cli measure IMAGE [--crop OUT]", 2);
           auto ctx = open_context();
           MeasuredCrop m = ctx->measure_preview(read_image(a.positional[0]));
           if (auto out = a.opt("crop"); out && m.crop) {
             cv::Mat bgr;
             cv::cvtColor(*m.crop, bgr, cv::COLOR_RGB2BGR);
             write_image(*out, bgr);
           }
           Json j{{"status", m.status}, {"footprint", footprint_json(m.footprint)}, {"message", opt_text(m.error)}};
           std::string text = m.status + ": " + (m.footprint ? footprint_text(m.footprint) : m.error.value_or(""));
           return Output{j, text};
         }});

  r.add({"enroll", "enroll (--item ID | --sku S) IMAGE...", {"item", "sku"}, [](const Args& a) {
           if (a.positional.empty()) throw CliError("usage: velmoidenta-cli enroll (--item ID | --sku S) IMAGE...", 2);
           auto ctx = open_context();
           ItemId item = resolve_item(*ctx, a);
           std::vector<cv::Mat> frames;
           for (const auto& p : a.positional) frames.push_back(read_image(p));
           try {
             int rows = ctx->train_item(item, frames);
             return Output{Json{{"item_id", item}, {"rows", rows}},
                           "item " + std::to_string(item) + ": " + std::to_string(rows) + " vectors stored"};
           } catch (const DuplicateImageError& e) {
             Json body{{"error", e.what()},
                       {"capture_index", e.capture_index ? Json(*e.capture_index) : Json(nullptr)}};
             throw CliError(e.what(), 3, body);
           }
         }});

  r.add({"identify", "identify IMAGE... [--poses N]", {"poses"}, [](const Args& a) {
           if (a.positional.empty()) throw CliError("usage: velmoidenta-cli identify IMAGE... [--poses N]", 2);
           int poses = 1;
           if (auto p = a.opt("poses")) {
             try {
               poses = std::stoi(*p);
             } catch (...) {
               poses = 0;
             }
             if (poses < 1) throw CliError("--poses takes a whole number of at least 1", 2);
           }
           auto ctx = open_context();
           ctx->warm_up();
           Json results = Json::array();
           std::string text;
           for (size_t start = 0; start < a.positional.size(); start += poses) {
             auto t0 = std::chrono::steady_clock::now();
             std::vector<std::string> group(a.positional.begin() + start,
                                            a.positional.begin() + std::min(a.positional.size(), start + poses));
             ctx->clear_scan_buffer();
             ScanResult res;
             std::vector<ItemId> pending;  // the tied pair while a re-pose is awaited
             std::vector<std::string> notes;
             for (const auto& path : group) {
               cv::Mat frame = read_image(path);
               if (!pending.empty()) {
                 // The operator re-posed the part: the capture settles the tie.
                 auto [winner, message] =
                     ctx->resolve_disambiguation(frame, pending);
                 notes.push_back(message);
                 if (winner) {
                   double score = 0;
                   for (const auto& c : res.candidates)
                     if (c.item_id == *winner) score = c.score;
                   res.confident = Match{*winner, score};
                   res.disambiguate.reset();
                   pending.clear();
                 }
                 continue;
               }
               Shot shot = ctx->prepare_scan_shot(frame);
               if (ctx->calibration_active() && !shot.footprint) {
                 notes.push_back("Pose not added: " + shot.note.value_or(""));
                 if (ctx->scan_buffer_count() == 0) res = ctx->scan(frame);
                 continue;
               }
               if (ctx->scan_buffer_count() > 0 && ctx->shot_is_duplicate_pose(shot)) {
                 notes.push_back("Same pose as before — not added");
                 continue;
               }
               if (ctx->scan_buffer_count() >= ctx->settings.max_scan_poses) {
                 notes.push_back("Pose buffer full — not added");
                 continue;
               }
               ctx->append_scan_shot(std::move(shot));
               res = ctx->scan_multi();
               if (res.disambiguate) pending.assign(res.disambiguate->begin(), res.disambiguate->end());
             }
             if (res.note) notes.insert(notes.begin(), *res.note);
             double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
             Json cands = Json::array();
             for (const auto& m : res.candidates) cands.push_back(match_json(*ctx, m));
             std::string note_text;
             for (const auto& n : notes) note_text += (note_text.empty() ? "" : "; ") + n;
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
                      {"elapsed_ms", ms}};
             results.push_back(one);
             text += group.front() + ": ";
             if (res.candidates.empty()) text += "no candidates";
             else {
               Json best = one["best"];
               char score[32];
               std::snprintf(score, sizeof score, "%.2f", best["score"].get<double>());
               text += std::string(res.confident ? "✓ " : "? ") + best["label"].get<std::string>() + " (" + score + ")";
             }
             if (!note_text.empty()) text += " — " + note_text;
             text += "\n";
           }
           return Output{Json{{"results", results}}, text};
         }});

  r.add({"source load", "source load [--replace]", {}, [](const Args& a) {
           auto ctx = open_context();
           std::vector<ItemRow> rows;
           try {
             rows = ctx->refresh_items(a.has("replace"));
           } catch (const MappingRequired& m) {
             std::string cols;
             for (const auto& c : m.columns) cols += (cols.empty() ? "" : ", ") + c;
             throw CliError(std::string(m.what()) + "; columns offered: " + cols +
                                " (set source.map_name and source.map_sku with config set)",
                            1, Json{{"error", m.what()}, {"columns", m.columns}});
           }
           if (ctx->last_source_error)
             throw CliError("the source could not be read: " + *ctx->last_source_error, 1,
                            Json{{"error", *ctx->last_source_error}});
           Json j{{"items", rows.size()}, {"marked_deleted", ctx->last_marked_deleted}};
           return Output{j, std::to_string(rows.size()) + " active items; " +
                                std::to_string(ctx->last_marked_deleted) + " no longer in the source"};
         }});

  r.add({"backup", "backup", {}, [](const Args&) {
           auto ctx = open_context();
           auto [ok, message] = ctx->backup_data();
           Json j{{"ok", ok}, {"message", message}};
           if (!ok) throw CliError(message, 1, j);
           return Output{j, message};
         }});
}

}  // namespace velmo::cli
