#include "common/net/listener_shards.hpp"

#include <algorithm>
#include <optional>

#include "common/runtime/runtime.hpp"

namespace ferrox::common::net {

Task<Result<ConnPtr>> ShardedListener::Accept() {
  std::call_once(gathering_, [this] {
    for (const auto& s : shards_) runtime::Spawn(s.ex, Gather(shared_from_this(), s.listener), "listener shard");
  });
  for (;;) {
    if (!co_await accepted_.Wait([](auto& q) { return !q.empty(); })) co_return Error::Closed();
    auto next = accepted_.With([](auto& q) -> std::optional<Result<ConnPtr>> {
      if (q.empty()) return std::nullopt;
      auto r = std::move(q.front());
      // A closed shard's failure stays for every later Accept.
      if (r || !r.error().IsClosed() || q.size() > 1) q.pop_front();
      return r;
    });
    if (next) co_return std::move(*next);
  }
}

// Accepts until the shard is closed; each result (a failure too) goes to the queue Accept takes
// from. The closing failure ends the task and stays queued.
Task<void> ShardedListener::Gather(std::shared_ptr<ShardedListener> self, std::shared_ptr<Listener> shard) {
  for (;;) {
    auto r = co_await shard->Accept();
    const bool closed = !r && r.error().IsClosed();
    self->accepted_.Release([&r](auto& q, size_t parked) {
      q.push_back(std::move(r));
      return std::min<size_t>(parked, 1);
    });
    if (closed) co_return;
  }
}

Error ShardedListener::Close() {
  Error first = shards_.front().listener->Close();
  for (size_t i = 1; i < shards_.size(); ++i) shards_[i].listener->Close();
  return first;
}

}  // namespace ferrox::common::net
