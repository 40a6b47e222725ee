/*
 * Runs one server per listen address and turns its TCP connections into tunnel traffic. A
 * connection passes the HTTP mask if that is active, then the handshake, then a session request
 * whose type picks the path: datagrams, multiplexed streams with a task each, or a single stream
 * for the handler. Connections that the mask rejects or the handshake finds suspicious go to the
 * configured fallback, if a relay slot is free. The tasks of a server share one service object by
 * shared pointer, so a running connection keeps it alive by itself.
 */
#include "listener/inbound/sudoku.hpp"

#include <atomic>
#include <mutex>

#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "base/text.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/handshake.hpp"
#include "listener/stream_server.hpp"
#include "log/log.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/session.hpp"
#include "transport/sudoku/tunnel.hpp"
#include "constant/inner.hpp"

namespace ferrox::listener::inbound {

namespace {

namespace sudoku = transport::sudoku;
namespace socks5 = transport::socks5;
using AdditionList = std::vector<adapter::inbound::Addition>;

// Bounds the replay of recorded bytes, so a fallback that does not read cannot hold a relay slot
// indefinitely.
constexpr auto kFallbackWriteTimeout = std::chrono::seconds(3);

// The fallback relays of one server running now, against kMaxFallbackRelays.
struct FallbackCount {
  // Atomic, since connection tasks count in and out without a lock.
  std::atomic<size_t> running{0};
};

// What every task of one running server shares; immutable but for the relay count.
struct SudokuService {
  constant::TunnelPtr tunnel;
  AdditionList additions;
  handler::ListenerHandlerPtr handler;
  sudoku::ProtocolConfig conf;
  // Empty means there is no fallback, and refused connections are closed.
  std::string fallback;
  // Looks at every accepted connection first in the HTTP tunnel modes.
  std::shared_ptr<sudoku::HTTPMaskTunnelServer> mask;
  // Held through a pointer because tasks see the service as const, while the count behind it has
  // to change.
  std::shared_ptr<FallbackCount> fallback_relays = std::make_shared<FallbackCount>();
};
using ServicePtr = std::shared_ptr<const SudokuService>;

// One datagram of a UDP-over-stream session. Replies go back over the session's stream.
class uotPacket final : public constant::UDPPacket {
 public:
  uotPacket(std::vector<std::byte> payload, std::shared_ptr<sudoku::UoTPacketConn> writer, common::net::Addr r_addr)
      : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(r_addr)) {}
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override { payload_ = {}; }
  // The client's own address: unique to its stream, so the tunnel keeps each session apart.
  common::net::Addr LocalAddr() const override { return rAddr_; }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const common::net::Addr& from) override {
    return writer_->WriteTo(data, from);
  }

 private:
  // Owned by the packet, so it stays valid while HandleUoT reads the next datagram.
  std::vector<std::byte> payload_;
  std::shared_ptr<sudoku::UoTPacketConn> writer_;
  common::net::Addr rAddr_;
};

// Relays `conn` to the fallback, the bytes the client already sent (`recorded`) first, within the
// fallback's bounds: the relay ends kFallbackLifetime after it began, and past kMaxFallbackRelays
// running on this server a connection gets none. False when no relay ran; the caller closes
// `conn` then, as it does without a fallback.
Task<bool> RelayToFallback(const SudokuService& service, common::net::ConnPtr conn, std::vector<uint8_t> recorded) {
  if (service.fallback.empty()) co_return false;
  std::atomic<size_t>& running = service.fallback_relays->running;
  // Gives the slot back on every way out, including the refusal just below and a failed write.
  struct Slot {
    std::atomic<size_t>& n;
    ~Slot() { n.fetch_sub(1, std::memory_order_relaxed); }
  } slot{running};
  // Counts first and compares the old value, so two tasks cannot both take the last slot. With the
  // limit already running, a newcomer reads a value equal to the limit, is refused, and the
  // destructor takes its one off again.
  if (running.fetch_add(1, std::memory_order_relaxed) >= kMaxFallbackRelays) {
    log::Debugln("[Sudoku] {} fallback relays run already: {} closed", kMaxFallbackRelays, conn->RemoteAddr());
    co_return false;
  }
  // The fallback is reached by way of the service's tunnel, not dialled directly here.
  auto fb = ::ferrox::constant::inner::HandleTcp(service.tunnel, service.fallback, "");
  if (!fb) co_return false;
  common::net::ConnPtr fallback = std::move(*fb);
  if (!recorded.empty()) {
    fallback->SetWriteDeadline(common::net::DeadlineAfter(kFallbackWriteTimeout));
    IoResult w = co_await fallback->Write(std::as_bytes(std::span(recorded)));
    // Lifted again, or writes in the relay would start failing three seconds after the replay
    // began.
    fallback->SetWriteDeadline(common::net::kNoDeadline);
    if (w.err) {
      // Only the fallback end is closed: conn is still the caller's to close when the result is
      // false.
      fallback->Close();
      co_return false;
    }
  }
  // Reads of both ends fail once the lifetime is over; the relay then closes both.
  const common::net::Deadline end = common::net::DeadlineAfter(kFallbackLifetime);
  conn->SetReadDeadline(end);
  fallback->SetReadDeadline(end);
  co_await common::net::Relay(std::move(conn), std::move(fallback));
  co_return true;
}

// Reads datagrams until the stream ends or fails, then closes it. The loop reads conn itself,
// while the wrapper around the same conn serves only to write replies.
Task<void> HandleUoT(ServicePtr service, common::net::ConnPtr conn) {
  auto pc = std::make_shared<sudoku::UoTPacketConn>(conn);
  const common::net::Addr remote = conn->RemoteAddr();
  Error end;
  for (;;) {
    auto d = co_await sudoku::ReadDatagram(*conn);
    if (!d) {
      end = d.error();
      break;
    }
    socks5::Addr target = socks5::ParseAddr(d->address);
    if (target.empty()) {
      log::Debugln("[Sudoku][UoT] drop invalid target: {}", d->address);
      // A bad target costs only its own datagram; the session goes on.
      continue;
    }
    auto p = std::make_shared<uotPacket>(std::move(d->payload), pc, remote);
    auto [up, md] = adapter::inbound::NewPacket(target, std::move(p), constant::Type::kSudoku, service->additions);
    service->tunnel->HandleUDPPacket(std::move(up), std::move(md));
  }
  // End of stream is the ordinary way for a session to finish, so only other errors are logged.
  if (!end.IsEOF()) log::Debugln("[Sudoku][UoT] session closed: {}", end);
  conn->Close();
}

// Accepts streams until the multiplex session itself is closed. Each stream runs in its own task,
// so a long-lived one does not hold up the accept loop.
Task<void> HandleMultiplex(ServicePtr service, common::net::ConnPtr conn) {
  auto server = sudoku::AcceptMultiplexServer(conn);
  if (!server) {
    conn->Close();
    co_return;
  }
  for (;;) {
    auto accepted = co_await (*server)->AcceptTCP();
    if (!accepted) {
      // A stream whose target did not decode is already closed; the others go on.
      if (!(*server)->IsClosed()) continue;
      break;
    }
    socks5::Addr target = socks5::ParseAddr(accepted->target);
    if (target.empty()) {
      accepted->stream->Close();
      continue;
    }
    // The stream's task holds the service (and its handler): this loop may end first.
    common::runtime::Spawn(
        accepted->stream->GetExecutor(),
        [](ServicePtr service, socks5::Addr target, common::net::ConnPtr stream) -> Task<void> {
          // The lambda captures nothing on purpose: parameters are kept in the coroutine's own
          // frame, while captures would be gone once the temporary closure is destroyed.
          co_await service->handler->HandleSocket(std::move(target), std::move(stream), service->additions);
        }(service, std::move(target), std::move(accepted->stream)),
        "sudoku multiplex stream");
  }
  (*server)->Close();
}

// Each way out has to leave the connection closed or handed on. RelayToFallback takes it over only
// when it returns true, which is why a Close follows each false.
Task<void> HandleConn(ServicePtr service, common::net::ConnPtr conn) {
  const common::net::Addr remote = conn->RemoteAddr();
  log::Debugln("[Sudoku] accepted {}", remote);
  const sudoku::ProtocolConfig* cfg = &service->conf;
  // Owns the configuration that cfg points to when the mask supplies one; it has to live as long
  // as cfg is used.
  std::shared_ptr<const sudoku::ProtocolConfig> tunnel_cfg;
  if (service->mask && service->mask->Active()) {
    auto w = co_await service->mask->WrapConn(conn);
    // The mask has dealt with this connection itself, so an error is only logged.
    if (w.handled) {
      if (w.err) log::Debugln("[Sudoku] http tunnel request from {}: {}", remote, w.err);
      co_return;
    }
    if (w.rejected) {
      log::Warnln("[Sudoku] refused http tunnel request from {}", remote);
      if (!co_await RelayToFallback(*service, w.conn, {})) w.conn->Close();
      co_return;
    }
    // From here on conn is the connection the mask handed back, and the handshake runs with the
    // configuration that came with it.
    conn = std::move(w.conn);
    tunnel_cfg = std::move(w.cfg);
    cfg = tunnel_cfg.get();
  }
  auto hs = co_await sudoku::ServerHandshake(conn, cfg);
  if (!hs) {
    const sudoku::Suspicious* s = sudoku::AsSuspicious(hs.error());
    // Only a suspicious error that carries a connection leads to the fallback; other failures are
    // logged at debug level and the connection is closed.
    if (s != nullptr && s->conn) {
      log::Warnln("[Sudoku] suspicious handshake from {}: {}", remote, hs.error());
      // The handshake has already read these bytes, so the fallback would miss the start of the
      // exchange without them. With no recorder set, the relay starts with nothing to replay.
      if (co_await RelayToFallback(*service, conn, s->recorded ? s->recorded() : std::vector<uint8_t>{})) co_return;
    } else {
      log::Debugln("[Sudoku] handshake failed from {}: {}", remote, hs.error());
    }
    conn->Close();
    co_return;
  }
  common::net::ConnPtr established = hs->first;
  // Covers only the reading of the session request; HandshakeDone follows before any session
  // traffic is handled.
  ArmHandshake(*established);
  auto session = co_await sudoku::ReadServerSession(established, &hs->second);
  if (!session) {
    log::Warnln("[Sudoku] read session failed from {}: {}", remote, session.error());
    established->Close();
    co_return;
  }
  HandshakeDone(*established);
  // The first two handlers close the connection themselves. A TCP session leaves the switch, as
  // only there is a target read from the session request.
  switch (session->type) {
    case sudoku::SessionType::kUoT:
      co_await HandleUoT(service, session->conn);
      co_return;
    case sudoku::SessionType::kMultiplex:
      co_await HandleMultiplex(service, session->conn);
      co_return;
    case sudoku::SessionType::kTCP:
      break;
  }
  socks5::Addr target = socks5::ParseAddr(session->target);
  if (target.empty()) {
    log::Warnln("[Sudoku] invalid target from {}: {}", remote, Quote(session->target));
    session->conn->Close();
    co_return;
  }
  co_await service->handler->HandleSocket(std::move(target), session->conn, service->additions);
}

// One running server on one address.
struct Server {
  std::shared_ptr<StreamServer> stream;
};

// Starts the server of `o`, whose Listen is one address.
Result<Server> StartServer(const constant::TunnelPtr& tunnel, AdditionList additions, const config::SudokuServer& o) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-SUDOKU"), adapter::inbound::WithSpecialRules("")};
  }
  handler::ListenerHandlerPtr h = TRY(handler::NewListenerHandler(handler::ListenerConfig{
      tunnel, constant::Type::kSudoku, additions, {}, o.MuxOption.value_or(handler::MuxOption{})}));

  sudoku::ProtocolConfig conf;
  conf.disable_http_mask = o.DisableHTTPMask;
  conf.http_mask_mode = o.HTTPMaskMode;
  conf.http_mask_path_root = o.PathRoot;
  const std::string_view address = o.Listen;

  // The socket is opened before the remaining settings are checked, so a listen error is reported
  // ahead of a bad table type. The failures after this point go through fail, which closes the
  // socket again.
  auto listener = TRY(adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", address));
  auto fail = [&](Error e) -> Result<Server> {
    listener->Close();
    return e;
  };
  auto table_type = sudoku::NormalizeTableType(o.TableType);
  if (!table_type) return fail(table_type.error());
  sudoku::SetPadding(conf, o.PaddingMin, o.PaddingMax);
  conf.enable_pure_downlink = o.EnablePureDownlink.value_or(true);
  auto tables = sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed(o.Key), *table_type, o.CustomTable,
                                                          o.CustomTables);
  if (!tables) return fail(tables.error());
  // A single table goes into conf.table, any other number into conf.tables.
  if (tables->size() == 1) {
    conf.table = tables->front();
  } else {
    conf.tables = std::move(*tables);
  }
  // An omitted timeout becomes 5 seconds, just as an empty method below becomes chacha20-poly1305.
  conf.handshake_timeout_seconds = o.HandshakeTimeoutSecond.value_or(5);
  conf.key = o.Key;
  conf.aead_method = o.AEADMethod.empty() ? "chacha20-poly1305" : o.AEADMethod;
  conf.http_mask_multiplex = "";

  std::string fallback = o.Fallback;
  // The mask gets its own copy of conf and learns whether a fallback exists, so it must be made
  // before both are moved into the service.
  auto mask = std::make_shared<sudoku::HTTPMaskTunnelServer>(std::make_shared<const sudoku::ProtocolConfig>(conf),
                                                             !fallback.empty());
  auto service = std::make_shared<const SudokuService>(SudokuService{
      tunnel, std::move(additions), std::move(h), std::move(conf), std::move(fallback), std::move(mask)});
  // The callback holds the service too, and passes a reference of its own to each connection task.
  auto stream = StreamServer::Start(std::move(listener), std::string(address), [service](common::net::ConnPtr c) {
    // Taken from the connection before the next statement moves it into the task.
    const Executor session_ex = common::runtime::SessionExecutor(c->GetExecutor());
    common::runtime::Spawn(session_ex, HandleConn(service, std::move(c)), "sudoku connection");
  });
  return Server{std::move(stream)};
}

// Holds the servers that did start, one per address, in a list guarded by mu_. The configuration
// is shared and const, so it is read without the lock.
class SudokuEntry final : public constant::InboundListener {
 public:
  SudokuEntry(SudokuOption option, Base base)
      : config_(std::make_shared<TypedConfig<SudokuOption>>("sudoku", std::move(option))), base_(std::move(base)) {}

  // Tries every address even after a failure. With three addresses of which the second fails, the
  // first and third keep running in servers_ while the error is returned, and Close is what ends
  // them.
  Error Listen(constant::TunnelPtr tunnel) override {
    const config::SudokuServer& record = config_->Record().Server;
    if (record.Key.empty()) return Error::New("sudoku inbound requires key");
    std::vector<Error> errors;
    for (const std::string& addr : base_.Addresses()) {
      // Each address gets a copy of the record, because StartServer expects a single address in
      // Listen and the held configuration must stay unchanged for comparison.
      config::SudokuServer one = record;
      one.Listen = addr;
      auto s = StartServer(tunnel, Additions(config_->Record().Base), one);
      if (!s) {
        errors.push_back(s.error());
        continue;
      }
      // Locked for the push only. The lock is released with this turn of the loop, as Address
      // below takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      servers_.push_back(std::move(*s));
    }
    if (!errors.empty()) return Error::Join(errors);
    log::Infoln("Sudoku[{}] inbound listening at: {}", base_.name, Address());
    return {};
  }
  // Empty until a server has started; several addresses are joined by commas in the order they
  // started.
  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::string out;
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (i > 0) out += ",";
      out += servers_[i].stream->Address();
    }
    return out;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    std::vector<Error> errors;
    // Goes on after an error so that the other sockets are closed too; all errors are returned
    // joined.
    for (auto& s : servers_) {
      if (Error e = s.stream->Close()) errors.push_back(e);
    }
    return errors.empty() ? Error{} : Error::Join(errors);
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  std::shared_ptr<const TypedConfig<SudokuOption>> config_;
  Base base_;
  mutable std::mutex mu_;
  std::vector<Server> servers_;
};

}  // namespace

// Besides making the base, settles the overlapping HTTP mask keys in option itself, so the entry
// later holds and compares the final values.
Result<Base> NewSudokuBase(SudokuOption& option) {
  Base base = TRY(NewEntryBase(option));
  config::SudokuServer& s = option.Server;
  s.PathRoot = std::string(TrimSpace(s.PathRoot));
  s.Fallback = std::string(TrimSpace(s.Fallback));
  if (const auto& hm = s.HTTPMaskOptions) {
    // Taken over even when false, so a nested block overrides a flat true. Mode and path root
    // differ: a flat path root of "a" stays when the nested one is blank.
    s.DisableHTTPMask = hm->Disable;
    if (!hm->Mode.empty()) s.HTTPMaskMode = hm->Mode;
    if (auto root = TrimSpace(hm->PathRoot); !root.empty()) s.PathRoot = std::string(root);
  }
  return base;
}

Result<constant::InboundListenerPtr> NewSudoku(SudokuOption option) {
  if (option.Server.Key.empty()) return Error::New("sudoku inbound requires key");
  // Changes option in place, so it has to run before option is moved into the entry.
  Base base = TRY(NewSudokuBase(option));
  return constant::InboundListenerPtr(std::make_shared<SudokuEntry>(std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
