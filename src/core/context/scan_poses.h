#pragma once
// Where a scanned pose goes in the context's pose buffer. Scan & Find and
// the command line's `identify --poses` both route through here, so a pose
// is added, refused or starts a new part by one rule.
#include <optional>

#include "core/context/app_context.h"

namespace velmo {

enum class PoseRoute {
  added,      // a further pose of the part
  new_part,   // the held poses were confidently another item: they go and this pose starts afresh
  duplicate,  // the same pose as one held: not added
  full,       // the pose limit (max_scan_poses) is reached: not added
  rejected,   // calibration is on and the pose could not be measured: not added, the last result stands
};

// Routes `shot` into ctx.scan_buffer. `confident_item` is the item the held
// poses were confidently matched to, when they were.
PoseRoute route_pose(AppContext& ctx, const Shot& shot, std::optional<ItemId> confident_item);

}  // namespace velmo
