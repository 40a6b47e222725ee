// The helper's own admission of connections, in front of the HTTP layer, so that the front end
// always gets in.
//
// The HTTP layer's connection cap closes only connections waiting between requests; an HTTP/2
// connection that sends a PING now and then, or an HTTP/1.1 one that sends a body byte a second,
// never waits between requests, and enough of them would keep every newcomer out. Here:
// - At most `max_connections` are served. One more arriving closes the oldest connection that is
//   not being answered (whatever bytes it is sending: a connection counts as idle unless a request
//   of it is in the handler), or, when every one is being answered, the oldest of all.
// - A connection must bring each whole request, head and body, within `request_time` of the first
//   byte of it (of its acceptance, for the first request), however it spreads the bytes; after its
//   answer the next request's clock starts with its next byte. Keep-alive frames count as request
//   bytes, so an HTTP/2 connection that only pings is closed as well.
// - The handler of a request can ask whether its client has gone: the connection was closed here,
//   or its peer has shut it down.
// Together with the HTTP layer's bounds on one request's head, body and streams, the cap bounds the
// memory that held request bodies take across all connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"

namespace ferrox::helper::service::http {

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  struct Limits {
    size_t max_connections;
    Duration request_time;
  };

  // One admitted connection's state, shared by the gate, its connection and its answers.
  struct Entry;

  // Holds a connection as being answered until it goes. Any thread.
  class Answering {
   public:
    Answering() = default;
    Answering(std::shared_ptr<ConnectionGate> gate, std::shared_ptr<Entry> entry);
    Answering(Answering&&) noexcept = default;
    Answering& operator=(Answering&&) = delete;
    ~Answering();
    // True once the connection was closed here or its peer shut it down (the peer's end of the
    // stream, a reset). Cheap enough to ask every MiB of work; any thread.
    bool ClientGone() const;
    // The connection's number, unique for the gate's life; 0 for a handle that marks nothing.
    uint64_t Connection() const;

   private:
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ConnectionGate> New(Limits limits);

  // Takes `conn` in, closing the connection chosen above when full, and returns the connection to
  // serve in its place: closing it, from anywhere, lets it go from the gate. Any thread.
  common::net::ConnPtr Admit(common::net::ConnPtr conn);
  // Marks the connection whose peer is `peer` (unique among open connections) as being answered;
  // an unknown peer gives a handle that marks nothing and never reports the client gone. Any
  // thread.
  Answering BeginAnswer(const common::net::Addr& peer);
  // Closes, once a second, the connections that took longer than `request_time` to bring a
  // request. Runs until the process ends; the task holds the gate from its creation.
  Task<void> EnforceRequestTime() { return SweepOverdue(shared_from_this()); }

  struct Private {};
  ConnectionGate(Private, Limits limits);

 private:
  class TrackedConn;

  // A byte arrived on the connection.
  void Heard(Entry& entry);
  // Closes the connection and forgets it; idempotent.
  void Drop(const std::shared_ptr<Entry>& entry);
  // The connection to close to make room (mu_ held).
  std::shared_ptr<Entry> Victim() const;
  std::vector<std::shared_ptr<Entry>> Overdue();
  Task<void> SweepOverdue(std::shared_ptr<ConnectionGate> self);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<Entry>> entries_;
  uint64_t admitted_ = 0;
};
using ConnectionGatePtr = std::shared_ptr<ConnectionGate>;

}  // namespace ferrox::helper::service::http
