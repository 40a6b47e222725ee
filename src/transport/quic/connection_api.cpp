// What callers use: streams, datagrams, the exporter; and dialling a server.
#include "transport/quic/endpoint_detail.hpp"
#include "transport/quic/engine_tls.hpp"

namespace ferrox::transport::quic {

Task<Result<ConnPtr>> Connection::OpenStream(bool unidirectional) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self, unidirectional]() -> Task<Result<ConnPtr>> {
        for (;;) {
          if (self->closed_) co_return self->close_error_;
          int64_t id = -1;
          const int rv = unidirectional ? ngtcp2_conn_open_uni_stream(self->conn_, &id, nullptr)
                                        : ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
          if (rv == 0) {
            auto s = self->AddStream(id, true);
            co_return ConnPtr(std::make_shared<Stream>(self, s));
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return NgError("open stream", rv);
          co_await self->WaitOn(self->wake_open_, {});
        }
      },
      asio::use_awaitable);
}

Task<Result<ConnPtr>> Connection::AcceptStream() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<ConnPtr>> {
        for (;;) {
          if (!self->accept_queue_.empty()) {
            auto s = self->accept_queue_.front();
            self->accept_queue_.pop_front();
            co_return ConnPtr(std::make_shared<Stream>(self, s));
          }
          if (self->closed_) co_return self->close_error_;
          co_await self->WaitOn(self->wake_accept_, {});
        }
      },
      asio::use_awaitable);
}

Task<Error> Connection::Handshake() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Error> {
        // Several may wait: the timer is never re-armed (it stays at its far expiry), only
        // cancelled, which wakes them all.
        while (!self->handshake_done_ && !self->closed_) {
          co_await self->wake_handshake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (self->handshake_done_) co_return Error{};
        co_return self->close_error_ ? self->close_error_ : Error::New("quic: handshake failed");
      },
      asio::use_awaitable);
}

size_t Connection::MaxDatagramSize() const {
  if (!conn_ || !handshake_done_) return 0;
  const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p ? static_cast<size_t>(p->max_datagram_frame_size) : 0;
}

size_t Connection::DatagramLimit() const {
  const size_t peer = MaxDatagramSize();
  if (peer == 0) return 0;
  // A short header (flags, the longest connection ID, the longest packet number), the AEAD tag,
  // and the frame's type and length.
  constexpr size_t kOverhead = 1 + 20 + 4 + 16 + 1 + 4;
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t fit = path > kOverhead ? path - kOverhead : 0;
  // The frame's type and length count against the peer's limit as well.
  return std::min(fit, peer > 8 ? peer - 8 : 0);
}

Task<Error> Connection::SendDatagram(std::span<const std::byte> data) {
  auto self = shared_from_this();
  std::vector<std::byte> copy(data.begin(), data.end());
  co_return co_await asio::co_spawn(
      strand_,
      [self, copy = std::move(copy)]() mutable -> Task<Error> {
        // An early connection learns whether the peer takes datagrams with the handshake.
        if (!self->handshake_done_) {
          if (Error err = co_await self->Handshake()) co_return err;
        }
        if (self->closed_) co_return self->close_error_;
        const size_t max = self->MaxDatagramSize();
        if (!self->datagrams_ || max == 0) co_return Error::New("quic: datagrams not negotiated");
        if (const size_t limit = self->DatagramLimit(); copy.size() > limit) {
          co_return Error::Format("quic: datagram of {} bytes is too large", copy.size())
              .WithPayload(DatagramTooLarge{limit});
        }
        if (self->dgram_out_.size() >= kDatagramQueue) co_return Error{};  // dropped, as UDP would
        self->dgram_out_.push_back(std::move(copy));
        self->Kick();
        co_return Error{};
      },
      asio::use_awaitable);
}

Task<Result<std::vector<std::byte>>> Connection::ReceiveDatagram() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<std::vector<std::byte>>> {
        for (;;) {
          if (!self->dgram_in_.empty()) {
            auto d = std::move(self->dgram_in_.front());
            self->dgram_in_.pop_front();
            co_return d;
          }
          if (self->closed_) co_return self->close_error_;
          co_await self->WaitOn(self->wake_dgram_, {});
        }
      },
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

Task<Result<ConnectionPtr>> Dial(PacketConnPtr pc, Addr remote, ClientOptions options) {
  auto strand = common::runtime::MakeStrand(pc->GetExecutor());
  Addr local = pc->LocalAddr();
  if (const auto* ip = local.IP(); ip && !ip->addr.IsValid()) local = Addr();
  if (local.IsEmpty() || (local.IP() && local.IP()->addr.IsUnspecified())) {
    // ngtcp2 needs some local address; the family of the remote one will do.
    const auto* rip = remote.IP();
    if (!rip) co_return Error::Format("quic: {} is no IP endpoint", remote.String());
    local = Addr::Udp(common::net::AddrPort{
        rip->addr.Is4() ? *common::net::IPAddr::Parse("0.0.0.0") : *common::net::IPAddr::Parse("::"),
        local.IsEmpty() ? uint16_t(0) : local.Port()});
  }
  auto c = std::make_shared<Connection>(Connection::Private{}, strand, pc, local, remote, false);
  co_return co_await asio::co_spawn(
      strand,
      [c, options = std::move(options)]() -> Task<Result<ConnectionPtr>> {
        std::vector<uint8_t> ech_config_list;
        if (options.ech) {
          auto list = co_await options.ech();
          if (!list) co_return list.error();
          if (list->empty()) co_return Error::New("quic: no ECH configuration for the server");
          ech_config_list = std::move(*list);
        }
        if (auto r = c->InitClient(options, std::move(ech_config_list)); !r) co_return r.error();
        EnlargeReceiveBuffer(c->pc_);
        common::runtime::Spawn(c->strand_, c->WriteLoop(c), "quic writer");
        // The reader: this connection owns the datagram connection.
        common::runtime::Spawn(
            c->strand_,
            [](std::shared_ptr<Connection> c) -> Task<void> {
              std::vector<std::byte> buf(65536);
              while (!c->closed_) {
                auto r = co_await c->pc_->ReadSegments(buf);
                // Completions of the datagram connection may land off the strand; and a read that
                // found datagrams waiting completes at once, so the writer gets its turn here.
                co_await asio::post(c->strand_, asio::use_awaitable);
                if (c->closed_) break;
                if (r.err && r.n == 0) {
                  c->Terminate(Error::Wrap("quic: read", r.err));
                  break;
                }
                // One clock reading for the datagrams of one read.
                const uint64_t now = c->Now();
                ForEachSegment(std::span(buf.data(), r.n), r.segment,
                               [&](std::span<const std::byte> pkt) { return c->Receive(pkt, r.from, now); });
              }
            }(c),
            "quic reader");
        // The early dial hands the connection over now: streams opened at once send as 0-RTT.
        if (c->early_attempted_) co_return c;
        if (Error err = co_await c->Handshake()) co_return err;
        co_return c;
      },
      asio::use_awaitable);
}

}  // namespace ferrox::transport::quic
