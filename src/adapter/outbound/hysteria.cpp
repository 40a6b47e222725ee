/*
 * Turns a proxy entry into a version 1 client and hands out its streams and sessions as adapter
 * connections. NewHysteria fills defaults into a copy of the entry, builds the QUIC and carrier
 * settings, then makes the adapter, its dialer, the carrier hooks and last the client, as each
 * needs the one before. DialContext and ListenPacketContext both go through that one client. Close
 * leaves the client's shutdown to a spawned task and returns at once.
 */
#include "adapter/outbound/hysteria.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/hysteria_quic.hpp"
#include "adapter/outbound/quic_ech.hpp"
#include "adapter/outbound/util.hpp"
#include "common/convert/base64.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/hysteria/hop.hpp"

namespace ferrox::adapter::outbound {

namespace hy = transport::hysteria;

namespace {

// Bytes per second in one megabit per second: 1,000,000 / 8.
constexpr uint64_t kMbps = 125000;
// Windows that start here and grow to ten times as much; a configured window is fixed.
constexpr uint64_t kStreamWindow = 1572864;
constexpr uint64_t kMaxStreamWindow = 15728640;
// A tenth of the maximum below, rounded down from 6710886.4.
constexpr uint64_t kConnWindow = 6710886;
constexpr uint64_t kMaxConnWindow = 67108864;

}  // namespace

// The texts must yield a nonzero rate even when the numeric fields then override them. With a
// valid Up, an UpSpeed of 100 gives 100 * 125000 = 12,500,000 bytes per second.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = StringToBps(Up);
  if (up == 0) return Error::Format("invaild upload speed: {}", Up);
  uint64_t down = StringToBps(Down);
  if (down == 0) return Error::Format("invaild download speed: {}", Down);
  if (UpSpeed != 0) up = static_cast<uint64_t>(UpSpeed) * kMbps;
  if (DownSpeed != 0) down = static_cast<uint64_t>(DownSpeed) * kMbps;
  return std::pair{up, down};
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria::~Hysteria() { Close(); }

Error Hysteria::Close() {
  // Null when NewHysteria gave up before making the client; the destructor still comes through
  // here then.
  if (client_) {
    // The client is a parameter and not a capture: parameters live in the coroutine's frame, while
    // captures would die with the temporary lambda. The shared pointer also keeps the client alive
    // after the adapter is gone.
    common::runtime::Spawn(
        [](std::shared_ptr<hy::v1::Client> c) -> Task<void> { co_await c->Close(); }(client_), "hysteria close");
  }
  return {};
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // A name is passed on unresolved and wins over an address; with neither, the literal "<nil>" is
  // the host.
  std::string host = !metadata->Host.empty() ? metadata->Host
                     : metadata->DstIP.IsValid() ? metadata->DstIP.String()
                                                 : std::string("<nil>");
  auto stream = co_await client_->DialTcp(std::move(host), metadata->DstPort);
  if (!stream) co_return stream.error();
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Comes first so that a failed lookup leaves no session open.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto session = co_await client_->DialUdp();
  if (!session) co_return session.error();
  // shared_from_this needs an adapter owned by a shared_ptr, which is how NewHysteria makes it.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(*session), self);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  HysteriaOption copy = option;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto quic = TRY(HysteriaQuicOptions(copy.SNI.empty() ? copy.Server : copy.SNI, copy.Cert,
                                      copy.ALPN.empty() ? std::vector<std::string>{"hysteria"} : copy.ALPN));
  UseEch(quic, TRY(copy.ECHOpts.Parse()));
  // ReceiveWindowConn sets the window of a stream, ReceiveWindow that of the whole connection. A
  // configured value is also used as the maximum, which is what keeps it from growing.
  quic.stream_window = copy.ReceiveWindowConn > 0 ? static_cast<uint64_t>(copy.ReceiveWindowConn) : kStreamWindow;
  quic.max_stream_window = copy.ReceiveWindowConn > 0 ? quic.stream_window : kMaxStreamWindow;
  quic.connection_window = copy.ReceiveWindow > 0 ? static_cast<uint64_t>(copy.ReceiveWindow) : kConnWindow;
  quic.max_connection_window = copy.ReceiveWindow > 0 ? quic.connection_window : kMaxConnWindow;
  quic.mtu_discovery = !copy.DisableMTUDiscovery;
  // ObfsProtocol wins over Protocol, and the "udp" default applies only when both are empty.
  if (!copy.ObfsProtocol.empty()) copy.Protocol = copy.ObfsProtocol;
  if (copy.Protocol.empty()) copy.Protocol = "udp";
  if (copy.HopInterval == 0) copy.HopInterval = 10;

  std::string auth = copy.AuthString;
  // The base64 form wins over AuthString, and text that does not decode fails the construction.
  if (!copy.Auth.empty()) {
    auth = TRY(common::convert::Base64Decode(copy.Auth, common::convert::Base64Alphabet::kStd));
  }
  auto [up, down] = TRY(copy.Speed());

  hy::v1::ClientOptions o;
  o.carrier.server = copy.Server;
  o.carrier.port = static_cast<uint16_t>(copy.Port);
  if (!copy.Ports.empty()) {
    // A bad list fails the dial that tries to connect, as the carrier would report it.
    auto ports = hy::ParsePorts(copy.Ports);
    if (ports) o.carrier.hop_ports = std::move(*ports);
  }
  o.carrier.hop_interval = std::chrono::seconds(copy.HopInterval);
  o.carrier.protocol = copy.Protocol;
  if (!copy.Obfs.empty()) o.carrier.obfs = hy::NewXPlusObfuscator(copy.Obfs);
  o.quic = std::move(quic);
  o.send_bps = up;
  o.recv_bps = down;
  o.auth = std::move(auth);
  o.fast_open = copy.FastOpen;

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kHysteria,
                  .UDP = true,
                  .Basic = option.Basic};
  base.Basic.TFO = copy.FastOpen;
  base.Basic.MPTCP = false;
  auto a = std::make_shared<Hysteria>(base, copy);
  auto d = a->MakeDialer();
  if (!d) return d.error();
  // Has to follow the setting of carrier.port, which the resolver copies, and come before o is
  // moved into the client.
  BindCarrier(o.carrier, *d, base.Basic.IPVersion);
  a->client_ = hy::v1::Client::New(std::move(o));
  return a;
}

}  // namespace ferrox::adapter::outbound
