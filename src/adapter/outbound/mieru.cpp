/*
 * Turns a user's option record into a client and opens one client session for each dial. NewMieru
 * validates the record, builds the adapter, takes a dialer from it and last of all gives the
 * client two callbacks that reach the server through that dialer. client_ is empty until then, so
 * the dial methods and Close work only on an adapter that NewMieru has returned. DialContext and
 * ListenPacketContext both go through Open and differ in the SOCKS command and in how the target
 * address is made.
 */
#include "adapter/outbound/mieru.hpp"

#include <charconv>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/netip.hpp"
#include "transport/mieru/request.hpp"

namespace ferrox::adapter::outbound {

namespace mieru = transport::mieru;
namespace socks5 = transport::socks5;

namespace {

constexpr std::string_view kTransportTCP = "TCP";
constexpr std::string_view kTransportUDP = "UDP";

struct Level {
  std::string_view name;
  int reuse_factor;
};
// An empty setting leaves the factor at the 1 preset in Validated, the same as
// MULTIPLEXING_DEFAULT and MULTIPLEXING_LOW. Names match exactly, case included.
constexpr Level kMultiplexing[] = {{"MULTIPLEXING_DEFAULT", 1},
                                   {"MULTIPLEXING_OFF", 0},
                                   {"MULTIPLEXING_LOW", 1},
                                   {"MULTIPLEXING_MIDDLE", 2},
                                   {"MULTIPLEXING_HIGH", 3}};
constexpr std::string_view kHandshakeModes[] = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"};

// The number must fill the whole text: "2090" gives 2090, while "2090x", an empty text or a value
// too large for int give nothing. A minus sign is accepted, so the caller still has to check the
// range.
std::optional<int> ParsePort(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// What the checks derive from the options; the preset values stand for settings left empty.
struct Validated {
  common::utils::Range<uint16_t> ports;
  int reuse_factor = 1;
  bool no_wait = false;
  std::optional<mieru::TrafficPattern> pattern;
};

Result<Validated> Validate(const MieruOption& o) {
  Validated v;
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  // Port 0 counts as not set, so an explicit zero without a range ends here and not at the range
  // check below.
  if (o.Port == 0 && o.PortRange.empty()) return Error::New("either port or port-range must be set");
  if (o.Port != 0 && !o.PortRange.empty()) return Error::New("port and port-range cannot be set at the same time");
  if (o.Port != 0) {
    if (o.Port < 1 || o.Port > 65535) return Error::New("port must be between 1 and 65535");
    // A single port becomes a range of one, so the client deals with ranges alone. The check above
    // makes the cast to 16 bits lossless.
    v.ports = {static_cast<uint16_t>(o.Port), static_cast<uint16_t>(o.Port)};
  } else {
    // The text splits at the first dash: "2090-2099" gives 2090 and 2099. "1-2-3" leaves "2-3" as
    // the end, which does not parse as a whole, and "-5-10" has an empty start; both are format
    // errors. "10--5" does parse, and its end of -5 fails the range check.
    const size_t dash = o.PortRange.find('-');
    const auto first = dash == std::string::npos ? std::nullopt : ParsePort(std::string_view(o.PortRange).substr(0, dash));
    const auto last = dash == std::string::npos ? std::nullopt : ParsePort(std::string_view(o.PortRange).substr(dash + 1));
    if (!first || !last) return Error::New("invalid port-range format");
    if (*first < 1 || *first > 65535) return Error::New("begin port must be between 1 and 65535");
    if (*last < 1 || *last > 65535) return Error::New("end port must be between 1 and 65535");
    if (*first > *last) return Error::New("begin port must be less than or equal to end port");
    v.ports = {static_cast<uint16_t>(*first), static_cast<uint16_t>(*last)};
  }
  if (o.Transport != kTransportTCP && o.Transport != kTransportUDP) return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  if (!o.Multiplexing.empty()) {
    auto it = std::find_if(std::begin(kMultiplexing), std::end(kMultiplexing),
                           [&](const Level& l) { return l.name == o.Multiplexing; });
    if (it == std::end(kMultiplexing)) return Error::Format("invalid multiplexing level: {}", o.Multiplexing);
    v.reuse_factor = it->reuse_factor;
  }
  if (!o.HandshakeMode.empty() &&
      std::find(std::begin(kHandshakeModes), std::end(kHandshakeModes), o.HandshakeMode) == std::end(kHandshakeModes)) {
    return Error::Format("invalid handshake mode: {}", o.HandshakeMode);
  }
  // Only this mode changes anything; the other two and an empty setting all leave no_wait false.
  v.no_wait = o.HandshakeMode == "HANDSHAKE_NO_WAIT";
  // A pattern that does not parse fails the whole validation; an empty one leaves the field unset.
  if (!o.TrafficPattern.empty()) v.pattern = TRY(mieru::ParseTrafficPattern(o.TrafficPattern));
  return v;
}

}  // namespace

Mieru::Mieru(BaseOption base, MieruOption option) : Base(std::move(base)), option_(std::move(option)) {}

Mieru::~Mieru() {
  // The client is missing when NewMieru gave up after building the adapter, as when MakeDialer
  // fails.
  if (client_) client_->Close();
}

Error Mieru::Close() { return client_->Close(); }

// The server is told `target`; `dest` serves only the error text.
Task<Result<common::net::ConnPtr>> Mieru::Open(ContextPtr ctx, uint8_t command, const socks5::Addr& target,
                                               const std::string& dest) {
  auto stream = co_await client_->Dial(std::move(ctx), mieru::EncodeRequest(command, target));
  if (!stream) co_return Error::Wrap(fmt::format("dial to {} failed", dest), stream.error());
  co_return stream;
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // A destination that cannot be encoded ends the dial before any session is opened.
  CO_TRY(auto dest, serializesSocksAddr(*metadata));
  CO_TRY(auto stream, co_await Open(std::move(ctx), socks5::kCmdConnect, socks5::Addr(std::move(dest)),
                                    metadata->RemoteAddress()));
  co_return NewConn(std::move(stream), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // This must come before UDPAddr is read, since the associate request is built from an IP address
  // and the metadata may hold only a host name until then.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto to = metadata->UDPAddr();
  if (!to) co_return Error::New("mieru: no UDP destination");
  CO_TRY(auto stream, co_await Open(std::move(ctx), socks5::kCmdUDPAssociate, socks5::ParseAddrToSocksAddr(*to),
                                    to->String()));
  auto pc = std::make_shared<mieru::PacketConn>(std::move(stream));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto valid = Validate(option);
  if (!valid) {
    return Error::Wrap("failed to build mieru client config", Error::Wrap("failed to validate mieru option", valid.error()));
  }
  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Server, std::to_string(valid->ports.Start())),
                  .Type = constant::AdapterType::kMieru,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  // Both are cleared before the adapter is built because it takes its own copy of `base`. The
  // MieruOption it also keeps still holds the user's values.
  base.Basic.TFO = false;
  base.Basic.MPTCP = false;
  auto a = std::make_shared<Mieru>(base, option);
  auto d = a->MakeDialer();
  if (!d) return d.error();

  mieru::ClientOptions client{
      .username = option.UserName,
      .password = option.Password,
      .server = option.Server,
      .ports = {valid->ports},
      .reuse_factor = valid->reuse_factor,
      .no_wait = valid->no_wait,
      .pattern = valid->pattern,
      .udp = option.Transport == kTransportUDP,
  };
  // The client dials through the adapter's dialer, held here by value, so it outlives no adapter.
  auto dial = [dialer = *d](mieru::ContextPtr ctx, std::string addr) {
    return dialer->DialContext(std::move(ctx), "tcp", std::move(addr));
  };
  // The server name is resolved anew on each call, by the configured IP version preference, and
  // the address is returned with the socket so that the client knows where to send. The captures
  // live in the lambda object and not in the coroutine frame, so that object must last until the
  // task ends.
  auto dial_packet = [dialer = *d, prefer = base.Basic.IPVersion](mieru::ContextPtr ctx,
                                                                  std::string addr) -> Task<Result<mieru::PacketDial>> {
    CO_TRY(auto server, co_await resolveUDPAddr(ctx, std::move(addr), prefer));
    CO_TRY(auto pc, co_await dialer->ListenPacket(ctx, "udp", "", server));
    co_return mieru::PacketDial{std::move(pc), common::net::Addr::Udp(server)};
  };
  // The callbacks hold the dialer and not the adapter: a shared pointer to the adapter in them
  // would form a cycle through client_, and the destructor would not run.
  a->client_ = mieru::Client::New(std::move(client), std::move(dial), std::move(dial_packet));
  return a;
}

}  // namespace ferrox::adapter::outbound
