// The IP tunnel of a MASQUE client on an HTTP/3 connection: an extended CONNECT of the
// "cf-connect-ip" protocol whose stream speaks the capsule protocol, the routes the client
// advertises once it opens, and the IP packets that travel as HTTP/3 datagrams of that stream.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transport/http3/h3_session.hpp"
#include "context/context.hpp"

namespace ferrox::transport::masque {

inline constexpr std::string_view kConnectIPProtocol = "cf-connect-ip";
// A setting the service expects from its clients beside HTTP/3 datagrams.
inline constexpr component::http::H3Setting kServiceSetting{0x276, 1};

// The HTTP/3 options of the tunnel's connection: datagrams and the service's setting.
component::http::H3Options TunnelH3Options();

// The open tunnel: the request stream and its datagrams.
class IPSession {
 public:
  explicit IPSession(component::http::H3ExchangePtr exchange) : exchange_(std::move(exchange)) {}
  ~IPSession() { Close(); }

  // One IP packet from the tunnel (datagrams of other contexts are skipped).
  Task<Result<std::vector<std::byte>>> ReadPacket();
  // Sends one IP packet. A packet larger than a datagram can carry is not sent: the result is then
  // the "packet too big" reply for the stack that sent it (empty otherwise).
  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<const std::byte> packet);
  // Advertises all of IPv4 and all of IPv6, any protocol, in a ROUTE_ADVERTISEMENT capsule.
  Task<Error> AdvertiseDefaultRoutes();
  // Reads the capsules the server sends on the request stream (none of them changes what the
  // client does) until the stream ends, and gives the reason: the tunnel is over then.
  Task<Error> ReadCapsules();
  void Close();
  const component::http::H3ExchangePtr& Exchange() const { return exchange_; }

 private:
  component::http::H3ExchangePtr exchange_;
};

// Opens the tunnel to `uri` (an absolute URI template without variables) on `h3` (started with
// TunnelH3Options): the request, its 2xx answer, then the default routes; a 2xx other than 200
// closes it again. The errors name the step that failed ("failed to dial connect-ip: ..."); a
// service that refused our client certificate gives the login error instead.
Task<Result<std::shared_ptr<IPSession>>> ConnectTunnel(context::ContextPtr ctx, component::http::H3ClientPtr h3,
                                                       std::string uri);

}  // namespace ferrox::transport::masque
