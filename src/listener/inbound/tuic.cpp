#include "listener/inbound/tuic.hpp"

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/uuid.hpp"
#include "listener/inbound/protocol_server.hpp"
#include "listener/proxy_server.hpp"
#include "listener/quic_tls.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

namespace codec = transport::tuic;

namespace tuic {

Listener::~Listener() { Close(); }

std::vector<common::net::Addr> Listener::AddrList() const { return addrs_; }

Error Listener::Close() {
  for (auto& s : servers_) s->Close();
  return {};
}

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::TuicServer& record) {
  config::TuicServer c = record;
  const handler::MuxOption mux = c.MuxOption.value_or(handler::MuxOption{});
  auto base = std::make_shared<ServerBase>(
      TRY(NewServerBase(tunnel, std::move(additions), kDefaultInName, constant::Type::kTuic, mux)));

  auto tls = TRY(BuildServerTls(c));
  if (c.MaxIdleTime == 0) c.MaxIdleTime = 15000;
  if (c.AuthenticationTimeout == 0) c.AuthenticationTimeout = 1000;
  if (c.CWND == 0) c.CWND = 32;
  if (c.MaxUdpRelayPacketSize == 0) c.MaxUdpRelayPacketSize = 1500;
  const int64_t frame = std::min<int64_t>(c.MaxUdpRelayPacketSize + codec::kDatagramOverhead, codec::kMaxFrameSize);
  if (frame <= static_cast<int64_t>(codec::kDatagramOverhead)) {
    return Error::New("tuic: max-udp-relay-packet-size leaves no room for data");
  }

  codec::ServerOptions o;
  o.quic.alpn = c.ALPN.empty() ? std::vector<std::string>{"h3"} : c.ALPN;
  TRY_VOID(ApplyQuicServerTls(c.Certificate, c.PrivateKey, tls, o.quic));
  o.quic.idle_timeout = std::chrono::milliseconds(c.MaxIdleTime);
  o.quic.datagrams = true;
  o.quic.max_datagram_frame_size = static_cast<uint64_t>(frame);
  // Bounded, unlike the unlimited count asked for: a client cannot pile up streams without end.
  o.quic.max_streams = 1024;
  o.quic.stream_window = 1572864;
  o.quic.connection_window = 6710886;
  o.congestion_controller = c.CongestionController;
  o.cwnd = static_cast<uint32_t>(c.CWND);
  o.authentication_timeout = std::chrono::milliseconds(c.AuthenticationTimeout);
  o.max_udp_relay_packet_size = static_cast<size_t>(frame) - codec::kDatagramOverhead;
  for (const auto& t : c.Token) o.tokens.push_back(codec::GenTKN(t));
  for (const auto& [key, password] : c.Users) {
    auto uuid = common::utils::UUID::Parse(key);
    if (!uuid) return Error::Format("tuic: user {} is not a UUID", key);
    o.users[*uuid] = password;
  }
  o.handle_tcp = [base](common::net::ConnPtr conn, transport::socks5::Addr target, std::string user) -> Error {
    Additions extra;
    if (!user.empty()) extra.push_back(adapter::inbound::WithInUser(std::move(user)));
    const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
    common::runtime::Spawn(
        session_ex,
        [](std::shared_ptr<ServerBase> base, transport::socks5::Addr target, common::net::ConnPtr conn,
           Additions extra) -> Task<void> {
          co_await base->handler->HandleSocket(std::move(target), std::move(conn), std::move(extra));
        }(base, std::move(target), std::move(conn), std::move(extra)),
        "tuic stream");
    return {};
  };
  o.handle_udp = [base](transport::socks5::Addr target, constant::UDPPacketPtr packet, std::string user,
                        common::net::Addr source) {
    Additions extra = base->additions;
    if (!user.empty()) extra.push_back(adapter::inbound::WithInUser(std::move(user)));
    extra.push_back(adapter::inbound::WithSrcAddr(std::move(source)));
    auto [p, md] = adapter::inbound::NewPacket(target, std::move(packet), constant::Type::kTuic, extra);
    base->tunnel->HandleUDPPacket(std::move(p), std::move(md));
  };

  auto l = std::make_shared<Listener>(record);
  std::string_view rest = c.Listen;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string address(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (address.empty()) continue;
    // On failure the sockets and servers opened so far close with `l`.
    auto pc = TRY(adapter::inbound::ListenPacketContext(common::runtime::IoExecutor(), context::Context::Background(),
                                                        "udp", address));
    int one = 1;
    if (common::net::sys::SetOption(pc->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno).Message());
    }
    const auto local = pc->LocalAddr();
    auto server = codec::Server::New(o, std::move(pc));
    if (!server) return server.error();
    l->servers_.push_back(*server);
    l->addrs_.push_back(local);
    common::runtime::Spawn(
        [](codec::ServerPtr s) -> Task<void> { co_await s->Serve(); }(*server), "tuic serve");
  }
  return l;
}

}  // namespace tuic

TuicOption DefaultTuicOption() {
  TuicOption o;
  o.Server.CongestionController = "bbr";
  o.Server.MaxIdleTime = 15000;
  o.Server.AuthenticationTimeout = 1000;
  o.Server.ALPN = {"h3"};
  o.Server.MaxUdpRelayPacketSize = 1500;
  return o;
}

Result<constant::InboundListenerPtr> NewTuic(TuicOption option) {
  Base base = TRY(NewEntryBase(option));
  for (const auto& [key, password] : option.Server.Users) {
    if (!common::utils::UUID::Parse(key)) return Error::Format("tuic: user {} is not a UUID", key);
  }
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::TuicServer, tuic::Listener>>(
      "tuic", "Tuic", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
