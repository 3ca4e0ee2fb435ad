#pragma once
// Where a scan's time goes: the pipeline stages add their wall time to the
// tally a caller has opened on its thread. Nothing is recorded (and nothing
// costs more than a pointer test) when no tally is open.
#include <chrono>

namespace velmo::stage_times {

struct Tally {
  double calibrate_ms = 0.0;
  double segment_ms = 0.0;
  double embed_ms = 0.0;
  double match_ms = 0.0;
  double verify_ms = 0.0;
};

inline thread_local Tally* open_tally = nullptr;

// Opens `t` on this thread for its lifetime (the previous one comes back after).
class Collect {
 public:
  explicit Collect(Tally& t) : prev_(open_tally) { open_tally = &t; }
  ~Collect() { open_tally = prev_; }
  Collect(const Collect&) = delete;
  Collect& operator=(const Collect&) = delete;

 private:
  Tally* prev_;
};

// Adds the time until it goes out of scope to one field of the open tally.
class Stage {
 public:
  explicit Stage(double Tally::*field) : field_(field), tally_(open_tally) {
    if (tally_) start_ = std::chrono::steady_clock::now();
  }
  ~Stage() {
    if (tally_)
      tally_->*field_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  double Tally::*field_;
  Tally* tally_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velmo::stage_times
