// The Shadowsocks protocol server: TCP, and with `Udp` also UDP, on every address of its settings
// record. Streams and datagrams are decrypted with the record's method, the target address in
// SOCKS form is read from the front of each, and the result goes to the tunnel; replies are
// encrypted on the way back.
//
// `New` is the constructor the named `shadowsocks` entries and the top-level `ss-config` server
// use: it takes the AEAD method names exactly as written and "none"; every other name goes to
// `NewLegacy`, which knows the classic stream methods as well (in any letter case, "dummy" for no
// encryption). Both run the same server.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/shadowsocks_server.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead2022/stream.hpp"

namespace ferrox::transport::shadowtls {
struct ServerOption;
}  // namespace ferrox::transport::shadowtls

namespace ferrox::listener::shadowsocks {

using Additions = std::vector<adapter::inbound::Addition>;

// The inbound name of connections of a server started without additions (the top-level one).
inline constexpr std::string_view kDefaultInName = "DEFAULT-SHADOWSOCKS";
// The idle time of a datagram session.
inline constexpr int kUDPTimeoutSeconds = 300;

struct Service;
class UDPListener;
}  // namespace ferrox::listener::shadowsocks
namespace ferrox::listener {
class StreamServer;
}  // namespace ferrox::listener
namespace ferrox::listener::shadowsocks {

// A running server. Its sockets and tasks live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::ShadowsocksServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  // The bound addresses of the TCP listeners, then the local addresses of the UDP sockets.
  std::vector<common::net::Addr> AddrList() const override;
  // Marks the server closed and closes every TCP listener, then every UDP socket; the last error
  // met. Connections already accepted live on. Any thread; idempotent.
  Error Close() override;
  // The settings record's JSON text: what the registry compares with a new record.
  std::string Config() const override { return config_.String(); }
  // Serves one accepted connection on a strand of its own, with `extra` applied after the
  // server's additions.
  void HandleConn(common::net::ConnPtr conn, Additions extra = {}) const;

  // True once every accept and read task has ended (after Close).
  bool Done() const;

  // The body New and NewLegacy share: the server for `config` with an already picked method; for
  // a 2022 method, `server2022` holds its keys and replay store and takes the place of `cipher`.
  // With `shadowtls` the TCP side stands behind a borrowed TLS handshake.
  static Result<std::shared_ptr<Listener>> Start(
      constant::TunnelPtr tunnel, Additions additions, const config::ShadowsocksServer& config,
      transport::shadowsocks::core::CipherPtr cipher,
      std::shared_ptr<transport::shadowsocks::shadowaead2022::ServerState> server2022 = nullptr,
      std::shared_ptr<const transport::shadowtls::ServerOption> shadowtls = nullptr);

 private:
  config::ShadowsocksServer config_;
  std::shared_ptr<const Service> service_;
  std::vector<std::shared_ptr<StreamServer>> listeners_;
  std::vector<std::shared_ptr<UDPListener>> udpListeners_;
  // With kcp-tun: the UDP sockets the KCP tunnel serves in place of the TCP side (kcp_serve.cpp).
  struct KcpSocket {
    common::net::PacketConnPtr pc;
    std::atomic<bool> done{false};
  };
  std::vector<std::shared_ptr<KcpSocket>> kcpSockets_;
  // Serves `addr` with the KCP tunnel: its streams are this server's Shadowsocks connections.
  static Error ServeKcp(const std::shared_ptr<Listener>& self, std::string_view addr);
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The server for `config`: "none" and the AEAD method names (letter case as written) are served
// here, and so are the 2022 methods (the password is the base64 key); any other name is handed to
// NewLegacy. AEAD methods whose primitive this build lacks fail with
// "shadowsocks: unsupported method: %s". Every socket opened before a failure is closed again.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, Additions additions, const config::ShadowsocksServer& config);

// The server for any method of the registry (stream methods included), keyed from the password;
// fails with the registry's error ("cipher not supported" or a key-size error).
Result<ListenerPtr> NewLegacy(constant::TunnelPtr tunnel, Additions additions,
                              const config::ShadowsocksServer& config);

struct SSURL {
  std::string addr;  // host and port
  std::string cipher;
  std::string password;
};
// "ss://cipher:password@host:port" (any scheme). Without user information cipher and password are
// empty; a text that is not a URL gives the URL parser's error.
Result<SSURL> ParseSSURL(std::string_view text);

}  // namespace ferrox::listener::shadowsocks
