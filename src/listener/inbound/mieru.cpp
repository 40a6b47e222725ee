/*
 * Runs a mieru server over TCP or UDP and wraps it as a named inbound entry. NewMieru validates
 * the options, and Listener::New later builds one Service that all sessions share and opens the
 * sockets. Over TCP each accepted connection becomes a task of its own; over UDP there is one task
 * per socket. Both carry many sessions and call serveSession for each, which reads the request and
 * hands the stream or the datagrams to the tunnel. The UDP tasks are counted in a shared record,
 * so that Close can wait for them and Done can tell when they have ended.
 */
#include "listener/inbound/mieru.hpp"

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/runtime/current.hpp"
#include "common/runtime/runtime.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/inbound/stream_datagrams.hpp"
#include "transport/mieru/request.hpp"
#include "transport/mieru/server.hpp"
#include "transport/mieru/udp.hpp"

namespace ferrox::listener::inbound {

namespace mieru_wire = transport::mieru;
using common::net::ConnPtr;

namespace mieru {

// New fills this in completely before any session can start. After that it is shared as const, so
// sessions read it without a lock.
struct Service : ServerBase {
  std::shared_ptr<const mieru_wire::ServerSettings> settings;
};

namespace {

constexpr std::string_view kTransportTCP = "TCP";
constexpr std::string_view kTransportUDP = "UDP";
constexpr Duration kRequestTimeout = std::chrono::seconds(10);
// How long Close waits for the UDP sessions to end once their socket is closed.
constexpr Duration kCloseWait = std::chrono::seconds(5);

// Serves one session from its request to its end, and closes it on every path. The name in `user`
// is attached to connect requests, so that it reaches the handler along with the target.
Task<void> serveSession(std::shared_ptr<const Service> service, ConnPtr session, std::string user) {
  session->SetReadDeadline(common::net::DeadlineAfter(kRequestTimeout));
  auto req = co_await mieru_wire::ReadRequest(*session);
  if (!req) {
    session->Close();
    co_return;
  }
  // The ten seconds cover the request alone. Left in place, the deadline would cut off reads of
  // the relayed data ten seconds after the session began.
  session->SetReadDeadline(common::net::kNoDeadline);
  // Success is sent before the handler is given the target. It tells the client that the request
  // was read, not that the target was reached.
  if ((co_await session->Write(mieru_wire::SuccessReply())).err) {
    session->Close();
    co_return;
  }
  HandshakeDone(*session);
  // Any other command matches neither branch: it has had the success reply, and the session is
  // then simply closed.
  if (req->command == transport::socks5::kCmdConnect) {
    std::vector<adapter::inbound::Addition> extra{adapter::inbound::WithInUser(std::move(user))};
    co_await service->handler->HandleSocket(std::move(req->target), session, std::move(extra));
  } else if (req->command == transport::socks5::kCmdUDPAssociate) {
    co_await ServeStreamDatagrams(std::make_shared<mieru_wire::PacketConn>(session), "Mieru", service->tunnel,
                                  constant::Type::kMieru, service->additions);
  }
  session->Close();
}

void spawnUnderlay(const std::shared_ptr<const Service>& service, ConnPtr conn) {
  // Taken from the connection before the connection is moved into the task below.
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  auto on_session = [service](ConnPtr s, std::string user) { return serveSession(service, std::move(s), std::move(user)); };
  common::runtime::Spawn(session_ex,
                         mieru_wire::ServeUnderlay(std::move(conn), service->settings, std::move(on_session)),
                         "mieru underlay");
}

Error Validate(const config::MieruServer& o) {
  // The comparison is exact, so "tcp" in lower case is refused. New relies on this check: it
  // treats every value other than "UDP" as TCP.
  if (o.Transport != kTransportTCP && o.Transport != kTransportUDP) return Error::New("transport must be TCP or UDP");
  if (o.Users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  // Parsed here just for the error, so that a bad pattern fails when the entry is built and not at
  // Listen. New parses it again and keeps the result.
  if (!o.TrafficPattern.empty()) return mieru_wire::ParseTrafficPattern(o.TrafficPattern).error();
  return {};
}

}  // namespace

Listener::Listener(config::MieruServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::MieruServer& config) {
  auto fail = [](const Error& e) { return Error::Wrap("failed to start mieru server", e); };
  auto settings = std::make_shared<mieru_wire::ServerSettings>();
  settings->users = std::make_shared<mieru_wire::ServerUsers>(
      std::vector<std::pair<std::string, std::string>>(config.Users.begin(), config.Users.end()));
  // One replay filter serves the whole listener, so all its sockets and connections check against
  // the same record.
  settings->replays = std::make_shared<mieru_wire::ReplayFilter>();
  if (!config.TrafficPattern.empty()) settings->pattern = TRY(mieru_wire::ParseTrafficPattern(config.TrafficPattern));
  auto service = std::make_shared<Service>();
  service->settings = std::move(settings);
  // Assigns just the ServerBase part of the service and leaves the settings stored above
  // untouched.
  static_cast<ServerBase&>(*service) = TRY(NewServerBase(std::move(tunnel), std::move(additions), kDefaultInName,
                                                         constant::Type::kMieru, {}));
  auto l = std::make_shared<Listener>(config, service);
  if (config.Transport == kTransportUDP) {
    std::string_view rest = config.Listen;
    // Splits the list at commas and skips empty parts. For "a:1,,b:2" the first round takes "a:1"
    // and leaves ",b:2", the second finds an empty address and skips it, and the third takes "b:2"
    // and empties the rest.
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string address(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (address.empty()) continue;
      auto pc = adapter::inbound::ListenPacketContext(common::runtime::IoExecutor(), context::Context::Background(),
                                                      "udp", address);
      if (!pc) {
        l->Close();
        return fail(pc.error());
      }
      l->packet_sockets_.push_back(*pc);
    }
    // Serving starts only after every socket is open. If one fails to open, no task is running
    // yet, and the Close on that path has nothing to wait for.
    for (const auto& pc : l->packet_sockets_) {
      {
        std::lock_guard lock(l->serving_->mu);
        // Counted before the task is spawned. If the task counted itself, a Close that came first
        // would see 0 and return while the server was about to start.
        ++l->serving_->running;
      }
      auto on_session = [service](ConnPtr s, std::string user) {
        return serveSession(service, std::move(s), std::move(user));
      };
      // The task gets everything as parameters, which its frame keeps alive. Holding the shared
      // counter and not the listener lets it finish properly even when Close has given up waiting
      // and the listener is gone.
      common::runtime::Spawn(
          [](common::net::PacketConnPtr pc, std::shared_ptr<const mieru_wire::ServerSettings> settings,
             mieru_wire::OnSession on_session, std::shared_ptr<Serving> serving) -> Task<void> {
            co_await mieru_wire::ServeDatagrams(std::move(pc), std::move(settings), std::move(on_session));
            {
              std::lock_guard lock(serving->mu);
              --serving->running;
            }
            serving->ended.notify_all();
          }(pc, service->settings, std::move(on_session), l->serving_),
          "mieru udp server");
    }
    return l;
  }
  if (Error e = l->sockets_.Open(config.Listen, true, "", [service](ConnPtr c) { spawnUnderlay(service, std::move(c)); })) {
    return fail(e);
  }
  return l;
}

std::vector<common::net::Addr> Listener::AddrList() const {
  auto addrs = sockets_.AddrList();
  for (const auto& pc : packet_sockets_) addrs.push_back(pc->LocalAddr());
  return addrs;
}

// Closes everything even after a failure. Of several errors the last one is returned.
Error Listener::Close() {
  Error err = sockets_.Close();
  for (const auto& pc : packet_sockets_) {
    if (Error e = pc->Close()) err = e;
  }
  // Nothing the UDP server started outlives the listener. An I/O thread does not wait: sessions
  // of its own would have to run on it to end.
  if (!packet_sockets_.empty() && !common::runtime::OwnIoExecutor()) {
    std::unique_lock lock(serving_->mu);
    // The count is checked again at each wake-up: with two servers the first to end leaves it at 1
    // and the wait goes on. After five seconds Close returns even if some are still running.
    serving_->ended.wait_for(lock, kCloseWait, [this] { return serving_->running == 0; });
  }
  return err;
}

// A TCP listener leaves the count at 0, so for it the sockets alone decide.
bool Listener::Done() const {
  if (!sockets_.Done()) return false;
  std::lock_guard lock(serving_->mu);
  return serving_->running == 0;
}

}  // namespace mieru

Result<constant::InboundListenerPtr> NewMieru(MieruOption option) {
  Base base = TRY(NewEntryBase(option));
  auto fail = [](const Error& e) { return Error::Wrap("failed to build mieru server config", e); };
  if (Error e = mieru::Validate(option.Server)) return fail(Error::Wrap("failed to validate mieru option", e));
  // Without a port there would be no address to listen on, so the entry is refused here and not at
  // Listen.
  if (base.ports.empty()) return fail(Error::New("port is not set"));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::MieruServer, mieru::Listener>>(
      "mieru", "Mieru", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
