#include "core/context/job_runner.h"

namespace velmo {

JobRunner::~JobRunner() {
  {
    std::lock_guard lock(state_->mu);
    state_->alive = false;
    if (state_->job) state_->job->cancel_ = true;
  }
  if (worker_.joinable()) worker_.join();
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
        if (!state->alive) return;
        state->job.reset();
        state->busy = false;
      }
      deliver();
    };
    if (post) post(std::move(hand_over));
    else hand_over();
  });
}

}  // namespace velmo
