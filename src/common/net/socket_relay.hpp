// The relay between two connections that both amount to kernel sockets, driven by readiness
// callbacks instead of coroutines: an idle relayed connection then holds one small object and a
// pending wait per direction rather than a stack of coroutine frames.
#pragma once

#include <functional>
#include <optional>

#include "base/task.hpp"
#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Relays `left` and `right` as Relay does when reading and writing each of them amounts to a
// kernel socket (beneath wrappers whose reads and writes are their upstream's): what the sockets carry moves between them (through a kernel pipe while
// direct transfer is on), the skipped wrappers are told what moved beneath them, a direction that
// ends half-closes its destination and one that fails closes it, and `left` and then `right` are
// closed when both have ended. Cancelling the task closes both. Nothing, having done nothing, when
// the connections are not such a pair.
std::optional<Task<void>> RelaySockets(const ConnPtr& left, const ConnPtr& right);
// The same relay with no task waiting for it: it runs on `ex` (the connections' executor), and
// `done` runs there once both connections are closed. False, having done nothing, when the
// connections are not such a pair.
bool StartRelaySockets(const ConnPtr& left, const ConnPtr& right, const Executor& ex, std::function<void()> done);

}  // namespace ferrox::common::net
