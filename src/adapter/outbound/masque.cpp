/*
 * Carries connections through an IP tunnel over HTTP/3, with a network stack inside the process on
 * top. NewMasque checks the keys and creates the stack once; run opens the tunnel on the first
 * dial and again on a dial after it has ended. Two tasks then move packets between stack and
 * tunnel and a third watches the request stream. Whichever ends first cancels the session, and its
 * teardown removes the queue, clears the running flag and closes the connection. Shared holds what
 * must outlive the adapter while tasks still run.
 */
#include "adapter/outbound/masque.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "adapter/outbound/stack_dial.hpp"
#include "adapter/outbound/util.hpp"
#include "common/convert/base64.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/masque/connect.hpp"
#include "transport/masque/tls.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::adapter::outbound {

namespace quic = transport::quic;
namespace mq = transport::masque;
namespace http = component::http;

namespace {

constexpr size_t kDefaultMtu = 1280;
// IP packets the stack may send ahead of the tunnel; more are dropped, as a device queue would.
constexpr size_t kOutboundQueue = 1024;

using PacketChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::byte>)>;

Result<std::string> DecodeKey(std::string_view b64) {
  return common::convert::Base64Decode(b64, common::convert::Base64Alphabet::kStd);
}

// Only a view: the decoded string has to stay alive while the parser reads it.
std::span<const uint8_t> KeyBytes(const std::string& raw) {
  return std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

}  // namespace

// Held by the tasks and the stack's output in place of the adapter, so that they neither keep it
// alive nor point to it after its end.
struct Masque::Shared {
  std::string name;
  // True from the moment a tunnel's queue is in place until its teardown; run reads it without a
  // lock.
  std::atomic<bool> running{false};
  // Guards out, which run sets, the teardown clears and the stack's output reads.
  std::mutex mu;
  std::shared_ptr<PacketChannel> out;  // the open tunnel's queue, none between tunnels
};

namespace {

// Stack to tunnel: what the stack sent, queued by its output, written as datagrams.
Task<void> OutboundPump(std::shared_ptr<Masque::Shared> sh, std::shared_ptr<PacketChannel> queue,
                        std::shared_ptr<mq::IPSession> ip, http::H3ClientPtr h3, common::netstack::StackPtr stack,
                        context::CancelFunc cancel) {
  for (;;) {
    auto [ec, packet] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the tunnel was torn down
    auto written = co_await ip->WritePacket(packet);
    if (written) {
      // A write can yield a packet meant for the sender. It goes back into the stack on the
      // stack's strand, where Input is called in the other direction too.
      if (!written->empty()) {
        asio::dispatch(common::netstack::StackStrand(), [stack, icmp = std::move(*written)] { stack->Input(icmp); });
      }
      continue;
    }
    const Error& e = written.error();
    // Only a closed tunnel or connection ends the pump; after other errors just this packet is
    // lost.
    if (e.IsClosed() || h3->Quic()->Closed()) {
      log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", sh->name, e.Message());
      break;
    }
    log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", sh->name, e.Message());
  }
  // Ends the session for the other two tasks as well, whatever stopped this one.
  cancel();
}

// Tunnel to stack. A failed read never recovers (the stream or the connection has ended), so it
// ends the tunnel.
Task<void> InboundPump(std::shared_ptr<Masque::Shared> sh, std::shared_ptr<mq::IPSession> ip,
                       common::netstack::StackPtr stack, context::ContextPtr session, context::CancelFunc cancel) {
  for (;;) {
    auto packet = co_await ip->ReadPacket();
    if (!packet) {
      // A session that is already over was closed on purpose or by another task, so the failed
      // read is not worth an error.
      if (!session->IsDone()) {
        log::Errorln("[Masque]({}) connection closed while reading from IP connection: {}", sh->name,
                     packet.error().Message());
      }
      break;
    }
    // Input has to run on the stack's strand, which keeps it from overlapping with the stack's
    // other work there.
    co_await asio::dispatch(common::netstack::StackStrand(), asio::use_awaitable);
    stack->Input(std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size()));
  }
  cancel();
}

// The request stream carries the tunnel: its end (the server closed or reset it) ends the tunnel
// even while no datagram is waiting to tell.
Task<void> WatchStream(std::shared_ptr<Masque::Shared> sh, std::shared_ptr<mq::IPSession> ip,
                       context::ContextPtr session, context::CancelFunc cancel) {
  Error e = co_await ip->ReadCapsules();
  if (!session->IsDone()) log::Errorln("[Masque]({}) IP connection ended: {}", sh->name, e.Message());
  cancel();
}

}  // namespace

Result<std::vector<common::net::Prefix>> MasqueOption::Prefixes() const { return LocalPrefixes(Ip, Ipv6); }

Masque::Masque(BaseOption base, MasqueOption option)
    : Base(std::move(base)), option_(std::move(option)), shared_(std::make_shared<Shared>()) {
  // Taken from the base class because `base` has been moved from by now.
  shared_->name = name_;
  // Parent of every tunnel session: cancelling it ends the open one and makes later calls of run
  // fail.
  std::tie(runCtx_, runCancel_) = context::WithCancel(context::Context::Background());
}

Masque::~Masque() { Close(); }

bool Masque::Running() const { return shared_->running.load(std::memory_order_acquire); }

Error Masque::Close() {
  // Cancelled before the stack closes, so that no new tunnel is opened for it.
  if (runCancel_) runCancel_();
  // Null when NewMasque failed before creating the stack; the destructor still calls Close then.
  if (stack_) stack_->Close();
  return {};
}

// Opens the tunnel unless one is up. The first check spares dials the lock; the second, under the
// lock, catches those that waited while another dial opened it, so simultaneous first dials share
// one tunnel.
Task<Error> Masque::run(ContextPtr ctx) {
  if (shared_->running.load(std::memory_order_acquire)) co_return Error{};
  auto guard = co_await runMutex_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  if (shared_->running.load(std::memory_order_acquire)) co_return Error{};
  // After Close this returns the cancellation error, so a closed adapter does not come back to
  // life.
  if (Error e = runCtx_->Err()) co_return e;

  auto server = co_await resolveUDPAddr(ctx, addr_, basic_.IPVersion);
  if (!server) co_return server.error();
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return pc.error();
  // A copy, because Dial consumes its options and quic_ is needed again for the next tunnel.
  quic::ClientOptions qo = quic_;
  qo.sender = quic::congestion::SenderFor(option_.CongestionController, static_cast<uint32_t>(option_.CWND));
  // The dial's context ending closes the socket, which ends the handshake.
  auto stop = context::AfterFunc(ctx, [pc = *pc] { pc->Close(); });
  auto conn = co_await quic::Dial(*pc, common::net::Addr::Udp(*server), std::move(qo));
  // Detached once the handshake is over; otherwise the end of this dial's context would later
  // close a socket that other dials share.
  stop();
  if (!conn) {
    (*pc)->Close();
    // If the context ended, its error is the cause and the failed handshake only the result.
    if (Error e = ctx->Err()) co_return e;
    co_return conn.error();
  }
  auto h3 = http::H3Client::Start(*conn, mq::TunnelH3Options());
  auto ip = co_await mq::ConnectTunnel(ctx, h3, uri_);
  if (!ip) {
    h3->Close();
    (*pc)->Close();
    co_return ip.error();
  }

  // Each tunnel gets its own queue, so packets left from an ended one are not sent into the next.
  auto queue = std::make_shared<PacketChannel>(common::netstack::StackStrand(), kOutboundQueue);
  // Derived from runCtx_ and not from ctx: the tunnel outlives the dial that opened it and ends
  // with Close.
  auto [session, cancel] = context::WithCancel(runCtx_);
  {
    std::lock_guard lock(shared_->mu);
    shared_->out = queue;
  }
  // Set after the queue is published, so a dial that sees the flag finds a queue for its packets.
  shared_->running.store(true, std::memory_order_release);
  sessions_.fetch_add(1, std::memory_order_acq_rel);
  // Registered after the flag is set. The other way round, a session ending at once would clear
  // the flag first and leave it true with no tunnel behind it.
  context::AfterFunc(session, [sh = shared_, queue, ip = *ip, h3, pc = *pc] {
    {
      std::lock_guard lock(sh->mu);
      if (sh->out == queue) sh->out.reset();
    }
    // Cleared only after the queue is removed: from here a waiting dial may open the next tunnel
    // and publish its own queue. What follows touches only objects of this session.
    sh->running.store(false, std::memory_order_release);
    // Wakes OutboundPump with an error, which ends its loop.
    queue->close();
    ip->Close();
    h3->Close();
    pc->Close();
  });
  common::runtime::Spawn(common::runtime::IoExecutor(), WatchStream(shared_, *ip, session, cancel), "masque stream");
  common::runtime::Spawn(common::runtime::IoExecutor(), OutboundPump(shared_, queue, *ip, h3, stack_, cancel), "masque out");
  // Runs on the stack's strand, as its packets end in Input there.
  common::runtime::Spawn(common::netstack::StackStrand(), InboundPump(shared_, *ip, stack_, session, cancel),
                         "masque in");
  co_return Error{};
}

Task<Result<constant::ConnPtr>> Masque::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  // Each dial comes through run first, which is how an ended tunnel gets replaced without a timer
  // or retry task.
  if (Error e = co_await run(ctx)) co_return e;
  co_return co_await DialThroughStack(*this, resolver_, stack_, ctx, metadata);
}

Task<Result<constant::PacketConnPtr>> Masque::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await run(ctx)) co_return e;
  co_return co_await ListenThroughStack(*this, *stack_, ctx, metadata);
}

Task<Error> Masque::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await ResolveNameOnly(*this, resolver_, ctx, metadata);
}

// Checks the configuration and prepares all that tunnels reuse; the tunnel itself is left to the
// first dial.
Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option) {
  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
                  .Type = constant::AdapterType::kMasque,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  base.Basic.TFO = false;
  base.Basic.MPTCP = false;
  auto m = std::make_shared<Masque>(base, option);
  auto d = m->MakeDialer();
  if (!d) return d.error();

  auto priv_raw = DecodeKey(option.PrivateKey);
  if (!priv_raw) return Error::Format("failed to decode private key: {}", priv_raw.error().Message());
  auto priv = mq::ParseECPrivateKey(KeyBytes(*priv_raw));
  if (!priv) return Error::Format("failed to parse private key: {}", priv.error().Message());
  auto pub_raw = DecodeKey(option.PublicKey);
  if (!pub_raw) return Error::Format("failed to decode public key: {}", pub_raw.error().Message());
  auto pub = mq::ParsePublicKey(KeyBytes(*pub_raw));
  if (!pub) return Error::Format("failed to parse public key: {}", pub.error().Message());
  // Tested apart from parsing, since a public key can parse well and still be of another kind.
  if (!mq::IsECKey(*pub)) return Error::New("failed to assert public key as ECDSA");

  m->uri_ = option.URI.empty() ? std::string(kMasqueDefaultURI) : option.URI;
  auto tls = mq::PrepareTlsConfig(*priv, *pub, option.SNI.empty() ? std::string(kMasqueDefaultSNI) : option.SNI);
  if (!tls) return Error::Format("failed to prepare TLS config: {}\n", tls.error().Message());
  m->quic_ = std::move(*tls);
  // The tunnel's IP packets travel as QUIC datagrams.
  m->quic_.datagrams = true;
  // A ping every 30 s, but always before the idle limit ends a quiet connection.
  m->quic_.keep_alive = std::min<Duration>(std::chrono::seconds(30), m->quic_.idle_timeout / 2);

  auto prefixes = option.Prefixes();
  if (!prefixes) return prefixes.error();
  const size_t mtu = option.MTU == 0 ? kDefaultMtu : static_cast<size_t>(option.MTU);
  // Packets the stack sends go to the open tunnel's queue, or nowhere while none is open.
  auto stack = common::netstack::NewStack(*prefixes, mtu, [sh = m->shared_](std::span<const uint8_t> ip) {
    // The pointer is copied under the lock and used after it: the copy keeps the queue alive if a
    // teardown clears it meanwhile, and the lock is not held while sending.
    std::shared_ptr<PacketChannel> queue;
    {
      std::lock_guard lock(sh->mu);
      queue = sh->out;
    }
    if (!queue) return;
    const auto* p = reinterpret_cast<const std::byte*>(ip.data());
    // The bytes are copied because the queue keeps them after this call returns. A full or closed
    // queue makes try_send fail, and the packet is dropped.
    queue->try_send(boost::system::error_code{}, std::vector<std::byte>(p, p + ip.size()));
  });
  if (!stack) return Error::Wrap("create device", stack.error());
  m->stack_ = *stack;
  // Comes last because the resolver is given the adapter, which by then has its stack. Without the
  // option resolver_ is not set here.
  if (option.RemoteDnsResolve) {
    auto r = NewTunnelResolver(m, option.Dns, AnyIPv6(*prefixes));
    if (!r) return r.error();
    m->resolver_ = *r;
  }
  return m;
}

}  // namespace ferrox::adapter::outbound
