#include "dns/server.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <variant>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/inbound/listen.hpp"
#include "base/clock.hpp"
#include "common/net/read_full.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "dns/datagrams.hpp"
#include "dns/middleware.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace dnsmsg = component::dnsmsg;
using dnsmsg::Message;
using ServicePtr = std::shared_ptr<component::resolver::Service>;

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kUdpBufferSize = 65535;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::vector<uint8_t> HeaderOnly(uint16_t id, uint8_t opcode, uint8_t rcode) {
  std::vector<uint8_t> out(kHeaderLen, 0);
  out[0] = static_cast<uint8_t>(id >> 8);
  out[1] = static_cast<uint8_t>(id);
  out[2] = static_cast<uint8_t>(0x80 | (opcode & 0x0f) << 3);
  out[3] = rcode & 0x0f;
  return out;
}

// One server generation: the service in force and the sockets its listening tasks opened. A
// restart shuts the record down; a task that opens its socket after that closes it at once.
struct Record {
  std::mutex mu;
  ServicePtr service;
  bool shut = false;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> udp;
  common::net::ListenerPtr tcp;
  std::optional<common::net::AddrPort> udp_addr, tcp_addr;

  ServicePtr GetService() {
    std::lock_guard lock(mu);
    return service;
  }
  // Adopts a socket, or refuses it (false) when the record is already shut down.
  bool AdoptUdp(std::shared_ptr<asio::ip::udp::socket> s) {
    std::lock_guard lock(mu);
    if (shut) return false;
    udp.push_back(std::move(s));
    return true;
  }
  void Shutdown() {
    std::vector<std::shared_ptr<asio::ip::udp::socket>> socks;
    common::net::ListenerPtr listener;
    {
      std::lock_guard lock(mu);
      shut = true;
      service.reset();
      socks.swap(udp);
      listener = std::move(tcp);
    }
    if (listener) listener->Close();
    // Each socket belongs to its I/O thread: close it there.
    for (auto& s : socks) {
      asio::post(s->get_executor(), [s] {
        boost::system::error_code ec;
        s->close(ec);
      });
    }
  }
};

std::atomic<int> g_running{0};

// Counts a serving loop while it runs.
struct Running {
  Running() { g_running.fetch_add(1, std::memory_order_acq_rel); }
  ~Running() { g_running.fetch_sub(1, std::memory_order_acq_rel); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

std::mutex g_mu;
std::string g_address;
std::shared_ptr<Record> g_record;

// `shared` tells whether the sockets of other I/O threads may join the address.
Result<asio::ip::udp::socket> OpenUdp(const Executor& ex, const asio::ip::udp::endpoint& ep, bool& shared) {
  namespace sys = common::net::sys;
  int fd = sys::OpenSocket(ep.protocol().family(), SOCK_DGRAM, 0);
  if (fd < 0) return Error::New(fmt::format("listen udp {}: socket: {}", ep.address().to_string(), std::strerror(errno)));
  int one = 1;
  // Port sharing lets the sockets of every I/O thread share the address; a system without it
  // (ENOPROTOOPT) serves the address from one socket.
  shared = true;
  if (sys::SetOption(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", std::strerror(errno));
  } else if (sys::SharePort(fd) != 0) {
    shared = false;
    if (errno != ENOPROTOOPT) log::Warnln("Failed to Reuse UDP Address: {}", std::strerror(errno));
  }
  boost::system::error_code ec;
  asio::ip::udp::socket s(ex);
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    sys::CloseSocket(fd);
    return Error::New(fmt::format("listen udp: {}", ec.message()));
  }
  // Bound through the socket object: its error is the system's on every system.
  if (s.bind(ep, ec); ec) {
    return Error::New(fmt::format("listen udp {}:{}: bind: {}", ep.address().to_string(), ep.port(), ec.message()));
  }
  // Replies are sent in the serving task's own call (see ServeDatagram): a full buffer must come
  // back as "would block" instead of waiting on the thread.
  s.non_blocking(true, ec);
  return s;
}

// What the header checks make of a received message: the query to answer, or the reply they
// give themselves (no value: none at all).
using Checked = std::variant<Message, std::optional<std::vector<uint8_t>>>;

Checked CheckRequest(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderLen) return std::nullopt;
  uint16_t id = Be16(wire.data());
  uint8_t flags = wire[2];
  if (flags & 0x80) return std::nullopt;
  uint8_t opcode = (flags >> 3) & 0x0f;
  if (opcode != 0 && opcode != 4) return HeaderOnly(id, opcode, dnsmsg::rcode::kNotImplemented);
  uint16_t qd = Be16(wire.data() + 4), an = Be16(wire.data() + 6), ns = Be16(wire.data() + 8),
           ar = Be16(wire.data() + 10);
  if (qd != 1 || an > 1 || ns > 1 || ar > 2) return HeaderOnly(id, 0, dnsmsg::rcode::kFormatError);
  auto req = Message::Parse(wire);
  if (!req) return HeaderOnly(id, 0, dnsmsg::rcode::kFormatError);
  return std::move(*req);
}

// The wire form of the service's reply to `req`; a failure is answered SERVFAIL.
std::optional<std::vector<uint8_t>> PackReply(Result<Message> reply, const Message& req) {
  Message out;
  if (reply) {
    out = std::move(*reply);
  } else {
    SetReply(out, req, dnsmsg::rcode::kServerFailure);
  }
  out.compress = true;
  auto packed = out.Pack();
  if (!packed) return std::nullopt;
  return std::move(*packed);
}

// Queues the service's reply to datagram `i`, packed over the query in its slot when it fits there.
void ReplyInBatch(DatagramBatch& batch, size_t i, Message reply) {
  reply.compress = true;
  auto packed = reply.PackInto(batch.Area(i));
  if (!packed) return;
  if (packed->InPlace()) {
    batch.ReplyInPlace(i, packed->size());
  } else {
    auto b = packed->bytes();
    batch.Reply(i, std::vector<uint8_t>(b.begin(), b.end()));
  }
}

Task<std::optional<std::vector<uint8_t>>> Answer(Message req, ServicePtr service) {
  Result<Message> reply = Error::New("no DNS service");
  if (service) reply = co_await service->ServeMsg(context::Context::Background(), req);
  co_return PackReply(std::move(reply), req);
}

// A query the service answers in full, in a task of its own.
Task<void> ServeDatagram(std::shared_ptr<asio::ip::udp::socket> sock, ServicePtr service, Message query,
                         asio::ip::udp::endpoint from) {
  auto reply = co_await Answer(std::move(query), std::move(service));
  if (!reply) co_return;
  // The socket is non-blocking and a datagram leaves whole or not at all: the reply goes out in this
  // call unless the send buffer is full, and only then waits for room.
  boost::system::error_code ec;
  sock->send_to(asio::buffer(*reply), from, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
  co_await sock->async_send_to(asio::buffer(*reply), from, asio::redirect_error(asio::use_awaitable, ec));
}

// Takes queries off the socket by the batch. The header checks and the answers the service has at
// hand (hosts, cached answers) are given in this loop and leave together; every other query gets a
// task of its own.
Task<void> UdpLoop(std::shared_ptr<asio::ip::udp::socket> sock, std::shared_ptr<Record> rec) {
  Running running;
  auto batch = std::make_unique<DatagramBatch>(kUdpBufferSize);
  const Executor ex = sock->get_executor();
  for (;;) {
    // A stop closes the socket on this thread: its descriptor is not read after that.
    if (!sock->is_open()) co_return;
    int n = batch->Receive(sock->native_handle());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing came in since the read came back empty: the wait sees the next datagram.
        boost::system::error_code ec;
        co_await sock->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      if (errno == EBADF) co_return;
      continue;  // interrupted, or a stray ICMP error on an unconnected socket: serving goes on
    }
    ServicePtr service = rec->GetService();
    const auto* own = dynamic_cast<const Service*>(service.get());  // the shortcut is our chain's
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      auto wire = batch->Datagram(i);
      if (wire.size() <= 11) continue;
      Checked checked = CheckRequest(wire);
      if (auto* early = std::get_if<std::optional<std::vector<uint8_t>>>(&checked)) {
        if (*early) batch->Reply(i, std::move(**early));
        continue;
      }
      Message& req = std::get<Message>(checked);
      std::optional<Message> now = own ? own->ServeNow(req) : std::nullopt;
      if (now) {
        ReplyInBatch(*batch, i, std::move(*now));
        continue;
      }
      common::runtime::Spawn(ex, ServeDatagram(sock, service, std::move(req), batch->Sender(i)), "dns udp query");
    }
    service.reset();
    // A short batch took all the socket held.
    bool drained = static_cast<size_t>(n) < DatagramBatch::kSize;
    for (auto& u : batch->Send(sock->native_handle())) {
      boost::system::error_code ec;
      co_await sock->async_send_to(asio::buffer(u.reply), u.to, asio::redirect_error(asio::use_awaitable, ec));
      if (!sock->is_open()) co_return;
      drained = false;
    }
    if (drained) {
      // Nothing since that read let the thread's reactor take the socket's readiness, so the wait
      // sees every datagram that came in since: no read that would come back empty first.
      boost::system::error_code ec;
      co_await sock->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // The thread's other tasks (the queries' own among them) get their turn between batches.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

Task<void> StartUdp(std::string addr, std::shared_ptr<Record> rec) {
  auto resolved = adapter::inbound::preResolve("udp", addr);
  Result<asio::ip::udp::endpoint> ep = Error::New("");
  if (resolved) {
    auto hp = common::net::SplitHostPort(*resolved);
    if (!hp) {
      ep = hp.error();
    } else {
      auto ip = hp->host.empty() ? Result<common::net::IPAddr>(common::net::IPAddr::V6({})) : common::net::IPAddr::Parse(hp->host);
      char* end = nullptr;
      unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
      if (!ip) {
        ep = ip.error();
      } else if (end == hp->port.c_str() || *end != '\0' || port > 65535) {
        ep = Error::New(fmt::format("listen udp {}: invalid port", addr));
      } else {
        ep = asio::ip::udp::endpoint(ip->ToAsio(), static_cast<uint16_t>(port));
      }
    }
  } else {
    ep = resolved.error();
  }
  if (!ep) {
    log::Errorln("Start DNS server(UDP) error: {}", ep.error());
    co_return;
  }
  // The first socket settles the port; the others join it on the remaining I/O threads.
  size_t threads = common::runtime::IoThreads();
  for (size_t i = 0; i < threads; ++i) {
    Executor ex = common::runtime::IoExecutor();
    bool shared = true;
    auto s = OpenUdp(ex, *ep, shared);
    if (!s) {
      if (i == 0) {
        log::Errorln("Start DNS server(UDP) error: {}", s.error());
        co_return;
      }
      break;
    }
    auto sock = std::make_shared<asio::ip::udp::socket>(std::move(*s));
    if (i == 0) {
      boost::system::error_code ec;
      auto local = sock->local_endpoint(ec);
      *ep = local;
      log::Infoln("DNS server(UDP) listening at: {}", common::net::UdpAddr(local).String());
      std::lock_guard lock(rec->mu);
      rec->udp_addr = common::net::AddrPort{common::net::IPAddr::FromAsio(local.address()), local.port()};
    }
    if (!rec->AdoptUdp(sock)) {
      boost::system::error_code ec;
      sock->close(ec);
      co_return;
    }
    common::runtime::Spawn(ex, UdpLoop(sock, rec), "dns udp server");
    if (!shared) break;
  }
}

// Serves one TCP connection: length-prefixed queries, one after another, within the time limits.
Task<void> ServeTcpConn(common::net::ConnPtr conn, std::shared_ptr<Record> rec) {
  Running running;
  std::vector<uint8_t> body;
  // The read deadline closes the wait for a late query: the first one is due soon after the
  // connection opens, each later one within the idle time of the reply before it.
  conn->SetReadDeadline(common::net::DeadlineAfter(kTcpFirstQueryTimeout));
  for (int served = 0; served < kTcpMaxQueries; ++served) {
    uint8_t prefix[2];
    auto r = co_await common::net::ReadFull(*conn, std::as_writable_bytes(std::span(prefix)));
    if (r.err) break;
    body.resize(Be16(prefix));
    r = co_await common::net::ReadFull(*conn, std::as_writable_bytes(std::span(body)));
    if (r.err) break;
    auto reply = co_await HandleRequest(body, rec->GetService());
    conn->SetReadDeadline(common::net::DeadlineAfter(kTcpIdleTimeout));
    if (!reply) continue;
    std::vector<uint8_t> out(reply->size() + 2);
    out[0] = static_cast<uint8_t>(reply->size() >> 8);
    out[1] = static_cast<uint8_t>(reply->size());
    std::copy(reply->begin(), reply->end(), out.begin() + 2);
    auto w = co_await conn->Write(std::as_bytes(std::span(out)));
    if (w.err) break;
  }
  conn->Close();
}

Task<void> StartTcp(std::string addr, std::shared_ptr<Record> rec) {
  Running running;
  auto l = adapter::inbound::Listen(common::runtime::IoExecutor(), "tcp", addr);
  if (!l) {
    log::Errorln("Start DNS server(TCP) error: {}", l.error());
    co_return;
  }
  common::net::ListenerPtr listener = *l;
  auto local = listener->LocalAddr();
  log::Infoln("DNS server(TCP) listening at: {}", local.String());
  {
    std::lock_guard lock(rec->mu);
    if (rec->shut) {
      listener->Close();
      co_return;
    }
    rec->tcp = listener;
    if (const auto* ap = local.IP()) rec->tcp_addr = *ap;
  }
  // Capability query: a kernel TCP listener offers the accept this loop prefers.
  auto* tcp = dynamic_cast<common::net::TcpListener*>(listener.get());
  for (;;) {
    Result<common::net::ConnPtr> c = common::net::ConnPtr{};
    if (tcp) {
      c = co_await tcp->AcceptOn(common::runtime::IoExecutor());
    } else {
      c = co_await listener->Accept();
    }
    if (!c) {
      {
        std::lock_guard lock(rec->mu);
        if (rec->shut) co_return;
      }
      co_await SleepFor(std::chrono::milliseconds(5));
      continue;
    }
    common::net::ConnPtr conn = *c;
    common::runtime::Spawn(conn->GetExecutor(), ServeTcpConn(conn, rec), "dns tcp conn");
  }
}

}  // namespace

Task<std::optional<std::vector<uint8_t>>> HandleRequest(std::span<const uint8_t> wire, ServicePtr service) {
  Checked checked = CheckRequest(wire);
  if (auto* early = std::get_if<std::optional<std::vector<uint8_t>>>(&checked)) co_return std::move(*early);
  co_return co_await Answer(std::move(std::get<Message>(checked)), std::move(service));
}

void ReCreateServer(const std::string& addr, ServicePtr service) {
  std::lock_guard lock(g_mu);
  if (addr == g_address && service && g_record) {
    std::lock_guard rlock(g_record->mu);
    g_record->service = std::move(service);
    return;
  }
  if (g_record) {
    g_record->Shutdown();
    g_record.reset();
  }
  g_address.clear();
  if (addr.empty() || !service) return;
  auto hp = common::net::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error());
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  g_address = addr;
  auto rec = std::make_shared<Record>();
  rec->service = std::move(service);
  g_record = rec;
  common::runtime::Spawn(StartUdp(addr, rec), "dns udp listen");
  common::runtime::Spawn(StartTcp(addr, rec), "dns tcp listen");
}

// Test hooks: a build without the tests leaves them out (FERROX_NO_TEST_SEAMS).
#ifndef FERROX_NO_TEST_SEAMS
int RunningLoopsForTest() { return g_running.load(std::memory_order_acquire); }

std::optional<common::net::AddrPort> UdpListenAddrForTest() {
  std::lock_guard lock(g_mu);
  if (!g_record) return std::nullopt;
  std::lock_guard rlock(g_record->mu);
  return g_record->udp_addr;
}

std::optional<common::net::AddrPort> TcpListenAddrForTest() {
  std::lock_guard lock(g_mu);
  if (!g_record) return std::nullopt;
  std::lock_guard rlock(g_record->mu);
  return g_record->tcp_addr;
}
#endif  // FERROX_NO_TEST_SEAMS

}  // namespace ferrox::dns
