/*
 * Opens streams and UDP sessions to a TUIC server through a pool of QUIC clients. NewTuic fills in
 * defaults, reconciles the size limits, translates the options into client settings and creates
 * the pool last; the dial methods rely on that pool. UDP uses either the pool's own packet relay
 * or, with UDP over stream, an ordinary stream opened to a reserved host name.
 */
#include "adapter/outbound/tuic.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/quic_ech.hpp"
#include "adapter/outbound/quic_tls.hpp"
#include "adapter/outbound/util.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::adapter::outbound {

namespace tuic = transport::tuic;

Tuic::Tuic(BaseOption base, TuicOption option) : Base(std::move(base)), option_(std::move(option)) {}

Task<Result<constant::ConnPtr>> Tuic::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto stream, co_await pool_->DialContext(ctx, *metadata));
  co_return NewConn(std::move(stream), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (!option_.UDPOverStream) {
    CO_TRY(auto pc, co_await pool_->ListenPacket(ctx));
    co_return newPacketConn(std::move(pc), self);
  }
  // The real destination is taken from the resolved record and given to UotConn. The stream
  // request itself carries only the magic host for the chosen version, so the IP and port are
  // cleared in a copy.
  auto destination = metadata->UDPAddr();
  if (!destination) co_return Error::New("invalid destination address");
  auto m = std::make_shared<constant::Metadata>(*metadata);
  m->Host = std::string(option_.UDPOverStreamVersion == 2 ? transport::uot::kMagicV2 : transport::uot::kMagicV1);
  m->DstIP = {};
  m->DstPort = 0;
  CO_TRY(auto stream, co_await pool_->DialContext(ctx, *m));
  auto pc = std::make_shared<transport::uot::UotConn>(
      std::move(stream), transport::uot::Options{.version = option_.UDPOverStreamVersion, .destination = *destination});
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption o = option;
  std::string addr = common::net::JoinHostPort(o.Server, std::to_string(o.Port));
  auto tls = TRY(NewClientTLSConfig(o.SNI.empty() ? o.Server : o.SNI, o.Cert));
  // The default applies only when the option is absent; a list that is present but empty stays
  // empty.
  tls->next_protos = o.ALPN ? *o.ALPN : std::vector<std::string>{"h3"};
  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  const auto mode = o.UdpRelayMode == "quic" ? tuic::RelayMode::kQuic : tuic::RelayMode::kNative;
  // The frame limit wins over the packet limit. An unset frame size is the packet size plus
  // overhead, then it is capped, and the packet size is recomputed from it. With both unset, the
  // packet size stays 1252 unless the cap cuts in.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = static_cast<int>(tuic::kDatagramOverhead) + o.MaxUdpRelayPacketSize;
  if (o.MaxDatagramFrameSize > static_cast<int>(tuic::kMaxFrameSize)) o.MaxDatagramFrameSize = tuic::kMaxFrameSize;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - static_cast<int>(tuic::kDatagramOverhead);
  if (o.MaxUdpRelayPacketSize <= 0) return Error::Format("tuic {} max-udp-relay-packet-size leaves no room for data", addr);
  // Only the dialed address changes; the TLS name was already taken from the SNI or server option
  // above.
  if (!o.Ip.empty()) addr = common::net::JoinHostPort(o.Ip, std::to_string(o.Port));
  if (o.DisableSni) {
    tls->server_name.clear();
    tls->insecure_skip_verify = true;
  }
  auto ech = TRY(o.ECHOpts.Parse());
  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2) {
    return Error::Format("tuic {} unknown udp over stream protocol version: {}", addr, o.UDPOverStreamVersion);
  }

  BaseOption base{.Name = o.Name, .Addr = addr, .Type = constant::AdapterType::kTuic, .UDP = true, .Basic = o.Basic};
  base.Basic.TFO = o.FastOpen;
  base.Basic.MPTCP = false;
  auto a = std::make_shared<Tuic>(base, o);
  auto d = a->MakeDialer();
  if (!d) return d.error();

  const int64_t n = o.MaxOpenStreams;
  tuic::ClientOptions& c = a->client_options_;
  // A token selects version 4; without one, version 5 is used with a UUID and password.
  c.version = o.Token.empty() ? tuic::kVersion5 : tuic::kVersion4;
  c.quic.alpn = tls->next_protos;
  if (Error e = ApplyQuicTls(tls, c.quic)) return e;
  c.quic.datagrams = true;
  c.quic.max_datagram_frame_size = static_cast<uint64_t>(o.MaxDatagramFrameSize);
  // Adds a tenth, rounded up, to the stream limit: 100 gives 100 + 109 / 10 = 110, and 5 gives 5 +
  // 14 / 10 = 6.
  c.quic.max_streams = static_cast<uint64_t>(n + (n + 9) / 10);
  // Windows that start at the defaults grow to ten times as much; a configured window is fixed.
  c.quic.stream_window = o.ReceiveWindowConn > 0 ? static_cast<uint64_t>(o.ReceiveWindowConn) : 1572864;
  c.quic.max_stream_window = o.ReceiveWindowConn > 0 ? c.quic.stream_window : 15728640;
  c.quic.connection_window = o.ReceiveWindow > 0 ? static_cast<uint64_t>(o.ReceiveWindow) : 6710886;
  c.quic.max_connection_window = o.ReceiveWindow > 0 ? c.quic.connection_window : 67108864;
  c.quic.mtu_discovery = !o.DisableMTUDiscovery;
  c.quic.keep_alive = std::chrono::milliseconds(o.HeartbeatInterval);
  c.quic.early_data = o.ReduceRtt;
  UseEch(c.quic, ech);
  c.relay_mode = mode;
  c.congestion_controller = o.CongestionController;
  c.cwnd = static_cast<uint32_t>(o.CWND);
  // The pool's limit is separate from the QUIC one: 100, also the default, becomes 90, other
  // positive values stay as they are, and negative ones become 1.
  c.max_open_streams = n == 100 ? 90 : std::max<int64_t>(n, 1);
  if (c.version == tuic::kVersion4) {
    c.token = tuic::GenTKN(o.Token);
    c.request_timeout = std::chrono::milliseconds(o.RequestTimeout);
    c.fast_open = o.FastOpen;
    c.max_udp_relay_packet_size = static_cast<size_t>(o.MaxUdpRelayPacketSize);
  } else {
    c.uuid = common::utils::UUID::Parse(o.UUID).value_or(common::utils::UUID{});
    c.password = o.Password;
    // Version 5 also caps a packet at kMaxFragmentPayload, a limit the version 4 branch does not
    // apply.
    c.max_udp_relay_packet_size = std::min<size_t>(tuic::kMaxFragmentPayload, static_cast<size_t>(o.MaxUdpRelayPacketSize));
  }
  // The pool dials through the adapter's dialer, held here by value, so it outlives no adapter.
  auto dial = [dialer = *d, addr, prefer = base.Basic.IPVersion](ContextPtr ctx) -> Task<Result<tuic::DialResult>> {
    // The server address is resolved on each call, so a later connection can follow a changed DNS
    // record.
    CO_TRY(auto server, co_await resolveUDPAddr(ctx, addr, prefer));
    CO_TRY(auto pc, co_await dialer->ListenPacket(ctx, "udp", "", server));
    co_return tuic::DialResult{std::move(pc), common::net::Addr::Udp(server)};
  };
  a->pool_ = std::make_shared<tuic::PoolClient>(c, std::move(dial));
  return a;
}

}  // namespace ferrox::adapter::outbound
