// The controller's four servers. Each kind has one slot; every ReCreateServer closes what the slot
// holds and starts the kind anew (or leaves it off), in a task of its own that logs its outcome.
#include "hub/route/server.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "adapter/inbound/listen.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/keys.hpp"
#include "component/http/server.hpp"
#include "component/tls/config.hpp"
#include "constant/path.hpp"
#include "hub/route/h2_streams.hpp"
#include "log/log.hpp"

namespace ferrox::hub::route {
namespace {

namespace fs = std::filesystem;
namespace tls = component::tls;

// What ending serving reports: the only way our accept loop ends is the server's Close.
constexpr std::string_view kErrServerClosed = "http: Server closed";

struct Slot {
  http::ServerPtr server;
  common::net::Addr addr;
  // Counts ReCreateServer calls: a start task that finds a later call's number here lost a race
  // against it and must not install its server.
  uint64_t generation = 0;
};

std::mutex slots_mu;
std::array<Slot, 4>& Slots() {
  static std::array<Slot, 4> slots;
  return slots;
}

// One start of one kind: the slot it may fill and the call it belongs to.
struct Start {
  ServerKind kind;
  uint64_t generation;
};

void CloseSlot(Start at) {
  http::ServerPtr old;
  {
    std::lock_guard lock(slots_mu);
    auto& slot = Slots()[static_cast<size_t>(at.kind)];
    if (slot.generation != at.generation) return;
    old = std::move(slot.server);
    slot.addr = {};
  }
  if (old) old->Close();
}

// Builds the server and stores it in the slot; null (the listener closed) when a later
// ReCreateServer has taken the slot over meanwhile.
http::ServerPtr Install(Start at, const common::net::ListenerPtr& listener, RouterPtr router,
                        http::ServerOptions options) {
  ServeStreamsOverH2(router, options);
  auto server = http::Server::New(ServeRouter(std::move(router)), std::move(options));
  http::ServerPtr old;
  {
    std::lock_guard lock(slots_mu);
    auto& slot = Slots()[static_cast<size_t>(at.kind)];
    if (slot.generation != at.generation) {
      listener->Close();
      return nullptr;
    }
    old = std::exchange(slot.server, server);
    slot.addr = listener->LocalAddr();
  }
  if (old) old->Close();
  return server;
}

// The layer's default limits: the controller sets no time limits of its own.
http::ServerOptions Options(tls::ConfigPtr tls_config) {
  http::ServerOptions o;
  o.tls = std::move(tls_config);
  return o;
}

Task<void> StartTCP(Config cfg, Start at) {
  CloseSlot(at);
  if (cfg.Addr.empty()) co_return;
  auto l = adapter::inbound::Listen(common::runtime::IoExecutor(), "tcp", cfg.Addr);
  if (!l) {
    log::Errorln("External controller listen error: {}", l.error());
    co_return;
  }
  log::Infoln("RESTful API listening at: {}", (*l)->LocalAddr());
  auto server = Install(at, *l, NewRouter(cfg.Tunnel, cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors), Options({}));
  if (!server) co_return;
  co_await server->Serve(*l);
}

Task<void> StartTLS(Config cfg, Start at) {
  CloseSlot(at);
  if (cfg.TLSAddr.empty()) co_return;
  auto loader = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) {
    log::Errorln("External controller tls listen error: {}", loader.error());
    co_return;
  }
  auto l = adapter::inbound::Listen(common::runtime::IoExecutor(), "tcp", cfg.TLSAddr);
  if (!l) {
    log::Errorln("External controller tls listen error: {}", l.error());
    co_return;
  }
  log::Infoln("RESTful API tls listening at: {}", (*l)->LocalAddr());
  auto conf = std::make_shared<tls::Config>();
  conf->get_certificate = [get = *loader](std::string_view) { return get(); };
  conf->client_auth = tls::ClientAuthOf(cfg.ClientAuthType, !cfg.ClientAuthCert.empty());
  if (tls::VerifiesClientCert(conf->client_auth)) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) {
      // The listener is released: the kind stays off until the next ReCreateServer.
      (*l)->Close();
      log::Errorln("External controller tls listen error: {}", pool.error());
      co_return;
    }
    conf->client_cas = *pool;
  }
  if (!cfg.EchKey.empty()) {
    if (Error err = component::ech::LoadECHKey(cfg.EchKey, *conf)) {
      (*l)->Close();
      log::Errorln("External controller tls serve error: {}", err);
      co_return;
    }
  }
  auto server = Install(at, *l, NewRouter(cfg.Tunnel, cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors), Options(conf));
  if (!server) co_return;
  co_await server->Serve(*l);
  log::Errorln("External controller tls serve error: {}", kErrServerClosed);
}

// The socket file's path, checked before anything at it is removed.
Result<std::string> SocketPath(std::string_view addr) {
  const auto& home = constant::path();
  if (!home.IsSafePath(addr)) return home.ErrNotSafePath(addr);
  return home.Resolve(addr);
}

Task<void> StartUnix(Config cfg, Start at) {
  CloseSlot(at);
  if (cfg.UnixAddr.empty()) co_return;
  auto path = SocketPath(cfg.UnixAddr);
  if (!path) {
    log::Errorln("External controller unix listen error: {}", path.error());
    co_return;
  }
  std::error_code ec;
  fs::path parent = fs::path(*path).parent_path();
  if (!parent.empty() && !fs::exists(parent, ec) && !ec) {
    fs::create_directories(parent, ec);
    if (!ec) fs::permissions(parent, fs::perms(0755), ec);
    if (ec) {
      log::Errorln("External controller unix listen error: {}", Error::FromCode(ec));
      co_return;
    }
  }
  fs::remove(*path, ec);
  auto l = adapter::inbound::Listen(common::runtime::IoExecutor(), "unix", *path);
  if (!l) {
    log::Errorln("External controller unix listen error: {}", l.error());
    co_return;
  }
  log::Infoln("RESTful API unix listening at: {}", (*l)->LocalAddr());
  // Whoever can open the socket (its owner: mode 0600) is trusted: no secret here.
  auto server = Install(at, *l, NewRouter(cfg.Tunnel, cfg.IsDebug, "", cfg.DohServer, cfg.Cors), Options({}));
  if (!server) co_return;
  co_await server->Serve(*l);
  log::Errorln("External controller unix serve error: {}", kErrServerClosed);
}

Task<void> StartPipe(Config cfg, Start at) {
  CloseSlot(at);
  if (cfg.PipeAddr.empty()) co_return;
  // The system's pipe (ListenNamedPipe): under Windows a \\.\pipe\ name with its security
  // descriptor, elsewhere a Unix-domain socket (mode 0600) at a path that passed the safe-path test.
  auto l = adapter::inbound::ListenNamedPipe(common::runtime::IoExecutor(), cfg.PipeAddr);
  if (!l) {
    log::Errorln("External controller pipe listen error: {}", l.error());
    co_return;
  }
  log::Infoln("RESTful API pipe listening at: {}", (*l)->LocalAddr());
  auto server = Install(at, *l, NewRouter(cfg.Tunnel, cfg.IsDebug, "", cfg.DohServer, cfg.Cors), Options({}));
  if (!server) co_return;
  co_await server->Serve(*l);
  log::Errorln("External controller pipe serve error: {}", kErrServerClosed);
}

}  // namespace

void ReCreateServer(Config cfg) {
  std::array<Start, 4> starts;
  {
    std::lock_guard lock(slots_mu);
    for (size_t i = 0; i < starts.size(); ++i) starts[i] = {static_cast<ServerKind>(i), ++Slots()[i].generation};
  }
  common::runtime::Spawn(StartTCP(cfg, starts[0]), "controller tcp server");
  common::runtime::Spawn(StartTLS(cfg, starts[1]), "controller tls server");
  common::runtime::Spawn(StartUnix(cfg, starts[2]), "controller unix server");
  common::runtime::Spawn(StartPipe(cfg, starts[3]), "controller pipe server");
}

common::net::Addr ServerAddr(ServerKind kind) {
  std::lock_guard lock(slots_mu);
  return Slots()[static_cast<size_t>(kind)].addr;
}

}  // namespace ferrox::hub::route
