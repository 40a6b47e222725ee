#include "adapter/outbound/hysteria2.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/hysteria_quic.hpp"
#include "adapter/outbound/quic_ech.hpp"
#include "adapter/outbound/util.hpp"
#include "transport/http3/h3_session.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/ranges.hpp"
#include "transport/hysteria/v2/h3_auth.hpp"

namespace ferrox::adapter::outbound {

namespace hy = transport::hysteria;

namespace {

constexpr int kDefaultHopSeconds = 30;
// Shorter intervals are raised to this.
constexpr int kMinHopSeconds = 5;

}  // namespace

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() { Close(); }

Error Hysteria2::Close() {
  // An adapter whose construction failed has no client to close. After an explicit Close the
  // destructor comes here again, so the client's Close can be called twice.
  if (client_) {
    // Passing the client as an argument stores it in the coroutine's frame, which outlives the
    // temporary lambda.
    common::runtime::Spawn(
        [](std::shared_ptr<hy::v2::Client> c) -> Task<void> { co_await c->Close(); }(client_), "hysteria2 close");
  }
  return {};
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  std::string host = !metadata->Host.empty() ? metadata->Host
                     : metadata->DstIP.IsValid() ? metadata->DstIP.String()
                                                 : std::string("<nil>");
  // This client takes host and port as one string, where version 1 takes them apart.
  auto stream = co_await client_->DialTcp(common::net::JoinHostPort(host, std::to_string(metadata->DstPort)));
  if (!stream) co_return stream.error();
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // A failed lookup returns before a session is opened.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto session = co_await client_->DialUdp();
  if (!session) co_return session.error();
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(*session), self);
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  Hysteria2Option copy = option;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  hy::ObfuscatorPtr obfs;
  // Without a type, a password alone is ignored. With one, the password is checked first, so an
  // unknown type lacking a password reports the password.
  if (!copy.Obfs.empty()) {
    if (copy.ObfsPassword.empty()) return Error::New("missing obfs password");
    if (copy.Obfs != "salamander") return Error::Format("unknown obfs type: {}", copy.Obfs);
    obfs = hy::NewSalamander(copy.ObfsPassword);
  }
  auto quic = TRY(HysteriaQuicOptions(
      copy.SNI.empty() ? copy.Server : copy.SNI, copy.Cert,
      copy.ALPN.empty() ? std::vector<std::string>{std::string(component::http::kAlpnH3)} : copy.ALPN));
  UseEch(quic, TRY(copy.ECHOpts.Parse()));
  // Only a positive initial window replaces what HysteriaQuicOptions left; the two maxima below
  // are assigned as they stand, 0 included.
  if (copy.InitialStreamReceiveWindow > 0) quic.stream_window = copy.InitialStreamReceiveWindow;
  if (copy.InitialConnectionReceiveWindow > 0) quic.connection_window = copy.InitialConnectionReceiveWindow;
  quic.max_stream_window = copy.MaxStreamReceiveWindow;
  quic.max_connection_window = copy.MaxConnectionReceiveWindow;

  hy::v2::ClientOptions o;
  o.carrier.server = copy.Server;
  o.carrier.port = static_cast<uint16_t>(copy.Port);
  o.carrier.obfs = obfs;
  if (!copy.Ports.empty()) {
    auto ranges = TRY(common::utils::NewUnsignedRanges<uint16_t>(copy.Ports));
    for (const auto& r : ranges.Ranges()) {
      // Counted in 32 bits because the end is inclusive: a 16-bit p would wrap from 65535 to 0 and
      // the loop would not end.
      for (uint32_t p = r.Start(); p <= r.End(); ++p) o.carrier.hop_ports.push_back(static_cast<uint16_t>(p));
    }
    if (!o.carrier.hop_ports.empty()) {
      // 0 becomes 30, 3 becomes 5 and 60 stays. The order matters: with the minimum applied first,
      // an unset interval would become 5.
      if (copy.HopInterval == 0) copy.HopInterval = kDefaultHopSeconds;
      if (copy.HopInterval < kMinHopSeconds) copy.HopInterval = kMinHopSeconds;
      o.carrier.hop_interval = std::chrono::seconds(copy.HopInterval);
    }
  }
  // Port 0 is accepted only when the list gave at least one hop port.
  if (copy.Port == 0 && o.carrier.hop_ports.empty()) return Error::New("invalid port");
  if (copy.UdpMTU == 0) copy.UdpMTU = static_cast<int>(hy::v2::kDefaultUdpMtu);
  o.quic = std::move(quic);
  o.password = copy.Password;
  // Unlike version 1, a rate that parses to 0 is passed on and not refused.
  o.up = StringToBps(copy.Up);
  o.down = StringToBps(copy.Down);
  o.udp_mtu = static_cast<size_t>(copy.UdpMTU);
  // A negative value counts as 0; cast directly, -1 would become 4294967295.
  o.cwnd = static_cast<uint32_t>(std::max(copy.CWND, 0));
  o.auth = hy::v2::H3AuthExchange();

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kHysteria2,
                  .UDP = true,
                  .Basic = option.Basic};
  // Both are options of TCP sockets, and the carrier here runs over UDP.
  base.Basic.TFO = false;
  base.Basic.MPTCP = false;
  auto a = std::make_shared<Hysteria2>(base, copy);
  auto d = a->MakeDialer();
  if (!d) return d.error();
  // The hooks copy carrier.port and are part of o, so this stands between setting the port and
  // moving o into the client.
  BindCarrier(o.carrier, *d, base.Basic.IPVersion);
  a->client_ = hy::v2::Client::New(std::move(o));
  return a;
}

}  // namespace ferrox::adapter::outbound
