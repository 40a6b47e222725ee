/*
 * Opens an IP tunnel on an HTTP/3 request stream and moves packets through it. ConnectTunnel runs
 * DialEx, which waits for the peer's settings, sends the extended CONNECT and checks the answer;
 * it then wraps the exchange in an IPSession and writes the default routes before handing the
 * session out. From then on packets travel as datagrams through ReadPacket and WritePacket, while
 * ReadCapsules drains the stream itself, and its return means the tunnel is over. All of these
 * share one exchange, which Close ends.
 */
#include "transport/masque/connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/netstack/icmp.hpp"
#include "common/url/url.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::transport::masque {

namespace http = component::http;

Task<Result<std::vector<std::byte>>> IPSession::ReadPacket() {
  for (;;) {
    auto d = co_await exchange_->ReceiveDatagram();
    if (!d) co_return d.error();
    // The packet is a view into the datagram `d`, which dies with this loop pass, so it is copied
    // out.
    if (auto packet = DecodeIPDatagram(*d)) co_return std::vector<std::byte>(packet->begin(), packet->end());
  }
}

Task<Result<std::vector<uint8_t>>> IPSession::WritePacket(std::span<const std::byte> packet) {
  auto too_big = [&](size_t datagram_max) {
    // The context id takes one byte of each datagram.
    const size_t mtu = datagram_max > 1 ? datagram_max - 1 : 0;
    return common::netstack::PacketTooBig(
        std::span(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), mtu);
  };
  Error e = co_await exchange_->SendDatagram(EncodeIPDatagram(packet));
  // Looked at before the plain error test below: an oversized packet must come back as a reply for
  // the sending stack, not as an error that would look like a broken tunnel.
  if (const auto* limit = e.Payload<transport::quic::DatagramTooLarge>()) {
    // The limit counts the whole QUIC datagram, the stream's quarter id in front included.
    const size_t prefix = transport::quic::VarintSize(static_cast<uint64_t>(exchange_->StreamId()) / 4);
    co_return too_big(limit->max > prefix ? limit->max - prefix : 0);
  }
  if (e) co_return e;
  co_return std::vector<uint8_t>{};
}

Task<Error> IPSession::AdvertiseDefaultRoutes() {
  std::vector<std::byte> capsule;
  // The value is 44 bytes: 10 for the IPv4 range (version, two addresses, protocol) and 34 for the
  // IPv6 one. Type and length add a byte each.
  AppendCapsule(capsule, kCapsuleRouteAdvertisement, EncodeRoutes(DefaultRoutes()));
  auto r = co_await exchange_->Write(capsule);
  co_return r.err;
}

Task<Error> IPSession::ReadCapsules() {
  std::vector<std::byte> in;
  std::array<std::byte, 4096> buf;
  for (;;) {
    // Decoding comes before reading, so several capsules that arrived in one read are all removed
    // before the loop waits on the stream again.
    auto step = DecodeCapsule(in);
    if (!step) co_return step.error();
    if (step->capsule) {
      // This invalidates the capsule's value, which points into `in`; code that handles a capsule
      // has to do so before the erase.
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(step->consumed));
      continue;
    }
    auto r = co_await exchange_->Read(buf);
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) co_return r.err;
  }
}

void IPSession::Close() {
  // The destructor calls this as well, so the exchange can see Close a second time after an
  // explicit one.
  if (exchange_) exchange_->Close();
}

http::H3Options TunnelH3Options() {
  http::H3Options o;
  o.datagrams = true;
  o.extra_settings = {kServiceSetting};
  return o;
}

namespace {

// The service refuses a client certificate it has not enrolled with the TLS alert
// access_denied, which ends the QUIC connection with the crypto error 0x100 + 49 once our side of
// the handshake is already done: the first request then fails with the connection's cause.
bool RefusedOurCertificate(const Error& e) {
  // 0x131 is 0x100 + 49. The match is on the error's text, so a change to the wording of the
  // connection's close message breaks the login error in ConnectTunnel.
  return e.Message().find("connection closed by peer (code 0x131") != std::string::npos;
}

struct Dialed {
  http::H3ExchangePtr exchange;
  unsigned status = 0;
};

// The request and its answer; errors carry the "connect-ip: " texts.
Task<Result<Dialed>> DialEx(context::ContextPtr ctx, http::H3ClientPtr h3, const std::string& uri) {
  if (uri.find('{') != std::string::npos) co_return Error::New("connect-ip: IP flow forwarding not supported");
  auto u = common::url::Parse(uri);
  if (!u || u->host.empty()) {
    co_return Error::Format("connect-ip: failed to parse URI: {}", u ? "no host" : u.error().Message());
  }
  // A server that never sends its SETTINGS holds us until the dial's context or the connection ends.
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (h3->PeerSettings() || ctx->Done());
  // Index 1 means the context finished first, so its own error is returned and no request is sent.
  if (first.index() == 1) co_return ctx->Err();
  auto settings = std::get<0>(std::move(first));
  if (!settings) co_return settings.error();
  if (!settings->datagrams) co_return Error::New("connect-ip: server didn't enable datagrams");
  http::Request request;
  request.method = "CONNECT";
  request.headers.Add("Capsule-Protocol", "?1");
  request.headers.Add("User-Agent", "");
  std::string path = u->raw_path.empty() ? u->path : u->raw_path;
  if (path.empty()) path = "/";
  if (!u->raw_query.empty()) path += "?" + u->raw_query;
  auto exchange = co_await h3->Open(std::move(request), "https", u->host, path, std::string(kConnectIPProtocol));
  if (!exchange) {
    const std::string& why = exchange.error().Message();
    if (exchange.error().Payload<http::H3NoRequestStream>()) {
      co_return Error::Format("connect-ip: failed to open request stream: {}", why);
    }
    co_return Error::Format("connect-ip: failed to send request: {}", why);
  }
  auto head = co_await (*exchange)->ResponseHead();
  if (!head) {
    (*exchange)->Close();
    co_return Error::Format("connect-ip: failed to read response: {}", head.error().Message());
  }
  // Any 2xx passes here; ConnectTunnel narrows that to 200, but only after the routes are written.
  if (head->status < 200 || head->status > 299) {
    (*exchange)->Close();
    co_return Error::Format("connect-ip: server responded with {}", head->status);
  }
  co_return Dialed{*exchange, head->status};
}

}  // namespace

Task<Result<std::shared_ptr<IPSession>>> ConnectTunnel(context::ContextPtr ctx, http::H3ClientPtr h3,
                                                       std::string uri) {
  if (!ctx) ctx = context::Context::Background();
  auto dialed = co_await DialEx(ctx, h3, uri);
  if (!dialed) {
    // A cancelled or expired context usually surfaces as some failed step of the dial, so its own
    // error takes precedence over that step's text.
    if (ctx->Err()) co_return ctx->Err();
    if (RefusedOurCertificate(dialed.error())) {
      co_return Error::New(
          "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service");
    }
    co_return Error::Format("failed to dial connect-ip: {}", dialed.error().Message());
  }
  auto session = std::make_shared<IPSession>(dialed->exchange);
  if (Error e = co_await session->AdvertiseDefaultRoutes()) {
    session->Close();
    co_return e;
  }
  // A status such as 204 gets this far: DialEx accepted it and the routes went out, and only now
  // is the session closed and the status reported.
  if (dialed->status != 200) {
    session->Close();
    co_return Error::Format("failed to dial connect-ip: {} {}", dialed->status, http::StatusText(dialed->status));
  }
  co_return session;
}

}  // namespace ferrox::transport::masque
