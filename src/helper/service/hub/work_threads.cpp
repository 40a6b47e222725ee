#include "helper/service/hub/work_threads.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace ferrox::helper::service::hub {

// Two hashing threads keep a start of the real engine quick while another file is being read,
// and cap the cores that a crowd of starts can take.
constexpr size_t kHashingThreads = 2;

namespace {

struct CheckCounts {
  std::mutex mu;
  size_t all = 0;
  std::unordered_map<uint64_t, size_t> by_connection;
};

// Never destroyed, like the pools.
CheckCounts& Counts() {
  static auto* counts = new CheckCounts;
  return *counts;
}

}  // namespace

// Never destroyed, like the engine slot: no exit-time destructor joins a thread mid-request.
asio::thread_pool& HashingThreads() {
  static auto* pool = new asio::thread_pool(kHashingThreads);
  return *pool;
}

asio::thread_pool& EngineThread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

asio::thread_pool& LookupThread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

CheckTicket CheckTicket::Take(uint64_t connection) {
  CheckCounts& counts = Counts();
  std::lock_guard lock(counts.mu);
  if (counts.all >= kMaxChecks) return {};
  if (connection != 0) {
    size_t& mine = counts.by_connection[connection];
    if (mine >= kMaxChecksPerConnection) return {};
    ++mine;
  }
  ++counts.all;
  return CheckTicket(connection);
}

CheckTicket::CheckTicket(CheckTicket&& other) noexcept
    : connection_(other.connection_), held_(std::exchange(other.held_, false)) {}

CheckTicket::~CheckTicket() {
  if (!held_) return;
  CheckCounts& counts = Counts();
  std::lock_guard lock(counts.mu);
  --counts.all;
  if (connection_ != 0) {
    auto it = counts.by_connection.find(connection_);
    if (--it->second == 0) counts.by_connection.erase(it);
  }
}

}  // namespace ferrox::helper::service::hub
