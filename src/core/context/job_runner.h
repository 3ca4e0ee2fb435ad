#pragma once
// Runs one long job at a time off the caller's thread: a job has a title,
// progress (steps done of total, where known) and can be asked to stop; its
// result comes back on the caller's thread through `post`, which a window
// sets to queue the call on its own event loop. Headless.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace velmo {

// What a job gave: its value, or the failure it threw (get() rethrows it).
template <typename R>
struct JobResult {
  std::optional<R> value;
  std::exception_ptr error;
  R get() const {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

class JobRunner {
 public:
  // Delivers a call on the caller's thread. Unset: called on the worker,
  // where it must not start another job.
  using Post = std::function<void(std::function<void()>)>;

  // What the job's work sees of itself.
  class Job {
   public:
    explicit Job(std::string title) : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    void progress(int done, int total) {
      done_ = done;
      total_ = total;
    }
    bool cancelled() const { return cancel_.load(); }

   private:
    friend class JobRunner;
    std::string title_;
    std::atomic<int> done_{0}, total_{0};  // total 0: not known
    std::atomic<bool> cancel_{false};
  };

  explicit JobRunner(Post post = {}) : post_(std::move(post)) {}
  // Asks a running job to stop and waits for it; its result is not delivered.
  // An abandoned job is not waited for: it ends on its own.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // From start until its result has been handed over.
  bool busy() const;
  // The running job's title, progress (done, total) and stop request.
  std::optional<std::string> title() const;
  std::pair<int, int> progress() const;
  void cancel();
  // Gives up on the running job at once, for work that may hang where it
  // cannot look at its stop request (a driver's connect) and that owns
  // everything it touches and writes nothing: the job is asked to stop, its
  // result is never handed over, and the runner stays busy, refusing new
  // jobs, until the worker has ended on its own.
  void abandon();

  // Runs `work` on a worker; `done` gets its result on the caller's thread.
  // Refused (false, nothing run) while another job is busy.
  template <typename R>
  bool start(std::string title, std::function<R(Job&)> work, std::function<void(JobResult<R>)> done) {
    auto job = begin(std::move(title));
    if (!job) return false;
    launch([job, work = std::move(work), done = std::move(done)]() -> std::function<void()> {
      JobResult<R> result;
      try {
        result.value.emplace(work(*job));
      } catch (...) {
        result.error = std::current_exception();
      }
      return [done, result = std::move(result)] {
        if (done) done(result);
      };
    });
    return true;
  }

 private:
  // Shared with the worker and the posted delivery, which may outlive the runner.
  struct State {
    std::mutex mu;
    bool alive = true;
    bool busy = false;
    bool abandoned = false;
    std::shared_ptr<Job> job;
  };
  std::shared_ptr<Job> begin(std::string title);
  // Runs body on the worker and delivers the call it returns.
  void launch(std::function<std::function<void()>()> body);
  // The job is over without a delivery (abandoned, or the runner is gone):
  // true, and the runner is free again. Under the state's lock.
  static bool drop_if_gone(State& state);

  Post post_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

}  // namespace velmo
