#include "core/context/scan_poses.h"

#include "core/util/log.h"

namespace velmo {

PoseRoute route_pose(AppContext& ctx, const Shot& shot, std::optional<ItemId> confident_item) {
  return log_errors("route_pose", [&] {
    // A pose that cannot be measured would rank by looks alone among parts
    // of every size; it never replaces what the measured poses found.
    if (ctx.calibration_active() && !shot.footprint) return PoseRoute::rejected;
    const bool holds = ctx.scan_buffer_count() > 0;
    if (holds && confident_item && !ctx.shot_matches_item(shot, *confident_item)) {
      ctx.clear_scan_buffer();
      ctx.append_scan_shot(shot);
      return PoseRoute::new_part;
    }
    if (holds && ctx.shot_is_duplicate_pose(shot)) return PoseRoute::duplicate;
    if (holds && ctx.scan_buffer_count() >= ctx.settings.max_scan_poses) return PoseRoute::full;
    ctx.append_scan_shot(shot);
    return PoseRoute::added;
  });
}

}  // namespace velmo
