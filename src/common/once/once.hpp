// ResettableOnce: runs its initialiser once, until Reset re-arms it (the geo database readers reopen
// their file on next use after a failure this way).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ferrox::common::once {

class ResettableOnce {
 public:
  // Calls `f` on the first run after construction or Reset; concurrent callers wait for that run.
  // When `f` throws, the flag stays armed and the next run tries again.
  template <typename F>
  void Do(F&& f) {
    if (done_.load() == 1) return;
    std::lock_guard lock(mu_);
    if (done_.load() == 0) {
      f();
      done_.store(1);
    }
  }

  // Re-arms the flag; waits for an initialiser that is running.
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(0);
  }

  bool Done() const { return done_.load() == 1; }

 private:
  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
};

}  // namespace ferrox::common::once
