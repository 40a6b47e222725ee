/*
 * Turns a ShadowsocksR entry into stream and datagram connections. NewShadowSocksR builds cipher,
 * obfs and protocol in that order, since the later ones take values from the earlier, and the
 * adapter uses the same three for all its connections. StreamConnContext wraps a carrier in all
 * three and writes the destination; ListenPacketContext uses cipher and protocol only, with
 * ssrPacketConn outermost to put the address in front of each payload and take it off replies.
 */
#include "adapter/outbound/shadowsocksr.hpp"

#include <cstring>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/handshake.hpp"
#include "transport/shadowsocks/shadowaead2022/packet.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::adapter::outbound {

namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;
namespace ssr = transport::ssr;
using common::net::AddrPort;

namespace {

// Built on the first call, so it does not depend on the initialization order of other globals.
// Both failures in Split return this one sentinel.
const Error& ErrParseAddr() {
  static const Error e = Error::Sentinel("parse addr error");
  return e;
}

// Datagrams to and from the one server, each led by the address it is for or came from. Replies
// must come from an IP address.
class ssrPacketConn final : public ss::shadowaead2022::PacketLayer {
 public:
  ssrPacketConn(common::net::packet::EnhancePacketConnPtr inner, common::net::Addr server)
      : PacketLayer(std::move(inner)), server_(std::move(server)) {}

  // Works in place: for 107 bytes with an IPv4 source, Split reports 100 payload bytes, skip is 7,
  // and the overlapping move brings the payload to the front. A datagram without a usable address
  // ends the call with an error, where SsPacketConn reads on.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    ReadFromResult r = co_await inner_->ReadFrom(buf);
    if (r.err) co_return ReadFromResult{0, {}, r.err};
    auto from = Split(buf.first(r.n));
    if (!from) co_return ReadFromResult{0, {}, from.error()};
    const size_t skip = r.n - from->second;
    std::memmove(buf.data(), buf.data() + skip, from->second);
    co_return ReadFromResult{from->second, std::move(from->first), {}};
  }
  // The same split without moving bytes: r.data is narrowed to its tail and still points into the
  // inner buffer, so r.put must travel with it. When no payload is handed on, after a bad address
  // or for an empty datagram, put is dropped here.
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override {
    auto r = co_await inner_->WaitReadFrom();
    if (r.err) co_return r;
    auto from = Split(r.data);
    if (!from) {
      r.put.reset();
      co_return common::net::packet::WaitReadResult{{}, {}, std::move(r.addr), from.error()};
    }
    r.data = r.data.subspan(r.data.size() - from->second);
    r.addr = std::move(from->first);
    if (r.data.empty()) r.put.reset();
    co_return r;
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return IoResult{0, Error::New("address is invalid")};
    std::vector<std::byte> packet(addr.AsBytes().begin(), addr.AsBytes().end());
    packet.insert(packet.end(), data.begin(), data.end());
    IoResult r = co_await inner_->WriteTo(packet, server_);
    co_return IoResult{r.err ? 0 : data.size(), r.err};
  }
 private:
  // The source address and the payload length behind it.
  static Result<std::pair<common::net::Addr, size_t>> Split(std::span<const std::byte> b) {
    auto addr = socks5::SplitAddr({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (addr.empty()) return ErrParseAddr();
    auto udp = addr.UDPAddr();
    if (!udp) return ErrParseAddr();
    return std::pair{std::move(*udp), b.size() - addr.size()};
  }

  const common::net::Addr server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, ss::core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

Task<Result<common::net::ConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                                   const constant::Metadata& metadata) {
  // The guard gets the bare carrier c, as it has to be in place before the layers exist.
  auto guard = common::net::SetupContextForConn(ctx, c);
  Error err;
  common::net::ConnPtr out;
  // The loop runs once; break leads each failure to Finish below. A co_return in here would skip
  // Finish, and a destructor could not co_await it.
  do {
    auto wrapped = cipher_->StreamConn(obfs_->StreamConn(c));
    std::span<const std::byte> iv;
    // Capability query: only a stream cipher's connection has an IV for the protocol layer.
    if (auto* stream = dynamic_cast<ss::shadowstream::Conn*>(wrapped.get())) {
      // The IV is fetched before the first write because the protocol layer is built with it. For
      // a connection that is not a stream cipher's, iv stays empty.
      auto got = stream->ObtainWriteIV();
      if (!got) {
        err = got.error();
        break;
      }
      iv = *got;
    }
    out = protocol_->StreamConn(wrapped, iv);
    socks5::Addr request = socks5::FromDestination(metadata.Destination());
    if (request.empty()) {
      err = Error::New("invalid destination address");
      break;
    }
    err = (co_await out->Write(request.AsBytes())).err;
  } while (false);
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return out;
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  CO_TRY(AddrPort server, co_await resolveUDPAddr(ctx, addr_, basic_.IPVersion));
  CO_TRY(auto udp, co_await dialer_->ListenPacket(ctx, "udp", "", server));
  // An outgoing datagram gets its address first, then passes the protocol and last the cipher,
  // next to the socket; replies go the other way. The obfs plugin has no part in datagrams.
  auto sealed = protocol_->PacketConn(cipher_->PacketConn(common::net::packet::NewEnhancePacketConn(std::move(udp))));
  auto pc = std::make_shared<ssrPacketConn>(std::move(sealed), common::net::Addr::Udp(server));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption copy = option;
  // Renamed before PickCipher, so the key choice below has to test for "dummy" only. Error texts
  // show the new name too.
  if (copy.Cipher == "none") copy.Cipher = "dummy";
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  auto cipher = ss::core::PickCipher(copy.Cipher, {}, copy.Password);
  if (!cipher) {
    return Error::WrapText(fmt::format("ssr {} cipher: {} initialize error: {}", addr, copy.Cipher, cipher.error()),
                           cipher.error());
  }
  // Both plugins take a key even when there is no cipher: "none" gets 16 bytes derived from the
  // password and an IV size of 0. Otherwise the cipher's own key and IV size are used. A cipher
  // that PickCipher accepts but that is no StreamCipher is refused here.
  std::vector<std::byte> key;
  int iv_size = 0;
  if (copy.Cipher == "dummy") {
    key = ss::core::Kdf(copy.Password, 16);
  } else if (auto* stream = dynamic_cast<const ss::core::StreamCipher*>(cipher->get())) {
    key = stream->Key();
    iv_size = static_cast<int>(stream->IVSize());
  } else {
    return Error::Format("{} is not none or a supported stream cipher in ssr", copy.Cipher);
  }
  ssr::obfs::Base obfs_base{copy.Server, copy.Port, key, iv_size, copy.ObfsParam};
  auto obfs = ssr::obfs::PickObfs(copy.Obfs, obfs_base);
  if (!obfs) {
    return Error::WrapText(fmt::format("ssr {} initialize obfs error: {}", addr, obfs.error()), obfs.error());
  }
  // Has to follow PickObfs, because the protocol is told the overhead of the chosen obfs layer.
  ssr::protocol::Base protocol_base{key, obfs->overhead, copy.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(copy.Protocol, protocol_base);
  if (!protocol) {
    return Error::WrapText(fmt::format("ssr {} initialize protocol error: {}", addr, protocol.error()),
                           protocol.error());
  }
  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kShadowsocksR,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto s = std::make_shared<ShadowSocksR>(base, std::move(copy), std::move(*cipher), std::move(obfs->obfs),
                                          std::move(*protocol));
  auto d = s->MakeDialer();
  if (!d) return d.error();
  return s;
}

}  // namespace ferrox::adapter::outbound
