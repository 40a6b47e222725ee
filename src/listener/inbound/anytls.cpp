/*
 * Serves AnyTLS clients: each accepted connection gets its own task, which completes TLS, checks
 * the preamble, and then runs a session whose streams are passed to the handler one by one. New
 * fills the shared Service completely before it opens the sockets, and connection tasks see it
 * only as const. Each task holds a reference to it, so running sessions do not depend on the
 * Listener staying alive.
 */
#include "listener/inbound/anytls.hpp"

#include <map>

#include "adapter/inbound/util.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/tls/stream.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/proxy_server.hpp"
#include "transport/anytls/client.hpp"
#include "transport/anytls/session.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::inbound {

namespace codec = transport::anytls;
using common::net::ConnPtr;

namespace anytls {

// What every connection task of one server shares; the padding holder is replaced whole.
struct Service : ServerBase {
  std::map<codec::PasswordHash, std::string> users;  // password hash -> user name
  std::shared_ptr<component::tls::Config> tls;
  codec::PaddingHolderPtr padding;
};

namespace {

constexpr std::string_view kErrNoCertificate = "disallow using AnyTLS without certificates config";
constexpr std::string_view kErrPaddingScheme = "incorrect padding scheme format";
// The one read the preamble must arrive in.
constexpr size_t kFirstRead = 16384;

// The destination address must come first on the stream. Success is reported to the client before
// the handler is called, so it does not say that the destination was reached.
Task<void> serveStream(std::shared_ptr<const Service> service, codec::StreamPtr stream, Additions additions) {
  auto dest = co_await transport::socks5::ReadAddr(*stream);
  if (!dest) {
    stream->Close();
    co_return;
  }
  if (Error e = co_await stream->HandshakeSuccess()) {
    stream->Close();
    co_return;
  }
  co_await service->handler->HandleSocket(std::move(*dest), stream, std::move(additions));
  stream->Close();
}

// The password hash, the padding length and the padding, all from the first read; what follows
// them belongs to the session. nullopt: the connection is refused without a word.
std::optional<std::pair<std::string, size_t>> checkPreamble(const Service& service, std::span<const std::byte> in) {
  if (in.size() < codec::kPasswordHashSize) return std::nullopt;
  codec::PasswordHash hash;
  std::copy_n(in.begin(), hash.size(), hash.begin());
  auto user = service.users.find(hash);
  if (user == service.users.end()) return std::nullopt;
  in = in.subspan(hash.size());
  if (in.size() < 2) return std::nullopt;
  // Big-endian length: bytes 0x01 0x02 mean 258 bytes of padding.
  const size_t pad = (std::to_integer<size_t>(in[0]) << 8) | std::to_integer<size_t>(in[1]);
  // The size check above keeps this subtraction from wrapping. Padding that did not arrive whole
  // in the first read is refused, not waited for.
  if (in.size() - 2 < pad) return std::nullopt;
  // The number is the count of leading bytes to drop: with padding of 30 it is the hash size plus
  // 32.
  return std::make_pair(user->second, codec::kPasswordHashSize + 2 + pad);
}

Task<void> handleConn(std::shared_ptr<const Service> service, ConnPtr conn, Additions extra) {
  auto tls = component::tls::Stream::Server(conn, service->tls);
  if (!tls) {
    conn->Close();
    co_return;
  }
  if (Error e = co_await (*tls)->Handshake()) {
    conn->Close();
    co_return;
  }
  // From here on conn is the TLS stream, so the preamble and the session are read as decrypted
  // bytes.
  conn = *tls;
  // Taken once the handshake is through: a client that never finishes it holds no more than TLS.
  std::vector<std::byte> first(kFirstRead);
  IoResult r = co_await conn->Read(first);
  auto accepted = r.err ? std::nullopt : checkPreamble(*service, std::span(first).first(r.n));
  if (!accepted) {
    conn->Close();
    co_return;
  }
  // Ended only after the preamble is accepted, so the handshake bound also covers a client that
  // completes TLS and then stays silent.
  HandshakeDone(*conn);
  extra.push_back(adapter::inbound::WithInUser(accepted->first));
  // Cut to what was read before dropping the preamble, or the unused tail of the buffer would
  // reach the session as client data. With 100 bytes read and 70 to drop, 30 remain.
  first.resize(r.n);
  first.erase(first.begin(), first.begin() + static_cast<ptrdiff_t>(accepted->second));
  // Bytes read past the preamble already belong to the session, so they are put back in front of
  // the connection.
  if (!first.empty()) conn = common::net::NewCachedConn(std::move(conn), std::move(first));
  // Each stream gets its own copy of the additions, because serveStream moves them into the
  // handler.
  auto on_new = [service, extra](codec::StreamPtr s) { return serveStream(service, std::move(s), extra); };
  co_await codec::Session::Serve(std::move(conn), service->padding, std::move(on_new));
}

void spawnConn(const std::shared_ptr<const Service>& service, ConnPtr conn, Additions extra) {
  // Taken in a statement of its own, before conn is moved: the evaluation order of arguments
  // within one call is not fixed.
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  common::runtime::Spawn(session_ex, handleConn(service, std::move(conn), std::move(extra)), "anytls connection");
}

}  // namespace

Listener::Listener(config::AnyTLSServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

void Listener::HandleConn(ConnPtr conn, Additions extra) const { spawnConn(service_, std::move(conn), std::move(extra)); }

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::AnyTLSServer& config) {
  auto service = std::make_shared<Service>();
  // A missing certificate gives a null config, not an error here; the socket opening below is told
  // of it and given the message to use.
  service->tls = TRY(BuildServerTls(config.Tls));
  // Keyed by hash, so users with the same password collapse into one entry, and the name visited
  // last wins.
  for (const auto& [name, password] : config.Users) service->users[codec::HashPassword(password)] = name;
  service->padding = std::make_shared<codec::PaddingHolder>();
  if (!config.PaddingScheme.empty() && !service->padding->Update(config.PaddingScheme)) {
    return Error::New(std::string(kErrPaddingScheme));
  }
  // Assigns only the ServerBase part; the users, TLS config and padding set above are left as they
  // are.
  static_cast<ServerBase&>(*service) = TRY(NewServerBase(std::move(tunnel), std::move(additions), kDefaultInName,
                                                         constant::Type::kAnyTLS, {}));

  auto l = std::make_shared<Listener>(config, service);
  // The callback captures the service and not l, since l owns the sockets and a callback holding l
  // could keep it alive through itself.
  if (Error e = l->sockets_.Open(config.Listen, service->tls != nullptr, kErrNoCertificate,
                                 [service](ConnPtr c) { spawnConn(service, std::move(c), {}); })) {
    return e;
  }
  return l;
}

}  // namespace anytls

Result<constant::InboundListenerPtr> NewAnyTLS(AnyTLSOption option) {
  // Must run before option is moved below, as it writes the listen addresses into the server
  // record.
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::AnyTLSServer, anytls::Listener>>(
      "anytls", "AnyTLS", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
