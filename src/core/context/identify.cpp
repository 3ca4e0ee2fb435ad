// Identification flow: shots, the pose buffer, size-first or appearance
// ranking, and the re-pose disambiguation of size variants.
#include <algorithm>
#include <cmath>
#include <future>

#include <opencv2/imgproc.hpp>

#include "core/context/app_context.h"
#include "core/match/match.h"
#include "core/match/verify.h"
#include "core/util/foreground.h"
#include "core/util/image_io.h"
#include "core/util/log.h"
#include "core/util/stage_times.h"
#include "core/vision/dimension_infer.h"
#include "core/vision/preprocess.h"
#include "core/vision/segment.h"

namespace velmo {

namespace {

// Sums in float and stops at the shorter vector, so an empty vector gives 0 rather than an error.
// Nothing is normalised here: the result is a cosine only when both vectors already have unit
// length.
double dot(const Vector& a, const Vector& b) {
  const size_t n = std::min(a.size(), b.size());
  float s = 0.f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// An error outranks the status; the result is empty only when the measurement left neither.
std::optional<std::string> reason_of(const MeasuredCrop& m) {
  if (m.error) return m.error;
  return m.status;
}

// Codes on the part, read beside the embedding when the settings ask for it.
PendingCodes start_codes(AppContext& ctx, const cv::Mat& frame,
                                               const std::optional<cv::Rect>& box) {
  // With code reading off the callers still get a PendingCodes, so they can call get() on it
  // without asking whether a reading was started.
  if (!ctx.settings.read_codes) return {};
  return ctx.read_codes_async(frame, box, ctx.settings.read_printed_numbers);
}

// Gives appearance matches the shape of a size-first result, so _verify serves both routes. The
// order is kept and the one score fills both score fields.
MatchResult as_result(const std::vector<Match>& matches) {
  MatchResult r;
  for (const auto& m : matches) r.candidates.push_back({m.item_id, m.score, m.score, std::nullopt, std::nullopt});
  return r;
}

}  // namespace

// Returns one entry per stored capture, in row order, cached until _verify clears the cache. A
// capture that yields no features still gets an empty entry, because the position of an entry is
// what ties a row to its archived photo.
const std::vector<LocalFeatures>& AppContext::_item_features(ItemId item_id) {
  if (auto it = features_.find(item_id); it != features_.end()) return it->second;
  std::vector<LocalFeatures> out;
  const auto rows = db_->capture_features(item_id);
  std::optional<std::vector<std::string>> files;  // read once, when a capture needs rebuilding
  for (const auto& row : rows) {
    if (row.features) {
      // A blob that cannot be decoded throws before anything is added to the list, so the row
      // falls through to the rebuild below with its place still open.
      try {
        out.push_back(features_from_blob(*row.features));
        continue;
      } catch (const std::exception& e) {
        debuglog::error("features of item " + std::to_string(item_id) + ": " + e.what() + "; built again");
      }
    }
    // Captures stored before features were kept: built from the archived
    // photo, which is the k-th photo only while the archive holds one photo
    // per saved image.
    if (!files) {
      try {
        files = archive_files(item_id);
      } catch (const std::exception& e) {
        debuglog::error("features of item " + std::to_string(item_id) + ": " + e.what());
        // An empty list stands for an unreadable archive. There is at least one row here, so it
        // fails the count check below, and the archive is not asked again for the remaining rows.
        files.emplace();
      }
      // With 3 rows and 2 photos nothing tells which photo is gone: if it was the first, photo 0
      // would belong to row 1. Features of the wrong picture are worse than none.
      if (files->size() != rows.size())
        debuglog::error("features of item " + std::to_string(item_id) + ": " + std::to_string(files->size()) +
                        " archived photos for " + std::to_string(rows.size()) +
                        " saved images; its missing features are not built");
    }
    // Each earlier row added exactly one entry, so the size is the index of the current row: after
    // rows 0 and 1 it is 2.
    const std::size_t k = out.size();
    if (files->size() != rows.size()) {
      out.emplace_back();
      continue;
    }
    cv::Mat frame;
    try {
      frame = read_image((*files)[k], cv::IMREAD_COLOR);
    } catch (const std::exception& e) {
      debuglog::error("features of item " + std::to_string(item_id) + ": cannot read " + (*files)[k] + ": " +
                      e.what() + "; skipped");
      // Holds the place of the unreadable photo; without it the next row would compute the same k
      // and take this row's photo.
      out.emplace_back();
      continue;
    }
    // Built through the same crop choice as a scan's query, so both sides show the part alike.
    out.push_back(compute_local_features(_feature_crop(frame)));
    try {
      // Not worth a wait on the interface thread: another try comes with the next read.
      db_->put_capture_features(row.vector_id, features_to_blob(out.back()), false);
    } catch (const std::exception& e) {
      debuglog::debug("features of item " + std::to_string(item_id) + " not stored: " + e.what());
    }
  }
  // An item without captures is cached too, as an empty list, and does not cost a database query
  // on each scan.
  return features_[item_id] = std::move(out);
}

// With calibration active a frame that gives no crop yields an empty image; it does not fall back
// to the appearance picture as prepare_scan_shot does.
cv::Mat AppContext::_feature_crop(const cv::Mat& frame) {
  if (calibration_active()) {
    MeasuredCrop m = _measure_and_crop(frame);
    return m.crop ? *m.crop : cv::Mat();
  }
  return _appearance_image(frame);
}

// Scores the ranked candidates again by local features and builds the scan's result from those
// checks. The query pointers are only borrowed and must stay valid for the call.
ScanResult AppContext::_verify(const MatchResult& r, const std::vector<const LocalFeatures*>& queries) {
  const stage_times::Stage timed(&stage_times::Tally::verify_ms);
  const std::uint64_t data_version = db_->data_version();
  // Either version moving empties the whole cache. This has to come before the candidates are
  // gathered, since they hold pointers into the cached lists.
  if (features_version_ != db_->catalog_version() || features_data_version_ != data_version) {
    features_.clear();
    features_version_ = db_->catalog_version();
    features_data_version_ = data_version;
  }
  const VerifyConfig cfg;
  std::vector<CandidateFeatures> cands;
  for (const auto& c : r.candidates) {
    CandidateFeatures cf{c, {}};
    // The size of cands is the rank of the current candidate, so only the first cfg.candidates
    // load features, which may mean rebuilding them from photos. Later ones go in with no
    // captures.
    if (static_cast<int>(cands.size()) < cfg.candidates)
      for (const auto& f : _item_features(c.item_id)) cf.captures.push_back(&f);
    cands.push_back(std::move(cf));
  }
  Verification v = verify_candidates(queries, cands, cfg);
  // Items that no longer exist leave before judge runs, so a gone item can neither be named nor
  // count as the runner-up.
  std::erase_if(v.checks, [&](const CandidateCheck& k) { return !item_by_id(k.item_id); });
  ScanResult res;
  for (const auto& k : v.checks) res.candidates.push_back({k.item_id, k.score});
  judge(res, v, settings.match_threshold, settings.match_margin);
  // The result is built afresh from the checks, so the flag found by the size ranking has to be
  // carried over by hand.
  res.size_mismatch = r.size_mismatch;
  return res;
}

std::vector<Match> AppContext::_drop_gone(std::vector<Match> matches) {
  std::erase_if(matches, [&](const Match& m) { return !item_by_id(m.item_id); });
  return matches;
}

// 0 in the settings means the default of 4; other values are held to 3 to 5, so 1 gives 3 and 9
// gives 5.
int AppContext::top_k() const {
  int k = settings.scan_matches_shown;
  if (k == 0) k = 4;
  return std::clamp(k, 3, 5);
}

// The tray outline is passed on only in tray mode; one left in the settings from earlier use has
// no effect otherwise.
cv::Mat AppContext::_appearance_image(const cv::Mat& frame) const {
  std::optional<TrayRegion> region;
  std::optional<TrayPolygon> polygon;
  if (settings.tray_mode) {
    region = settings.tray_region;
    polygon = settings.tray_polygon;
  }
  return preprocess(frame, settings.color_variant, region, polygon);
}

Vector AppContext::_embed_frame(const cv::Mat& frame) {
  return log_errors("AppContext._embed_frame", [&] { return embedder().embed(_appearance_image(frame)); });
}

// Does not touch the scan buffer: append_scan_shot adds the shot separately, which lets route_pose
// look at it first.
Shot AppContext::prepare_scan_shot(const cv::Mat& frame) {
  return log_errors("AppContext.prepare_scan_shot", [&] {
    Shot shot;
    shot.frame = frame;
    if (calibration_active()) {
      MeasuredCrop m = _measure_and_crop(frame);
      if (m.crop) {
        // Started before the embedding so the two run side by side; get() at the end waits for
        // whichever codes are still being read.
        auto codes = start_codes(*this, frame, m.frame_box);
        shot.vector = embedder().embed(*m.crop);
        shot.features = compute_local_features(*m.crop);
        shot.footprint = m.footprint;
        cv::cvtColor(*m.crop, shot.crop_bgr, cv::COLOR_RGB2BGR);
        shot.status = "ok";
        shot.codes = codes.get();
        return shot;
      }
      // The shot goes on with the appearance picture but keeps the reason and has no footprint.
      // While calibration is active, route_pose rejects such a shot.
      shot.note = reason_of(m);
      shot.status = m.status;
    }
    // An empty tray carries no code.
    auto codes = shot.status == seg::EMPTY ? PendingCodes{} : start_codes(*this, frame, std::nullopt);
    cv::Mat rgb = _appearance_image(frame);
    shot.vector = embedder().embed(rgb);
    shot.features = compute_local_features(rgb);
    cv::cvtColor(rgb, shot.crop_bgr, cv::COLOR_RGB2BGR);
    shot.codes = codes.get();
    return shot;
  });
}

// Adds without checking for duplicates or the pose limit; route_pose does both beforehand. Returns
// the new count.
int AppContext::append_scan_shot(Shot shot) {
  scan_buffer.push_back(std::move(shot));
  return static_cast<int>(scan_buffer.size());
}

int AppContext::add_scan_shot(const cv::Mat& frame) { return append_scan_shot(prepare_scan_shot(frame)); }

bool AppContext::shot_is_duplicate_pose(const Shot& shot) {
  for (const auto& s : scan_buffer) {
    double c = dot(s.vector, shot.vector);
    if (c >= settings.duplicate_threshold) return true;
    if (c >= settings.pose_duplicate_floor && s.footprint && shot.footprint &&
        _footprints_match(s.footprint, shot.footprint, settings.calibration.t_len))
      return true;
  }
  return false;
}

// True only if the item is the single best match in the whole catalog and also reaches the floor;
// being a close second is a no. route_pose takes a no as the sign of a new part.
bool AppContext::shot_matches_item(const Shot& shot, ItemId item_id) {
  return log_errors("AppContext.shot_matches_item", [&] {
    if (calibration_active() && shot.footprint) {
      const auto& v = all_vectors_with_dims();
      MatchResult r = identify(shot.vector, shot.footprint, v.matrix, v.item_ids, v.footprints, settings.calibration, 1);
      auto best = r.best();
      return best && best->item_id == item_id && best->confidence >= settings.same_item_floor;
    }
    const auto& v = all_vectors();
    auto m = search(shot.vector, v.matrix, v.item_ids, 1);
    return !m.empty() && m[0].item_id == item_id && m[0].score >= settings.same_item_floor;
  });
}

ScanResult AppContext::scan_multi() {
  return log_errors("AppContext.scan_multi", [&] {
    // Any setting other than "mean" is treated as "max".
    const std::string combine = settings.scan_combine == "mean" ? "mean" : "max";
    if (scan_buffer.empty()) return ScanResult{};
    std::vector<const LocalFeatures*> features;
    for (const auto& s : scan_buffer) features.push_back(&s.features);
    // The codes of every pose count: a label may show on one face only.
    std::vector<CodeRead> codes;
    std::vector<Dimensions> measured;
    // Pointers into the buffer's shots, as with the features above: the buffer must not change
    // until the codes have been applied.
    std::vector<const Vector*> vectors;
    for (const auto& s : scan_buffer) {
      codes.insert(codes.end(), s.codes.begin(), s.codes.end());
      if (s.footprint) measured.push_back(*s.footprint);
      vectors.push_back(&s.vector);
    }
    if (calibration_active()) {
      std::vector<ShotQuery> shots;
      for (const auto& s : scan_buffer) shots.emplace_back(s.vector, s.footprint);
      const auto& v = all_vectors_with_dims();
      MatchResult r = identify_multi(shots, v.matrix, v.item_ids, v.footprints, settings.calibration, top_k(), combine);
      ScanResult res = _verify(r, features);
      // The result shows the first measured pose, while _apply_codes below gets the footprints of
      // all poses.
      for (const auto& s : scan_buffer)
        if (s.footprint) {
          res.measured = s.footprint;
          break;
        }
      // Must run before the codes are applied: a code that decides the item clears the question
      // set here.
      _maybe_disambiguate(res);
      _apply_codes(res, codes, measured, vectors);
      return res;
    }
    std::vector<Vector> queries;
    for (const auto& s : scan_buffer) queries.push_back(s.vector);
    const auto& v = all_vectors();
    auto matches = search_multi(queries, v.matrix, v.item_ids, top_k(), combine);
    ScanResult res = _verify(as_result(matches), features);
    _apply_codes(res, codes, measured, vectors);
    return res;
  });
}

ScanResult AppContext::_appearance_scan(const cv::Mat& frame) {
  return log_errors("AppContext._appearance_scan", [&] {
    auto codes = start_codes(*this, frame, std::nullopt);
    cv::Mat rgb = _appearance_image(frame);
    Vector q = embedder().embed(rgb);
    const LocalFeatures f = compute_local_features(rgb);
    const auto& v = all_vectors();
    // No footprint goes along on this route, so a code found here is not checked against a
    // measured pose.
    ScanResult res = _verify(as_result(search(q, v.matrix, v.item_ids, top_k())), {&f});
    _apply_codes(res, codes.get(), {}, {&q});
    return res;
  });
}

ScanResult AppContext::scan(const cv::Mat& frame) {
  return log_errors("AppContext.scan", [&] {
    const foreground::Scope scanning;  // a background sync waits meanwhile
    if (calibration_active()) {
      MeasuredCrop m = _measure_and_crop(frame);
      if (m.crop) {
        auto codes = start_codes(*this, frame, m.frame_box);
        Vector q = embedder().embed(*m.crop);
        const LocalFeatures f = compute_local_features(*m.crop);
        const auto& v = all_vectors_with_dims();
        MatchResult r = identify(q, m.footprint, v.matrix, v.item_ids, v.footprints, settings.calibration);
        ScanResult res = _verify(r, {&f});
        res.measured = m.footprint;
        _maybe_disambiguate(res);
        std::vector<Dimensions> measured;
        if (m.footprint) measured.push_back(*m.footprint);
        _apply_codes(res, codes.get(), measured, {&q});
        return res;
      }
      // An empty tray names no part: the appearance fallback is for frames
      // that could not be measured, not for a tray with nothing on it.
      ScanResult res = m.status == seg::EMPTY ? ScanResult{} : _appearance_scan(frame);
      // Set after the fallback, so an appearance result still tells why the part was not measured.
      res.note = reason_of(m);
      return res;
    }
    return _appearance_scan(frame);
  });
}

// Gives a box only when the status is complete and all three sizes are stored, in stored order,
// not sorted.
std::optional<Triple> AppContext::_box_dims(const std::optional<ItemRow>& row) {
  if (!row || !row->dims_status || *row->dims_status != dims::COMPLETE) return std::nullopt;
  if (!row->dim_a_mm || !row->dim_b_mm || !row->dim_c_mm) return std::nullopt;
  return Triple{*row->dim_a_mm, *row->dim_b_mm, *row->dim_c_mm};
}

// A missing box counts as different. Sizes are sorted first, so 40x20x10 equals 10x40x20. Each
// pair is compared relative to the larger: 10 against 12 is 2/12, about 0.17, which differs at a
// tolerance of 0.1.
bool AppContext::_boxes_differ(const std::optional<Triple>& a, const std::optional<Triple>& b) {
  if (!a || !b) return true;
  Triple x = *a, y = *b;
  std::sort(x.begin(), x.end(), std::greater<>());
  std::sort(y.begin(), y.end(), std::greater<>());
  for (int i = 0; i < 3; ++i) {
    // The small floor keeps two zero sizes from dividing zero by zero.
    double den = std::max({std::fabs(x[i]), std::fabs(y[i]), 1e-6});
    if (std::fabs(x[i] - y[i]) / den > settings.calibration.dim_cluster_tol) return true;
  }
  return false;
}

// Asks for another pose only when the two best both pass the match threshold, lie within the gap
// and have known boxes that differ. With a gap of 0.03, scores of 0.91 and 0.89 qualify.
void AppContext::_maybe_disambiguate(ScanResult& result) {
  if (result.candidates.size() < 2) return;
  const Match& top = result.candidates[0];
  const Match& second = result.candidates[1];
  if (top.score < settings.match_threshold || second.score < settings.match_threshold) return;
  if (std::fabs(top.score - second.score) > settings.calibration.disambig_gap) return;
  auto a = _box_dims(item_by_id(top.item_id));
  auto b = _box_dims(item_by_id(second.item_id));
  // Needed although _boxes_differ accepts missing boxes: it would call them different, and
  // resolve_disambiguation could not test an item without a box.
  if (!a || !b) return;
  if (_boxes_differ(a, b)) result.disambiguate = std::array<ItemId, 2>{top.item_id, second.item_id};
}

// Measures the part in its new pose and keeps the candidates whose box could show that footprint.
// An item comes back only if exactly one is left; otherwise the text says why not.
std::pair<std::optional<ItemId>, std::string> AppContext::resolve_disambiguation(
    const cv::Mat& frame, const std::vector<ItemId>& candidate_ids) {
  return log_errors("AppContext.resolve_disambiguation", [&]() -> std::pair<std::optional<ItemId>, std::string> {
    MeasuredCrop m = _measure_and_crop(frame);
    if (!m.footprint) return {std::nullopt, reason_of(m).value_or("")};
    Footprint fp{m.footprint->length_mm, m.footprint->width_mm};
    std::vector<ItemId> kept;
    for (ItemId id : candidate_ids) {
      auto box = _box_dims(item_by_id(id));
      // A candidate without a complete box cannot be tested and is never kept.
      if (!box) continue;
      BoxDims bd{(*box)[0], (*box)[1], (*box)[2]};
      if (footprint_matches_box(fp, bd, settings.calibration.dim_cluster_tol)) kept.push_back(id);
    }
    if (kept.size() == 1) return {kept[0], "Resolved to " + display_of(item_by_id(kept[0]))};
    // Reached both when several candidates fit and when none does.
    return {std::nullopt, "Still ambiguous \u2014 try standing the part a different way"};
  });
}

}  // namespace velmo
