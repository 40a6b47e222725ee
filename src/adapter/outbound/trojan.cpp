/*
 * Carries streams and UDP sessions to a Trojan server by writing a request header over a ready
 * carrier. NewTrojan builds the TLS settings, the carrier and an optional Shadowsocks cipher, then
 * the adapter, and last gives the carrier its dialer. Both kinds of traffic go through openStream,
 * and the network in the metadata selects the command in the header.
 */
#include "adapter/outbound/trojan.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/net/handshake.hpp"
#include "component/tls/stream.hpp"
#include "transport/trojan/trojan.hpp"

namespace ferrox::adapter::outbound {

namespace trojan = transport::trojan;
namespace ss = transport::shadowsocks;

namespace {

constexpr std::string_view kDefaultSSMethod = "AES-128-GCM";

Result<transport::socks5::Addr> TrojanRequestAddr(const constant::Metadata& metadata) {
  auto bytes = TRY(serializesSocksAddr(metadata));
  return transport::socks5::Addr(std::move(bytes));
}

}  // namespace

Trojan::Trojan(BaseOption base, TrojanOption option, std::string hex_password, std::shared_ptr<Carrier> carrier,
               ss::core::CipherPtr ss_cipher)
    : Base(std::move(base)),
      option_(std::move(option)),
      hexPassword_(std::move(hex_password)),
      carrier_(std::move(carrier)),
      ssCipher_(std::move(ss_cipher)) {}

Task<Result<common::net::ConnPtr>> Trojan::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                             const constant::Metadata& metadata) {
  // The cipher wraps the carrier before the header is written, so the header passes through the
  // cipher layer too. A null cipher means the layer is off.
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  CO_TRY(auto addr, TrojanRequestAddr(metadata));
  const uint8_t command = metadata.NetWork == constant::NetWork::kUDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto guard = common::net::SetupContextForConn(ctx, c);
  Error err = co_await trojan::WriteHeader(*c, command, addr, hexPassword_);
  // Finish runs on success and failure alike and receives the error by pointer, so the result is
  // tested only after it.
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return c;
}

Task<Result<common::net::ConnPtr>> Trojan::openStream(ContextPtr ctx, MetadataPtr metadata) {
  return openThrough(*carrier_, std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  CO_TRY(auto s, co_await openStream(ctx, metadata));
  auto pc = std::make_shared<trojan::PacketConn>(std::move(s));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption copy = option;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  // This fallback must come before the TLS config and the WebSocket and gRPC hosts below, which
  // all read copy.SNI.
  if (copy.SNI.empty()) copy.SNI = copy.Server;

  auto tls = TRY(NewClientTLSConfig(copy.SNI, copy.Cert));
  tls->next_protos = copy.ALPN.empty() ? std::vector<std::string>{"h2", "http/1.1"} : copy.ALPN;
  tls->client_fingerprint = copy.ClientFingerprint;
  tls->reality = TRY(copy.RealityOpts.Parse());
  // Only these two carriers exist for Trojan; any other name is TLS straight over TCP.
  CarrierOptions carrier{.network = copy.Network == "ws" || copy.Network == "grpc" ? copy.Network : "", .addr = addr};
  carrier.tls = tls;
  carrier.ech = TRY(copy.ECHOpts.Parse());
  carrier.servername_set = true;  // `sni` names the server under every carrier
  // A configured list serves both settings. Without one, WebSocket offers just HTTP/1.1, since its
  // usual upgrade is an HTTP/1.1 request, while the TLS default above also offers h2.
  carrier.ws_alpn = copy.ALPN.empty() ? std::vector<std::string>{"http/1.1"} : copy.ALPN;
  carrier.ws_host = copy.SNI;
  carrier.grpc_host = copy.SNI;
  carrier.client_fingerprint = copy.ClientFingerprint;
  carrier.ws = copy.WSOpts;
  carrier.grpc = copy.GrpcOpts;
  auto made = TRY(Carrier::New(std::move(carrier)));

  ss::core::CipherPtr cipher;
  if (copy.SSOpts.Enabled) {
    if (copy.SSOpts.Password.empty()) return Error::New("empty password");
    // The default applies only to an enabled layer that names no method; the password has no
    // default.
    if (copy.SSOpts.Method.empty()) copy.SSOpts.Method = std::string(kDefaultSSMethod);
    cipher = TRY(ss::core::PickCipher(copy.SSOpts.Method, {}, copy.SSOpts.Password));
  }

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kTrojan,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  // The key is derived first because the next statement moves copy into the adapter.
  std::string key = trojan::Key(copy.Password);
  auto t = std::make_shared<Trojan>(base, std::move(copy), std::move(key), made, std::move(cipher));
  auto d = t->MakeDialer();
  if (!d) return d.error();
  // The dialer comes from the finished adapter, which itself needs the carrier, so the carrier is
  // created without one and receives it here, before the adapter is returned.
  made->SetDialer(*d);
  return t;
}

}  // namespace ferrox::adapter::outbound
