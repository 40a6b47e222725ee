#include "listener/mixed/mixed.hpp"

#include "common/net/buffered_conn.hpp"
#include "listener/http/server.hpp"
#include "listener/socks/socks.hpp"

namespace ferrox::listener::mixed {

FirstByte Classify(std::byte first) {
  switch (static_cast<uint8_t>(first)) {
    case 4:
      return FirstByte::kSocks4;
    case 5:
      return FirstByte::kSocks5;
    default:
      return FirstByte::kHttp;
  }
}

Task<void> handleConn(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      Additions additions) {
  auto buffered = common::net::BufferedConn::New(std::move(conn));
  auto [peeked, err] = co_await buffered->Peek(1);
  if (err || peeked.empty()) {
    buffered->Close();
    co_return;
  }
  switch (Classify(peeked[0])) {
    case FirstByte::kSocks4:
      co_await socks::HandleSocks4(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case FirstByte::kSocks5:
      co_await socks::HandleSocks5(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case FirstByte::kHttp:
      co_await http::HandleConn(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
  }
}

Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings) {
  return StartProxyServer(std::move(tunnel), std::move(additions), settings, "DEFAULT-MIXED", handleConn);
}

}  // namespace ferrox::listener::mixed
