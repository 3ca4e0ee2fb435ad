#pragma once
// Work a clerk is waiting for (a scan) and background work that can wait for
// it (a shared-catalog sync) in one process. On a two-core counter PC the
// scan's stages use both cores; a sync that goes on beside it takes one of
// them and the scan's wall time grows by a third. So background work asks
// `yield_to_foreground` between its steps and waits there while a scan is
// under way — at most `most` each time, so a stream of scans slows a sync
// down but never stops it. Thread-safe; costs one atomic load when idle.
#include <chrono>

namespace velmo::foreground {

// Held for the length of one piece of foreground work; may nest and overlap.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// True while any Scope is alive.
bool busy();

// Waits until no Scope is alive, or `most` has passed; returns how long it
// waited. Returns at once when nothing is under way.
std::chrono::milliseconds yield_to_foreground(std::chrono::milliseconds most = std::chrono::milliseconds(250));

}  // namespace velmo::foreground
