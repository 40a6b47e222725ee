#include "listener/socks/socks.hpp"

#include <map>
#include <mutex>

#include "adapter/inbound/util.hpp"
#include "common/net/buffered_conn.hpp"
#include "listener/handshake.hpp"
#include "transport/socks4/socks4.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::socks {

namespace socks5 = transport::socks5;
namespace socks4 = transport::socks4;
using common::net::ConnPtr;
using common::net::IPAddr;

namespace {

struct Associations {
  std::mutex mu;
  std::map<IPAddr, int> live;
};
Associations& associations() {
  static Associations a;
  return a;
}

// Holds the client's address in the association table for as long as it lives.
class AssociationGuard {
 public:
  explicit AssociationGuard(IPAddr ip) : ip_(ip.Unmap().WithZone("")) {
    std::lock_guard lock(associations().mu);
    ++associations().live[ip_];
  }
  ~AssociationGuard() {
    std::lock_guard lock(associations().mu);
    auto it = associations().live.find(ip_);
    if (it != associations().live.end() && --it->second == 0) associations().live.erase(it);
  }
  AssociationGuard(const AssociationGuard&) = delete;
  AssociationGuard& operator=(const AssociationGuard&) = delete;

 private:
  IPAddr ip_;
};

// The association lives as long as its TCP connection; whatever the client sends there is read
// and discarded.
std::unique_ptr<AssociationGuard> NewGuard(const common::net::Conn& conn) {
  const common::net::Addr remote = conn.RemoteAddr();
  return remote.IP() ? std::make_unique<AssociationGuard>(remote.IP()->addr) : nullptr;
}

Task<void> HoldAssociation(ConnPtr conn, std::unique_ptr<AssociationGuard> guard) {
  auto sink = std::make_unique<std::array<std::byte, 512>>();
  for (;;) {
    IoResult r = co_await conn->Read(*sink);
    if (r.err) break;
  }
  conn->Close();
}

Task<void> handleSocks(ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto buffered = common::net::BufferedConn::New(conn);
  auto [peeked, err] = co_await buffered->Peek(1);
  if (err || peeked.empty()) {
    buffered->Close();
    co_return;
  }
  switch (static_cast<uint8_t>(peeked[0])) {
    case 4:
      co_await HandleSocks4(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await HandleSocks5(buffered, std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      buffered->Close();
  }
}

}  // namespace

bool HasAssociation(const IPAddr& ip) {
  std::lock_guard lock(associations().mu);
  return associations().live.count(ip.Unmap().WithZone("")) > 0;
}

Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings) {
  return StartProxyServer(std::move(tunnel), std::move(additions), settings, "DEFAULT-SOCKS", handleSocks);
}

Task<void> HandleSocks4(ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  const auto authenticator = store ? store->Authenticator() : nullptr;
  auto hs = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (hs.err) {
    conn->Close();
    co_return;
  }
  HandshakeDone(*conn);
  additions.push_back(adapter::inbound::WithInUser(hs.user));
  auto [c, md] = adapter::inbound::NewSocket(socks5::FromDestination(hs.target), std::move(conn), constant::Type::kSocks4,
                                             additions);
  co_await tunnel->HandOffTCPConn(std::move(c), std::move(md));
}

Task<void> HandleSocks5(ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  const auto authenticator = store ? store->Authenticator() : nullptr;
  // Held from before the handshake: a client may send its first datagram the moment the
  // ASSOCIATE reply arrives. Dropped at once for every other outcome.
  auto guard = NewGuard(*conn);
  auto hs = co_await socks5::ServerHandshake(*conn, authenticator.get());
  if (hs.err) {
    conn->Close();
    co_return;
  }
  HandshakeDone(*conn);
  if (hs.command == socks5::kCmdUDPAssociate) {
    co_await HoldAssociation(std::move(conn), std::move(guard));
    co_return;
  }
  guard.reset();
  additions.push_back(adapter::inbound::WithInUser(hs.user));
  auto [c, md] = adapter::inbound::NewSocket(hs.target, std::move(conn), constant::Type::kSocks5, additions);
  co_await tunnel->HandOffTCPConn(std::move(c), std::move(md));
}

}  // namespace ferrox::listener::socks
