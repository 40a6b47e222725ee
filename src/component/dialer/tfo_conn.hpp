// A TCP Fast Open connection: nothing is sent until the first Write, whose bytes travel with the
// connection request (TCP_FASTOPEN_CONNECT). It has a connect budget of its own of 5 seconds from
// dialTFO; the caller's context plays no part. Read, Write and Close may come from different
// tasks.
//
// The established connection is set once, by the dial, and never replaced: it is published through
// a plain atomic pointer, so every Read and Write after the dial costs one lock-free load (an
// atomic shared_ptr would take a lock per chunk). The owning pointer beside it is written before
// the publication and only read after it.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/net/conn.hpp"
#include "common/sockopt/socket_config.hpp"
#include "context/context.hpp"

namespace ferrox::component::dialer {

class tfoConn final : public common::net::Conn {
 public:
  struct Private {};
  tfoConn(Private, Executor ex, std::string network, common::net::IPAddr ip, uint16_t port,
          common::sockopt::SocketDialer d);
  ~tfoConn() override;

  // Connects with `early` in the connection request.
  Task<Error> Dial(std::span<const std::byte> early);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Error Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  Error SetDeadline(common::net::Deadline d) override;
  Error SetReadDeadline(common::net::Deadline d) override;
  Error SetWriteDeadline(common::net::Deadline d) override;
  Executor GetExecutor() const override { return ex_; }
  common::net::ConnPtr Upstream() const override { return Established() ? conn_ : nullptr; }
  // While pending, the relay must write the first client bytes before reading.
  std::optional<bool> NeedHandshake() const override { return !Established(); }
  bool NeedAdditionalReadDeadline() const { return !Established(); }
  bool ReaderReplaceable() const override { return Established() != nullptr; }
  bool WriterReplaceable() const override { return Established() != nullptr; }
  int NativeHandle() const override {
    common::net::Conn* c = Established();
    return c ? c->NativeHandle() : -1;
  }

 private:
  Executor ex_;
  std::string network_;
  common::net::IPAddr ip_;
  uint16_t port_;
  common::sockopt::SocketDialer dialer_;
  // The connection once dialed, or null before.
  common::net::Conn* Established() const { return established_.load(std::memory_order_acquire); }

  common::net::ConnPtr conn_;  // written once, before established_ is set
  std::atomic<common::net::Conn*> established_{nullptr};
  std::atomic<bool> closed_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> dialed_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
};

// Returns at once; nothing is sent until the first Write.
std::shared_ptr<tfoConn> dialTFO(const Executor& ex, std::string network, common::net::IPAddr ip, uint16_t port,
                                 common::sockopt::SocketDialer d);

using common::net::ErrClosedPipe;

}  // namespace ferrox::component::dialer
