#pragma once
// Runs a batch of independent tasks over the machine's cores: the caller's
// thread works too, and the first failure is passed on once every worker has
// stopped (the tasks not yet started are then skipped).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmo {

// Threads worth starting for `tasks` tasks: one per core, at most `cap`.
inline int spread_width(size_t tasks, int cap = 8) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::max<size_t>(1, std::min<size_t>({tasks, cores, static_cast<size_t>(std::max(1, cap))})));
}

// Calls task(i) once for every i in [0, n), on up to `width` threads.
template <class Task>
void spread(size_t n, int width, Task&& task) {
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        next.store(n);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int w = 1; w < width && static_cast<size_t>(w) < n; ++w) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running share the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmo
