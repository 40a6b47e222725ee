// The plain stream and datagram connection interfaces every socket, wrapper, transport and
// adapter implements. Read and Write are coroutines on the connection's executor; Close may be
// called from any thread and ends pending operations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/addr.hpp"
#include "common/net/errors.hpp"

namespace ferrox::common::buf {
class Buffer;
}

namespace ferrox::common::net {

class StreamSocket;
class Conn;
using ConnPtr = std::shared_ptr<Conn>;
class PacketConn;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A connection's deadline is an instant on the monotonic clock seam; kNoDeadline means none.
// Operations waiting when their deadline passes end with Error::Timeout() ("i/o timeout"), and
// so does any operation started after it.
using ferrox::Deadline;
inline constexpr Deadline kNoDeadline{};
// The deadline `d` from now.
inline Deadline DeadlineAfter(Duration d) { return Deadline::After(d); }

// How a wrapper's buffer operations (ReadBuffer/WriteBuffer of a stream; WaitReadFrom,
// ReadPacket, WritePacket and the read waiter of a packet connection) reach the inner connection.
// kThroughReadWrite (the default): through the wrapper's own span operations, so a wrapper that
// changes only those (held bytes, a cipher, a counter, a deadline emulation) changes the buffer
// operations too. kForward: straight to the inner connection's buffer operations, for a wrapper
// whose reads and writes are exactly the inner ones or that overrides every buffer operation
// itself (it opts in; a subclass that later overrides a span operation must not).
enum class BufferOps : uint8_t { kThroughReadWrite, kForward };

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

  // Optional abilities. Each answers "not offered" by default; callers that honour wrappers look
  // them up through Upstream() (and NetConn()) with the helpers in common/net/capability.hpp.

  // True when reading through this wrapper is the same as reading its upstream, so a copy may
  // skip it. ReaderPossiblyReplaceable: not yet, but it may become so.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // Told, by a copy that skipped this replaceable wrapper, every byte count it moved beneath it in
  // the direction skipped (`reading`: read from beneath; else written beneath), so that a counting
  // wrapper still counts them. Called on the copying task.
  virtual void MovedBeneath(bool reading, size_t n) {}
  // Bytes the wrapper already holds, handed out exactly once (they count as read): a view valid
  // until the next operation on this connection. Empty: nothing held, or not offered.
  virtual std::span<const std::byte> ReadCached() { return {}; }
  // Whether the protocol handshake still waits for the first written bytes; nullopt: not offered.
  virtual std::optional<bool> NeedHandshake() const { return std::nullopt; }
  // Lets a server-side stream tell its client that the request failed; nullopt: not offered.
  virtual std::optional<Error> HandshakeFailure(const Error& err) { return std::nullopt; }
  // The connection beneath a layer that is no plain wrapper (a TLS stream's transport), or nullptr.
  virtual ConnPtr NetConn() const { return nullptr; }
  // Room the writer wants kept before and after the data of each buffer it is given, so that it
  // can frame in place.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // The descriptor of a connection on a kernel socket (socket options, owner lookups), or -1.
  // Valid until Close.
  virtual int NativeHandle() const { return -1; }
  // This connection as a kernel stream socket that a copy may drive directly (stream_socket.hpp),
  // or nullptr. Offered by the socket itself only: wrappers never forward it.
  virtual StreamSocket* KernelStream() { return nullptr; }

  // Room in the connection's own send buffer for the writer to fill, so that a copy reads
  // straight into it rather than into a buffer of its own that Write would copy again. WriteRoom
  // waits, as Write would, until the connection takes more, then hands out room for at most
  // `max` bytes (never none), a view valid until CommitWrite; CommitWrite(n) sends the first `n`
  // bytes of it (0: none) and must come before any other write. A commit may return before it
  // has taken effect, as a buffered write does; a failure then shows in the next write. Offered
  // where OffersWriteRoom() is true; wrappers do not forward it (a copy reaches it through
  // replaceable writers).
  struct WriteRoomResult {
    std::span<std::byte> room;
    Error err;
  };
  virtual bool OffersWriteRoom() const { return false; }
  virtual Task<WriteRoomResult> WriteRoom(size_t max);
  virtual Task<IoResult> CommitWrite(size_t n);

  // Convenience: writes the whole text.
  Task<IoResult> Write(std::string_view text) {
    return Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
  }
};

namespace packet {
class PacketReadWaiter;
}

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;

  struct ReadFromResult {
    size_t n = 0;
    Addr from;
    Error err;
  };
  // One datagram in a pooled array, handed out by WaitReadFrom. The put-back contract is in
  // common/net/packet/packet_conn.hpp.
  struct WaitReadResult {
    std::span<std::byte> data;  // empty: no datagram (an empty one, or none with an error)
    buf::PooledBuffer put;      // holds `data`'s array; present exactly when `data` is not empty
    Addr addr;
    Error err;
  };
  // The address a datagram read into a network buffer was sent from (an IP or a domain endpoint).
  struct ReadPacketResult {
    Addr destination;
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
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual int NativeHandle() const { return -1; }

  // Runs `call(fd)`, one non-blocking system call on the kernel socket this connection is, unless
  // it is closed: Close waits until the call has returned, so the descriptor is never closed or
  // reused under it (NativeHandle alone cannot promise that to a thread racing a Close). Returns
  // the call's result and its errno; EBADF once closed, and from connections that are no kernel
  // socket (wrappers do not forward it). Any thread.
  template <typename Call>
  std::pair<ssize_t, int> CallOnSocket(Call call) {
    return CallOnDescriptor([](int fd, void* arg) { return (*static_cast<Call*>(arg))(fd); }, &call);
  }

  // Optional abilities, each with a default that goes through the operations above; a wrapper
  // forwards them only when its BufferOps says so (PacketWrapper in packet/packet_conn.hpp).

  // One datagram in a pooled buffer whose handle is the put-back. Default: ReadFrom into a
  // buffer taken from the pool.
  virtual Task<WaitReadResult> WaitReadFrom();
  // Appends one datagram to the free room of `buffer`. Default: through ReadFrom.
  virtual Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer);
  // Sends the data of `buffer`; the buffer is consumed whatever the outcome. Default: through
  // WriteTo.
  virtual Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination);
  // True when ReadPacket (or a read waiter) reads into buffers of the connection's own while
  // WaitReadFrom still copies through ReadFrom: NewEnhancePacketConn then hands those buffers
  // out instead. A connection whose WaitReadFrom already does so answers false.
  virtual bool NativePacketBuffers() const { return false; }
  // Hands out the buffers the connection receives into, so a read allocates nothing of its own;
  // nullptr: not offered.
  virtual std::shared_ptr<packet::PacketReadWaiter> CreateReadWaiter() { return nullptr; }

  // Batched datagrams: a run of datagrams laid end to end, each `segment` bytes but the last, which
  // may be shorter. A kernel socket moves a run in one system call; the defaults (and wrappers,
  // which do not forward these) go through ReadFrom and WriteTo one datagram at a time.
  struct ReadSegmentsResult {
    size_t n = 0;
    size_t segment = 0;  // the size of each datagram in the run but the last; n when one
    Addr from;
    Error err;
  };
  // Reads one datagram, or a run from one sender that arrived back to back, into `buf`.
  virtual Task<ReadSegmentsResult> ReadSegments(std::span<std::byte> buf);
  // Sends the run `data` of datagrams of `segment` bytes to `to`; stops at the first failure.
  virtual Task<IoResult> WriteSegments(std::span<const std::byte> data, size_t segment, const Addr& to);

 protected:
  // CallOnSocket without a template: `call(fd, arg)` under the socket's close lock.
  virtual std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg);
};

}  // namespace ferrox::common::net

// Listener lived here once; code written against this header still finds it.
#include "common/net/listener.hpp"
