#include "helper/service/hub/work_threads.hpp"

namespace ferrox::helper::service::hub {

// Two hashing threads keep a start of the real engine quick while another file is being read,
// and cap the cores that a crowd of starts can take.
constexpr size_t kHashingThreads = 2;

// Never destroyed, like the engine slot: no exit-time destructor joins a thread mid-request.
asio::thread_pool& HashingThreads() {
  static auto* pool = new asio::thread_pool(kHashingThreads);
  return *pool;
}

asio::thread_pool& EngineThread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace ferrox::helper::service::hub
