// A one-shot event: any number of tasks wait for it, any thread sets it, once.
#pragma once

#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::runtime {

class Event {
 public:
  // Sets the event and wakes every waiter. Later calls do nothing. Safe from any thread.
  void Set() {
    q_.Release([](bool& set, size_t parked) {
      set = true;
      return parked;
    });
  }
  bool IsSet() { return q_.With([](bool& set) { return set; }); }
  // Waits until the event is set: true then, false when the wait itself was cancelled.
  Task<bool> Wait() {
    return q_.Wait([](bool& set) { return set; });
  }

 private:
  detail::WaitQueue<bool> q_;
};

}  // namespace ferrox::common::runtime
