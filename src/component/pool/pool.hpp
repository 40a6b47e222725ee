// A small cache of reusable objects (connections, in practice): Get takes the oldest idle one that
// is fresh enough or makes a new one; Put returns one, and what does not fit or has waited too long
// goes to the evict function. Age is checked only when an object is taken. Get and Put may be
// called from any task at once and never wait on the queue; no lock is held while the factory or
// the evict function runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "context/context.hpp"

namespace ferrox::component::pool {

template <typename T>
class Pool {
 public:
  using Factory = std::function<Task<Result<T>>(context::ContextPtr)>;
  using Evict = std::function<void(T)>;

  // Options, applied in order after the defaults (room for 10, no age limit, no evict function).
  struct Settings {
    int64_t max_age_ms = 0;  // 0: no limit
    size_t size = 10;
    Evict evict;
  };
  using Option = std::function<void(Settings&)>;
  static Option WithAge(int64_t ms) { return [ms](Settings& s) { s.max_age_ms = ms; }; }
  static Option WithSize(size_t n) { return [n](Settings& s) { s.size = n; }; }
  static Option WithEvict(Evict fn) { return [fn = std::move(fn)](Settings& s) { s.evict = fn; }; }

  Pool(Factory factory, const std::vector<Option>& options) : factory_(std::move(factory)) {
    for (const auto& o : options) o(settings_);
  }
  // Objects still idle go to the evict function.
  ~Pool() {
    std::deque<Entry> left;
    {
      std::lock_guard lock(mu_);
      left.swap(idle_);
    }
    for (auto& e : left) evict(std::move(e.elm));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Task<Result<T>> GetContext(context::ContextPtr ctx) {
    const Time now = GetClock().Now();
    for (;;) {
      std::optional<Entry> e = TakeOldest();
      if (!e) co_return co_await factory_(std::move(ctx));
      const int64_t age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(e->time)).count();
      if (settings_.max_age_ms != 0 && age_ms > settings_.max_age_ms) {
        evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }
  Task<Result<T>> Get() { return GetContext(context::Context::Background()); }

  void Put(T item) {
    Entry e{std::move(item), GetClock().Now()};
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < settings_.size) {
        idle_.push_back(std::move(e));
        return;
      }
    }
    evict(std::move(e.elm));
  }

 private:
  struct Entry {
    T elm;
    Time time;  // when it was put back
  };

  std::optional<Entry> TakeOldest() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    Entry e = std::move(idle_.front());
    idle_.pop_front();
    return e;
  }
  void evict(T item) {
    if (settings_.evict) settings_.evict(std::move(item));
  }

  Factory factory_;
  Settings settings_;
  std::mutex mu_;
  std::deque<Entry> idle_;
};

template <typename T>
std::shared_ptr<Pool<T>> New(typename Pool<T>::Factory factory, const std::vector<typename Pool<T>::Option>& options = {}) {
  return std::make_shared<Pool<T>>(std::move(factory), options);
}

}  // namespace ferrox::component::pool
