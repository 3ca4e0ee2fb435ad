// The job runner: one job at a time off the caller's thread, its title,
// progress and stop request visible while it runs, its result or failure
// handed back on the caller's thread, and nothing handed back once the
// runner is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "core/context/job_runner.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

// The caller's event loop: posted calls wait here until the test runs them.
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  JobRunner::Post post() {
    return [this](std::function<void()> call) {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      cv.notify_all();
    };
  }
  // Runs the next posted call on this thread; false when none came in time.
  bool run_one(std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return !calls.empty(); })) return false;
    auto call = std::move(calls.front());
    calls.pop_front();
    lock.unlock();
    call();
    return true;
  }
};

bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 500 && !ok(); ++i) std::this_thread::sleep_for(10ms);
  return ok();
}

}  // namespace

TEST(JobRunner, ResultComesBackOnTheCallersThreadAndOneJobRunsAtATime) {
  Loop loop;
  JobRunner runner(loop.post());
  std::atomic<bool> release{false};
  std::optional<JobResult<int>> got;
  std::thread::id worker, delivered;
  ASSERT_TRUE(runner.start<int>(
      "Saving captures",
      [&](JobRunner::Job& job) {
        worker = std::this_thread::get_id();
        job.progress(1, 2);
        while (!release) std::this_thread::sleep_for(1ms);
        return 42;
      },
      [&](JobResult<int> r) {
        delivered = std::this_thread::get_id();
        got = std::move(r);
      }));
  EXPECT_TRUE(runner.busy());
  EXPECT_EQ(runner.title(), "Saving captures");
  EXPECT_TRUE(eventually([&] { return runner.progress() == std::pair{1, 2}; }));
  EXPECT_FALSE(runner.start<int>("another", [](JobRunner::Job&) { return 0; }, {}));
  release = true;
  ASSERT_TRUE(loop.run_one());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), 42);
  EXPECT_EQ(delivered, std::this_thread::get_id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(runner.busy());
  EXPECT_FALSE(runner.title());
  // Free again for the next job.
  EXPECT_TRUE(runner.start<int>("next", [](JobRunner::Job&) { return 7; }, [&](JobResult<int> r) { got = r; }));
  ASSERT_TRUE(loop.run_one());
  EXPECT_EQ(got->get(), 7);
}

TEST(JobRunner, CancelReachesTheWorkAndAFailureIsRethrownByGet) {
  Loop loop;
  JobRunner runner(loop.post());
  std::optional<JobResult<int>> got;
  ASSERT_TRUE(runner.start<int>(
      "Import",
      [](JobRunner::Job& job) -> int {
        while (!job.cancelled()) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("stopped at row 12");
      },
      [&](JobResult<int> r) { got = std::move(r); }));
  runner.cancel();
  ASSERT_TRUE(loop.run_one());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->value);
  try {
    got->get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stopped at row 12");
  }
}

// A window closed mid-job: the job is asked to stop and waited for, and its
// result is never handed to the gone caller.
TEST(JobRunner, ResultOfADestroyedRunnerIsDropped) {
  Loop loop;
  bool called = false;
  {
    JobRunner runner(loop.post());
    ASSERT_TRUE(runner.start<int>(
        "Sync",
        [](JobRunner::Job& job) {
          while (!job.cancelled()) std::this_thread::sleep_for(1ms);
          return 1;
        },
        [&](JobResult<int>) { called = true; }));
  }
  while (loop.run_one(50ms)) {
  }
  EXPECT_FALSE(called);
}

// A connection test hung in a driver: the caller is free at once, nothing is
// handed back, and the runner refuses new jobs until the worker has ended.
TEST(JobRunner, AbandonedJobHandsNothingBackAndHoldsTheRunnerUntilItEnds) {
  Loop loop;
  JobRunner runner(loop.post());
  std::atomic<bool> release{false};
  bool called = false;
  ASSERT_TRUE(runner.start<int>(
      "Testing connection",
      [&](JobRunner::Job&) {
        while (!release) std::this_thread::sleep_for(1ms);  // deaf to the stop request
        return 1;
      },
      [&](JobResult<int>) { called = true; }));
  runner.abandon();
  EXPECT_TRUE(runner.busy());
  EXPECT_FALSE(runner.start<int>("another", [](JobRunner::Job&) { return 0; }, {}));
  release = true;
  EXPECT_TRUE(eventually([&] { return !runner.busy(); }));
  EXPECT_FALSE(loop.run_one(50ms));
  EXPECT_FALSE(called);
  std::optional<JobResult<int>> got;
  ASSERT_TRUE(runner.start<int>("next", [](JobRunner::Job&) { return 7; }, [&](JobResult<int> r) { got = r; }));
  ASSERT_TRUE(loop.run_one());
  EXPECT_EQ(got->get(), 7);
}

// Given up on after its result was already on its way: still not delivered.
TEST(JobRunner, AbandonAfterTheResultWasPostedDropsIt) {
  Loop loop;
  JobRunner runner(loop.post());
  bool called = false;
  ASSERT_TRUE(runner.start<int>("Test", [](JobRunner::Job&) { return 1; }, [&](JobResult<int>) { called = true; }));
  {
    std::unique_lock lock(loop.mu);
    ASSERT_TRUE(loop.cv.wait_for(lock, 5000ms, [&] { return !loop.calls.empty(); }));
  }
  runner.abandon();
  ASSERT_TRUE(loop.run_one());
  EXPECT_FALSE(called);
  EXPECT_FALSE(runner.busy());
}

// Closing while an abandoned job still hangs does not wait for it.
TEST(JobRunner, DestroyingARunnerDoesNotWaitForAnAbandonedJob) {
  Loop loop;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto t0 = std::chrono::steady_clock::now();
  {
    JobRunner runner(loop.post());
    ASSERT_TRUE(runner.start<int>(
        "Testing connection",
        [release, ended](JobRunner::Job&) {
          while (!*release) std::this_thread::sleep_for(1ms);
          *ended = true;
          return 1;
        },
        {}));
    runner.abandon();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  *release = true;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_FALSE(loop.run_one(50ms));
}
