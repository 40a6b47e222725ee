// Handing produced TLS records to the inner connection, shared by both TLS streams of this folder.
// Records collect in a transmit buffer under the stream's mutex; whoever holds the stream's write
// lock moves them out, the buffer swapped with a second one so that producers never wait on the
// network. A write error sticks: later records are dropped.
#pragma once

#include <mutex>
#include <span>
#include <utility>

#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::component::tls {

// The pieces of a stream that DrainRecords works on.
template <typename Buffer>
struct RecordSink {
  common::net::Conn& inner;
  std::mutex& mu;  // guards tx and write_err
  Buffer& tx;      // records produced
  Buffer& out;     // records being written (the write_lock holder's)
  Error& write_err;
  common::runtime::AsyncMutex& write_lock;  // held by the caller
};

// Writes out everything in `s.tx` until it stays empty; releases the write lock at the end (under
// the mutex, so a producer that fails to take it knows the holder will see its records) when
// `release`. Returns the sticky write error.
template <typename Buffer>
Task<Error> DrainRecords(RecordSink<Buffer> s, bool release) {
  while (true) {
    {
      std::lock_guard lock(s.mu);
      if (s.write_err || s.tx.empty()) {
        if (s.write_err) s.tx.clear();
        if (release) s.write_lock.Unlock();
        co_return s.write_err;
      }
      std::swap(s.tx, s.out);
    }
    IoResult r = co_await s.inner.Write(std::as_bytes(std::span(s.out)));
    s.out.clear();
    if (r.err) {
      std::lock_guard lock(s.mu);
      s.write_err = r.err;
    }
  }
}

// How long a close waits for its close_notify to be taken by the inner connection.
inline constexpr Duration kCloseNotifyTimeout = std::chrono::seconds(1);

}  // namespace ferrox::component::tls
