// The plain stream and datagram connection interfaces every socket, wrapper, transport and
// adapter implements. Read and Write are coroutines on the connection's executor; Close may be
// called from any thread and ends pending operations.
#pragma once

#include <memory>
#include <span>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "common/net/addr.hpp"

namespace ferrox::common::buf {
class Buffer;
}

namespace ferrox::common::net {

class Conn;
using ConnPtr = std::shared_ptr<Conn>;
class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A deadline is an absolute instant on the monotonic clock (GetClock().Monotonic()); the zero
// Deadline means none. Operations waiting when their deadline passes end with Error::Timeout()
// ("i/o timeout"), and so does any operation started after it.
using Deadline = Duration;
inline constexpr Deadline kNoDeadline{0};
// The deadline `d` from now.
inline Deadline DeadlineAfter(Duration d) { return GetClock().Monotonic() + d; }

// Optional abilities, found by walking Upstream(). Each query answers "not offered" by default.
class Capabilities {
 public:
  virtual ~Capabilities() = default;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (unless it is empty), or fails. A clean end of stream is
  // Error::EOF_(); bytes and an error may come together.
  virtual Task<IoResult> Read(std::span<std::byte> buf) = 0;
  // Writes all of `data`, or fails with the count written so far.
  virtual Task<IoResult> Write(std::span<const std::byte> data) = 0;
  // Reads into the free space of `buffer` (advancing its end). Default: through Read.
  virtual Task<Error> ReadBuffer(buf::Buffer& buffer);
  // Writes the readable bytes of `buffer`; the buffer is consumed whatever the outcome.
  virtual Task<Error> WriteBuffer(buf::Buffer& buffer);
  // Half-close: no more writes; the peer reads EOF. Default: not offered (Error kNoSupport).
  virtual Error CloseWrite();
  // Closes the connection; idempotent, safe from any thread, ends pending Read and Write.
  virtual Error Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual Error SetDeadline(Deadline d);
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;

  virtual Executor GetExecutor() const = 0;

  // The connection this one wraps, or nullptr for a leaf.
  virtual ConnPtr Upstream() const { return nullptr; }

  // Convenience: writes the whole text.
  Task<IoResult> Write(std::string_view text) {
    return Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  }
};

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;

  struct ReadFromResult {
    size_t n = 0;
    Addr from;
    Error err;
  };
  // Reads one datagram into `buf` (a datagram longer than `buf` is cut to its size).
  virtual Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) = 0;
  // Sends one datagram to `to`.
  virtual Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;

  virtual Error SetDeadline(Deadline d);
  virtual Error SetReadDeadline(Deadline d) = 0;
  virtual Error SetWriteDeadline(Deadline d) = 0;

  virtual Executor GetExecutor() const = 0;
  virtual PacketConnPtr Upstream() const { return nullptr; }
};

// Accepts stream connections. Close ends a pending Accept.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace ferrox::common::net
