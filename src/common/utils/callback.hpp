// Callback<T>: a list of functions told of a value whenever somebody emits one (the keep-alive
// setting to the inbound sockets, a rule-set update to the TUN listener). Emit starts one task per
// function and does not wait for them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "base/error.hpp"

namespace ferrox::common::utils {

template <typename T>
class Callback {
  struct State;

 public:
  using Fn = std::function<void(T)>;

  // Removes its function from the list on the first Close; later calls do nothing.
  class Closer {
   public:
    Error Close() {
      if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
      if (auto state = state_.lock()) {
        std::unique_lock lock(state->mu);
        state->list.erase(element_);
      }
      return {};
    }

   private:
    friend class Callback;
    Closer(std::weak_ptr<State> state, typename std::list<Fn>::iterator element)
        : state_(std::move(state)), element_(element) {}
    std::weak_ptr<State> state_;
    typename std::list<Fn>::iterator element_;
    std::atomic<bool> closed_{false};
  };

  // Appends `fn` to the list (functions run in registration order of their start).
  std::unique_ptr<Closer> Register(Fn fn) {
    std::unique_lock lock(state_->mu);
    auto it = state_->list.insert(state_->list.end(), std::move(fn));
    return std::unique_ptr<Closer>(new Closer(state_, it));
  }

  // Starts each registered function with `value` on the shared system executor; returns at once.
  void Emit(const T& value) const {
    std::shared_lock lock(state_->mu);
    for (const Fn& fn : state_->list) {
      boost::asio::post(boost::asio::system_executor(), [fn, value] { fn(value); });
    }
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::list<Fn> list;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ferrox::common::utils
