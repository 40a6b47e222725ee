/*
 * Builds the client side of Shadowsocks. NewShadowSocks checks an entry, picks the cipher and at
 * most one of obfs disguise, plugin or kcptun client, and sets them before the adapter is handed
 * out. StreamConnContext stacks disguise or plugin, then cipher, then sends the destination
 * through them. Datagrams go through SsPacketConn, which puts the address inside the sealed
 * payload, unless UDP over TCP is on: then they travel in a stream from DialContext.
 */
#include "adapter/outbound/shadowsocks.hpp"

#include <array>
#include <cstring>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/ss_kcptun.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/capability.hpp"
#include "common/net/handshake.hpp"
#include "common/net/wrapper_conn.hpp"
#include "log/log.hpp"
#include "transport/simple_obfs/http_obfs.hpp"
#include "transport/simple_obfs/tls_obfs.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::adapter::outbound {

namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;
using common::net::AddrPort;

namespace {

// The method names an entry may give, letter case included.
constexpr std::array<std::string_view, 39> kMethods{
    "none",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a",
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
    "chacha20-ietf", "xchacha20", "chacha20"};

// The list, not PickCipher, decides which names an entry may use. "none" becomes the internal name
// "dummy" with an empty password; an entry that says "dummy" itself is refused, since the list
// lacks it.
Result<ss::core::CipherPtr> NewMethod(std::string_view cipher, std::string_view password) {
  if (std::find(kMethods.begin(), kMethods.end(), cipher) == kMethods.end()) {
    return Error::Format("unknown method: {}", cipher);
  }
  if (cipher == "none") return ss::core::PickCipher("dummy", {}, "");
  return ss::core::PickCipher(cipher, {}, password);
}

// Sends the request in front of the first bytes written, for carriers that finish their own
// handshake with the first write.
class EarlyRequestConn final : public common::net::WrapperConn {
 public:
  EarlyRequestConn(common::net::ConnPtr conn, socks5::Addr request)
      : WrapperConn(std::move(conn)), request_(std::move(request)) {}

  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (request_.empty()) co_return co_await WrapperConn::Write(data);
    // Request and data go out in one write. With a 7-byte IPv4 request and 500 bytes of data the
    // carrier gets 507 bytes, but the caller is told 500, because the count must refer to its own
    // data.
    std::vector<std::byte> first(request_.AsBytes().begin(), request_.AsBytes().end());
    first.insert(first.end(), data.begin(), data.end());
    // Cleared before the await, so a write that starts while this one is suspended does not send
    // the request a second time.
    request_ = {};
    IoResult r = co_await WrapperConn::Write(first);
    if (r.err) co_return IoResult{0, r.err};
    co_return IoResult{data.size(), {}};
  }
  // Until the request is out, writing around this layer would lose it.
  bool WriterReplaceable() const override { return request_.empty(); }

 private:
  // Empty once taken for sending, which makes it the flag for Write and WriterReplaceable too. The
  // constructor therefore needs a non-empty address; StreamConnContext checks that first.
  socks5::Addr request_;
};

// Datagrams to and from the one server: each sealed payload starts with the address it is meant
// for (written) or came from (read). Whatever arrives on the socket is taken as the server's.
class SsPacketConn final : public common::net::PacketConn {
 public:
  SsPacketConn(common::net::packet::EnhancePacketConnPtr sealed, common::net::Addr server)
      : sealed_(std::move(sealed)), server_(std::move(server)) {}

  // Reads on until a datagram has a usable source address; only a socket error ends the call
  // early. buf needs room for the address as well: of 1500 bytes, an IPv4 source takes 7 (type,
  // address, port) and leaves 1493.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      ReadFromResult r = co_await sealed_->ReadFrom(buf);
      if (r.err) co_return ReadFromResult{0, {}, r.err};
      auto plain = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r.n);
      socks5::Addr from = socks5::SplitAddr(plain);
      auto from_udp = from.empty() ? std::nullopt : from.UDPAddr();
      if (!from_udp) {
        log::Debugln("[Shadowsocks] dropped a datagram without a readable address from {}", server_);
        continue;
      }
      // For 107 bytes from an IPv4 source, n is 100 and the payload moves from offset 7 to the
      // front. The ranges overlap, hence memmove, and from_udp is taken earlier because the move
      // overwrites the address bytes.
      const size_t n = r.n - from.size();
      std::memmove(buf.data(), buf.data() + from.size(), n);
      co_return ReadFromResult{n, std::move(*from_udp), {}};
    }
  }

  // The target travels only inside the sealed packet; the datagram itself goes to server_. The
  // count leaves out the address: 100 bytes to an IPv4 target make a 107-byte packet and report
  // 100.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return IoResult{0, Error::New("parse addr error")};
    std::vector<std::byte> packet(addr.AsBytes().begin(), addr.AsBytes().end());
    packet.insert(packet.end(), data.begin(), data.end());
    IoResult r = co_await sealed_->WriteTo(packet, server_);
    if (r.err) co_return IoResult{0, r.err};
    co_return IoResult{data.size(), {}};
  }

  Error Close() override { return sealed_->Close(); }
  common::net::Addr LocalAddr() const override { return sealed_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return sealed_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return sealed_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return sealed_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return sealed_->GetExecutor(); }

 private:
  const common::net::packet::EnhancePacketConnPtr sealed_;
  const common::net::Addr server_;
};

}  // namespace

// obfs must hold a value when obfs_mode is "tls" or "http", since StreamConnContext dereferences
// it without a test. NewShadowSocks fills the two together.
ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option, ss::core::CipherPtr method, std::string obfs_mode,
                         std::optional<simpleObfsOption> obfs)
    : Base(std::move(base)),
      option_(std::move(option)),
      method_(std::move(method)),
      obfsMode_(std::move(obfs_mode)),
      obfsOption_(std::move(obfs)) {}

// Builds outwards from the socket: disguise or plugin first, the cipher over it, so the request
// passes through the cipher before the carrier sees it.
Task<Result<common::net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                                  const constant::Metadata& metadata) {
  if (obfsMode_ == "tls") {
    c = std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), obfsOption_->Host);
  } else if (obfsMode_ == "http") {
    auto hp = common::net::SplitHostPort(addr_);
    c = std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), obfsOption_->Host, hp ? hp->port : "");
  }

  if (plugin_) {
    CO_TRY(c, co_await plugin_->Wrap(ctx, std::move(c)));
  }

  socks5::Addr request = socks5::FromDestination(metadata.Destination());
  if (metadata.NetWork == constant::NetWork::kUDP && option_.UDPOverTCP) {
    // UDP inside the stream: the request names the framing's own destination instead.
    const std::string_view magic = option_.UDPOverTCPVersion == 2 ? transport::uot::kMagicV2 : transport::uot::kMagicV1;
    request = socks5::FromDestination({std::string(magic), {}, 0});
  }
  // Tested after the swap above, so under UDP over TCP a bad real destination is not caught here;
  // ListenPacketOverStream checks that one.
  if (request.empty()) co_return Error::New("invalid destination address");
  if (plugin_ || common::net::NeedHandshake(c.get())) {
    // The request travels inside the cipher stream, in front of the first data written.
    co_return common::net::ConnPtr(std::make_shared<EarlyRequestConn>(method_->StreamConn(std::move(c)), std::move(request)));
  }

  // With no handshake pending the request is sent at once, so a write error fails the dial instead
  // of the caller's first write. Finish gets a pointer to err and must run before err is tested,
  // as it may change the result.
  common::net::ConnPtr sc = method_->StreamConn(c);
  auto guard = common::net::SetupContextForConn(ctx, sc);
  IoResult w = co_await sc->Write(request.AsBytes());
  Error err = w.err;
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return sc;
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (kcptun_) co_return co_await dialKcptun(std::move(ctx), std::move(metadata));
  co_return co_await Base::DialContext(std::move(ctx), std::move(metadata));
}

// UDP over TCP is tested first because it needs no UDP socket; NewShadowSocks forces it on for
// kcptun. On the plain path the socket is opened for the server's resolved address, and the
// destination comes in with each WriteTo.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (option_.UDPOverTCP) co_return co_await ListenPacketOverStream(std::move(ctx), std::move(metadata));
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  CO_TRY(AddrPort server, co_await resolveUDPAddr(ctx, addr_, basic_.IPVersion));
  CO_TRY(auto udp, co_await dialer_->ListenPacket(ctx, "udp", "", server));
  auto sealed = method_->PacketConn(common::net::packet::NewEnhancePacketConn(std::move(udp)));
  auto pc = std::make_shared<SsPacketConn>(std::move(sealed), common::net::Addr::Udp(server));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

// The stream is dialed with the same UDP metadata, the case in which StreamConnContext requests
// the magic host. The real destination goes to UotConn and is read only after ResolveUDP. Once the
// stream exists, each failure closes it before returning.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketOverStream(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto stream, co_await DialContext(ctx, metadata));
  if (Error e = co_await ResolveUDP(ctx, metadata)) {
    stream->Close();
    co_return e;
  }
  auto destination = metadata->UDPAddr();
  if (!destination) {
    stream->Close();
    co_return Error::New("invalid destination address");
  }
  auto pc = std::make_shared<transport::uot::UotConn>(
      std::move(stream), transport::uot::Options{.version = option_.UDPOverTCPVersion, .destination = *destination});
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto method = NewMethod(option.Cipher, option.Password);
  if (!method) {
    return Error::WrapText(fmt::format("ss {} cipher: {} initialize error: {}", addr, option.Cipher, method.error()),
                           method.error());
  }

  std::string obfs_mode;
  std::optional<simpleObfsOption> obfs;
  SsPluginPtr plugin;
  std::shared_ptr<transport::kcp::Client> kcptun;
  auto plugin_decoder = [] {
    return common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
  };
  if (option.Plugin == "obfs") {
    simpleObfsOption o;
    // Set before decoding so that an entry without a host keeps the default. Mode has no default:
    // "obfs" without options leaves it empty and fails the mode check below.
    o.Host = std::string(kDefaultObfsHost);
    if (option.PluginOpts) {
      if (Status st = plugin_decoder().Decode(*option.PluginOpts, &o); !st) {
        return Error::WrapText(fmt::format("ss {} initialize obfs error: {}", addr, st.error()), st.error());
      }
    }
    if (o.Mode != "tls" && o.Mode != "http") return Error::Format("ss {} obfs mode error: {}", addr, o.Mode);
    obfs_mode = o.Mode;
    obfs = std::move(o);
  } else if (option.Plugin == "v2ray-plugin") {
    auto made = NewV2rayPlugin(addr, option.PluginOpts, kDefaultObfsHost);
    if (!made) return made.error();
    plugin = std::move(*made);
  } else if (option.Plugin == "gost-plugin") {
    auto made = NewGostPlugin(addr, option.PluginOpts, kDefaultObfsHost);
    if (!made) return made.error();
    plugin = std::move(*made);
  } else if (option.Plugin == "shadow-tls") {
    auto made = NewShadowTLSPlugin(addr, option.PluginOpts, option.ClientFingerprint);
    if (!made) return made.error();
    plugin = std::move(*made);
  } else if (option.Plugin == "kcptun") {
    auto client = NewKcptunClient(addr, option.PluginOpts);
    if (!client) return client.error();
    kcptun = std::move(*client);
  } else if (option.Plugin == "restls") {
    auto made = NewRestlsPlugin(addr, option.PluginOpts, option.ClientFingerprint);
    if (!made) return made.error();
    plugin = std::move(*made);
  }

  // A version of 0 counts as unset and becomes 1; 1 and 2 pass, and 3 is refused even if UDP over
  // TCP is off.
  int uot_version = option.UDPOverTCPVersion == 0 ? 1 : option.UDPOverTCPVersion;
  if (uot_version != 1 && uot_version != 2) {
    return Error::Format("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion);
  }

  // option_ is const in the adapter, so the default version and the kcptun override have to be
  // settled in this copy first.
  ShadowSocksOption copy = option;
  copy.UDPOverTCPVersion = uot_version;
  if (kcptun) copy.UDPOverTCP = true;  // the tunnel carries streams only
  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kShadowsocks,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto s = std::make_shared<ShadowSocks>(base, std::move(copy), std::move(*method), std::move(obfs_mode),
                                         std::move(obfs));
  // Both may be null, which the dial methods read as not configured. They are set before the
  // adapter is returned, so no dial can miss them.
  s->SetPlugin(std::move(plugin));
  s->SetKcptun(std::move(kcptun));
  auto d = s->MakeDialer();
  if (!d) return d.error();
  return s;
}

}  // namespace ferrox::adapter::outbound
