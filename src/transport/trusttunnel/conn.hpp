// The tunnel connections both ends wrap around one CONNECT stream: a client TCP tunnel whose reads
// wait for the CONNECT answer, the server's TCP tunnel, and the UDP tunnel as a packet connection
// in either direction. Each has one deadline for reading and writing that ends the tunnel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock_timer.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/event.hpp"
#include "transport/trusttunnel/protocol.hpp"

namespace ferrox::transport::trusttunnel {

// A tunnel's deadline: once it passes the connection is closed (the tunnel ends) rather than one
// call failing with a time-out. A deadline already passed closes at once; the zero deadline
// disarms it. Setting it again re-arms it. Any thread.
class CloseAtDeadline {
 public:
  CloseAtDeadline(Executor ex, std::function<void()> close);
  ~CloseAtDeadline();
  CloseAtDeadline(const CloseAtDeadline&) = delete;
  CloseAtDeadline& operator=(const CloseAtDeadline&) = delete;

  // Never fails.
  Error Set(Deadline d);

 private:
  struct State {
    explicit State(const Executor& ex) : timer(ex) {}
    std::mutex mu;
    ClockTimer timer;         // under mu
    uint64_t generation = 0;  // under mu: a timer call of an earlier arming does nothing
    std::function<void()> close;
  };
  std::shared_ptr<State> st_;
};

// One client CONNECT exchange as the tunnel connection sees it. The exchange task fills `channel`
// before `opened` and `err` before `created` fires (`opened` fires on a failure too).
struct Exchange {
  common::runtime::Event opened;
  common::runtime::Event created;
  // The CONNECT stream (HTTP/2 or HTTP/3).
  common::net::ConnPtr channel;
  Error err;
  std::atomic<bool> closed{false};
  // The writer ended its side before the stream was open: ended as it opens.
  std::atomic<bool> write_closed{false};
  // Runs once, at the first Close.
  std::function<void()> on_close;

  // Sets the channel unless the tunnel was closed meanwhile (then the stream is given up).
  void SetChannel(common::net::ConnPtr c);
  // Ends the exchange with `e` (before or after the stream was opened).
  void Fail(Error e);
  // The tunnel connection's close: the stream once it is open, and `on_close` the first time.
  Error Close();
};

// The client end of a tunnel: writes go into the request body once the stream is open (they do not
// wait for the answer), reads wait for the answer and fail with the exchange's error.
class ClientTunnelConn final : public common::net::Conn {
 public:
  ClientTunnelConn(std::shared_ptr<Exchange> exchange, Executor ex);
  ~ClientTunnelConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error CloseWrite() override;
  Error Close() override { return exchange_->Close(); }
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  Error SetDeadline(common::net::Deadline d) override { return deadline_.Set(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  Executor GetExecutor() const override { return ex_; }

 private:
  const std::shared_ptr<Exchange> exchange_;
  const Executor ex_;
  CloseAtDeadline deadline_;
};

// The server end of a TCP tunnel over the request's stream (HTTP/2 or HTTP/3 exchange, or the
// connection an HTTP/1.1 CONNECT took over); the relay may read and write the stream beneath.
class ServerTunnelConn final : public common::net::WrapperConn {
 public:
  explicit ServerTunnelConn(common::net::ConnPtr stream)
      : WrapperConn(stream), deadline_(stream->GetExecutor(), [stream] { stream->Close(); }) {}

  Error SetDeadline(common::net::Deadline d) override { return deadline_.Set(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  CloseAtDeadline deadline_;
};

// The UDP tunnel over a stream: client frames out and server frames in (`client`), or the
// reverse. Each frame goes out in one write under a lock, so writers never interleave. The server
// end may hold the first frame, read before the connection was made, for its first read.
class FramePacketConn final : public common::net::PacketConn {
 public:
  struct First {
    std::vector<std::byte> payload;
    common::net::Addr addr;
  };
  FramePacketConn(common::net::ConnPtr stream, bool client, std::optional<First> first = std::nullopt)
      : stream_(stream), client_(client), first_(std::move(first)),
        deadline_(stream->GetExecutor(), [stream] { stream->Close(); }) {}
  ~FramePacketConn() override { stream_->Close(); }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return deadline_.Set(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return SetDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  const common::net::ConnPtr stream_;
  const bool client_;
  std::optional<First> first_;
  common::runtime::AsyncMutex write_mu_;
  CloseAtDeadline deadline_;
};

}  // namespace ferrox::transport::trusttunnel
