#include "core/util/foreground.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velmo::foreground {
namespace {

std::atomic<int> g_active{0};
std::mutex g_mu;
std::condition_variable g_idle;

}  // namespace

Scope::Scope() { g_active.fetch_add(1, std::memory_order_acq_rel); }

Scope::~Scope() {
  if (g_active.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Under the lock, so a waiter between its check and its wait is not missed.
    std::lock_guard lock(g_mu);
    g_idle.notify_all();
  }
}

bool busy() { return g_active.load(std::memory_order_acquire) > 0; }

std::chrono::milliseconds yield_to_foreground(std::chrono::milliseconds most) {
  if (!busy()) return std::chrono::milliseconds(0);
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(g_mu);
  g_idle.wait_for(lock, most, [] { return !busy(); });
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace velmo::foreground
