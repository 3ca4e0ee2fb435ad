#include "core/context/job_runner.h"

namespace velmo {

JobRunner::~JobRunner() {
  bool wait = true;
  {
    std::lock_guard lock(state_->mu);
    state_->alive = false;
    if (state_->job) state_->job->cancel_ = true;
    wait = !(state_->busy && state_->abandoned);
  }
  if (!worker_.joinable()) return;
  // The abandoned work owns what it touches and only meets the shared state
  // when it ends, which no longer hands anything over.
  if (wait)
    worker_.join();
  else
    worker_.detach();
}

bool JobRunner::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

std::optional<std::string> JobRunner::title() const {
  std::lock_guard lock(state_->mu);
  if (!state_->job) return std::nullopt;
  return state_->job->title();
}

std::pair<int, int> JobRunner::progress() const {
  std::lock_guard lock(state_->mu);
  if (!state_->job) return {0, 0};
  return {state_->job->done_.load(), state_->job->total_.load()};
}

void JobRunner::cancel() {
  std::lock_guard lock(state_->mu);
  if (state_->job) state_->job->cancel_ = true;
}

void JobRunner::abandon() {
  std::lock_guard lock(state_->mu);
  if (!state_->job) return;
  state_->job->cancel_ = true;
  state_->abandoned = true;
}

bool JobRunner::drop_if_gone(State& state) {
  if (state.alive && !state.abandoned) return false;
  state.job.reset();
  state.busy = false;
  state.abandoned = false;
  return true;
}

std::shared_ptr<JobRunner::Job> JobRunner::begin(std::string title) {
  std::lock_guard lock(state_->mu);
  if (state_->busy) return nullptr;
  state_->busy = true;
  state_->job = std::make_shared<Job>(std::move(title));
  return state_->job;
}

void JobRunner::launch(std::function<std::function<void()>()> body) {
  // The last job's worker has handed its result over and is ending.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([state = state_, post = post_, body = std::move(body)] {
    std::function<void()> hand_over = [state, deliver = body()] {
      {
        std::lock_guard lock(state->mu);
        if (drop_if_gone(*state)) return;
        state->job.reset();
        state->busy = false;
      }
      deliver();
    };
    if (!post) {
      hand_over();
      return;
    }
    // Posted under the lock: once the runner is gone or has given up on the
    // job, nothing is posted to a caller that may be gone too.
    std::lock_guard lock(state->mu);
    if (!drop_if_gone(*state)) post(std::move(hand_over));
  });
}

}  // namespace velmo
