/*
 * Relays TCP streams and UDP associations over one shared QUIC connection, dialed on first need
 * and dialed again by the next caller once it has closed. GetConn hands the connection out and
 * starts the tasks that authenticate and receive; DialContext then opens a stream on it, and
 * ListenPacket registers an Assoc under a free id. Received packets go through Deliver and the
 * defragmenter into the Assoc's inbox, where AssocConn waits for them. mu_ guards conn_ and the
 * association map. Streams and associations share one open count, and after Close the connection
 * stays up until that count falls to zero.
 */
#include "transport/tuic/client.hpp"

#include <deque>

#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/early_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/fastrand.hpp"
#include "log/log.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::transport::tuic {

namespace net = common::net;
using net::ConnPtr;
using net::PacketConnPtr;

namespace {

// A closed stream or association still counts against max_open_streams for this long, and a closed
// client keeps its connection for as long after its last one.
constexpr auto kGiveBackDelay = std::chrono::seconds(5);
// Counted in reassembled packets per association, not in bytes.
constexpr size_t kInboxLimit = 512;
// The largest command a unidirectional stream may carry: a Packet of 65535 bytes and its head.
constexpr size_t kMaxUniStream = 65535 + 300;

// The error a client closes its connection with.
const Error& ErrClientClosed() {
  static const Error e = Error::Sentinel("tuic: client closed");
  return e;
}

// The source of a received packet as the engine sees it.
net::Addr SourceOf(const Address& a) {
  // An address that is neither an IP endpoint nor a named domain yields an empty Addr; the
  // packet's data is still delivered.
  if (auto u = a.UdpAddr()) return *u;
  // The first byte of a domain's addr is its length, as on the wire, and is skipped: 12 bytes here
  // give an 11-character name.
  if (a.type == kAddrDomain && !a.addr.empty()) {
    return net::Addr("udp", std::string(reinterpret_cast<const char*>(a.addr.data()) + 1, a.addr.size() - 1), a.port);
  }
  return net::Addr();
}

}  // namespace

// One association: the packets received for it, waiting for its reads.
struct Client::Assoc {
  explicit Assoc(const Executor& ex) : read_deadline(ex) {}
  // Its lock guards inbox and closed; ReleaseAll wakes the parked reads, which then look at the
  // state again.
  net::deadline::Waiters waiters;
  net::deadline::PipeDeadline read_deadline;
  std::deque<Packet> inbox;  // under waiters.Lock()
  bool closed = false;       // under waiters.Lock()
  DeFragger defrag;

  void Push(Packet p) {
    {
      std::lock_guard lock(waiters.Lock());
      if (closed || inbox.size() >= kInboxLimit) return;  // a slow reader loses packets, as UDP would
      inbox.push_back(std::move(p));
    }
    // Done after the lock is released, because a woken Pop takes that lock first.
    waiters.ReleaseAll();
  }
  // Drops the unread packets and makes waiting and later reads end with the closed error. Calling
  // it again does no harm, which matters as both the client and the AssocConn may do so.
  void Shut() {
    {
      std::lock_guard lock(waiters.Lock());
      closed = true;
      inbox.clear();
    }
    waiters.ReleaseAll();
  }
  // A queued packet wins over an expired deadline, so data that has already arrived is still
  // returned. The loop is needed because another reader may take the packet between the wake-up
  // and the lock.
  Task<Result<Packet>> Pop() {
    for (;;) {
      {
        std::lock_guard lock(waiters.Lock());
        if (!inbox.empty()) {
          Packet p = std::move(inbox.front());
          inbox.pop_front();
          co_return p;
        }
        if (closed) co_return Error::Closed();
        if (read_deadline.Expired()) co_return Error::Timeout();
      }
      // The condition repeats the checks above, so a packet, Shut or expiry that comes after the
      // lock is released is not missed.
      if (!co_await waiters.Park([this] { return !inbox.empty() || closed || read_deadline.Expired(); })) {
        co_return Error::Canceled();
      }
    }
  }
};

namespace {

// A stream that counts against its client until a while after it is closed.
class CountedStream final : public net::WrapperConn {
 public:
  CountedStream(ConnPtr inner, std::function<void()> give_back)
      : WrapperConn(std::move(inner), net::BufferOps::kForward), give_back_(std::move(give_back)) {}
  // A stream dropped without Close still gives its place back.
  ~CountedStream() override { Close(); }
  // Reading and writing it are the stream's own: a relay copies beneath it (into the stream's
  // send buffer).
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Error Close() override {
    Error e = inner_->Close();
    // Close may run several times, at least once more from the destructor; without the exchange
    // one TakeStream would be given back twice.
    if (!done_.exchange(true)) give_back_();
    return e;
  }

 private:
  std::function<void()> give_back_;
  std::atomic<bool> done_{false};
};

// The client's side of one association.
class AssocConn final : public net::PacketConn {
 public:
  AssocConn(std::shared_ptr<Client> client, std::shared_ptr<Client::Assoc> assoc, AssocWriter writer,
            std::function<void(const quic::ConnectionPtr&, const Error&)> defer, std::function<void()> on_close)
      : client_(std::move(client)),
        assoc_(std::move(assoc)),
        w_(std::move(writer)),
        defer_(std::move(defer)),
        on_close_(std::move(on_close)) {}
  ~AssocConn() override {
    if (!closed_.load(std::memory_order_acquire)) {
      // Nobody awaits the Dissociate any more: send it on the connection's own executor.
      Close();
    }
  }

  // Returns one packet per call. A packet larger than the buffer is cut and its rest lost: 1500
  // bytes read into 1000 give n = 1000.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto p = co_await assoc_->Pop();
    if (!p) co_return ReadFromResult{0, {}, p.error()};
    const size_t n = std::min(buf.size(), p->data.size());
    std::copy_n(p->data.begin(), n, buf.begin());
    co_return ReadFromResult{n, SourceOf(p->addr), {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
    Error e = co_await SendUdp(w_, data, to);
    // Called on success too, since Defer ignores an empty error. The send is reported as all or
    // nothing.
    defer_(w_.conn, e);
    co_return IoResult{e ? 0 : data.size(), e};
  }
  // The first call alone has an effect. Pending reads end at once, while the Dissociate goes out
  // in a task of its own because Close cannot wait for it.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    assoc_->Shut();
    std::vector<std::byte> bytes;
    AppendDissociate(bytes, w_.version, w_.assoc_id);
    auto conn = w_.conn;
    auto defer = defer_;
    // What the task needs is passed as parameters, which the coroutine keeps. Captures would die
    // with the temporary lambda, and this object may be gone before the task runs.
    common::runtime::Spawn(
        conn->GetExecutor(),
        [](quic::ConnectionPtr conn, std::vector<std::byte> bytes, auto defer) -> Task<void> {
          defer(conn, co_await SendOnUniStream(conn, bytes));
        }(conn, std::move(bytes), defer),
        "tuic dissociate");
    on_close_();
    return {};
  }
  net::Addr LocalAddr() const override { return w_.conn->LocalAddr(); }
  Error SetReadDeadline(Deadline d) override {
    assoc_->read_deadline.Set(d, assoc_->waiters, assoc_);
    return {};
  }
  // Accepted and ignored: writes have no deadline here.
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return w_.conn->GetExecutor(); }

 private:
  std::shared_ptr<Client> client_;  // kept alive while the association is used
  std::shared_ptr<Client::Assoc> assoc_;
  AssocWriter w_;
  std::function<void(const quic::ConnectionPtr&, const Error&)> defer_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Client::Client(Private, std::shared_ptr<const ClientOptions> options, bool udp, DialFunc dial)
    : options_(std::move(options)), udp_(udp), dial_(std::move(dial)) {}

// The client must be owned by a shared_ptr, since StartTasks, GiveBackLater and the dialing
// methods call shared_from_this.
std::shared_ptr<Client> Client::New(std::shared_ptr<const ClientOptions> options, bool udp, DialFunc dial) {
  auto c = std::make_shared<Client>(Private{}, std::move(options), udp, std::move(dial));
  log::Debugln("New TuicV{} Client at {}", c->options_->version, fmt::ptr(c.get()));
  return c;
}

// Open streams, associations and pending give-backs each hold the client, so this runs after the
// last of them is gone. Closing the connection ends the receiving tasks, which hold the client
// weakly.
Client::~Client() {
  log::Debugln("Close TuicV{} Client at {}", options_->version, fmt::ptr(this));
  quic::ConnectionPtr conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    for (auto& [id, a] : assocs_) a->Shut();
    assocs_.clear();
  }
  if (conn) conn->Close(kCodeClientClosed, ErrClientClosed().Message());
}

void Client::Close() {
  // Set before the count is read. With two streams open nothing is closed here; the give-back that
  // brings the count to zero sees the flag and closes the connection.
  closed_.store(true, std::memory_order_release);
  if (OpenStreams() == 0) ForceClose(nullptr, ErrClientClosed());
}

// A null `which` means the current connection. The map is emptied under mu_, but the connection is
// closed and the associations shut after it is released.
void Client::ForceClose(const quic::ConnectionPtr& which, const Error& err) {
  quic::ConnectionPtr conn;
  std::map<uint32_t, std::shared_ptr<Assoc>> assocs;
  {
    std::lock_guard lock(mu_);
    conn = which ? which : conn_;
    // When `which` is an older connection, the newer one in conn_ stays in use.
    if (conn && conn == conn_) conn_.reset();
    assocs.swap(assocs_);
  }
  if (conn) conn->Close(kCodeClientClosed, err ? err.Message() : "");
  for (auto& [id, a] : assocs) a->Shut();
}

void Client::Defer(const quic::ConnectionPtr& conn, const Error& err) {
  // An error on a connection that is still alive concerns one stream or packet and leaves the
  // other tunnels alone.
  if (err && conn && conn->Closed()) ForceClose(conn, err);
}

bool Client::TakeStream() {
  // The new count must stay below the limit: with max_open_streams at 10, the ninth call succeeds,
  // and the tenth gets 10 < 10, takes its increment back and fails.
  if (open_streams_.fetch_add(1, std::memory_order_acq_rel) + 1 < options_->max_open_streams) return true;
  open_streams_.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void Client::GiveBackLater() {
  common::runtime::Spawn(
      [](std::shared_ptr<Client> self) -> Task<void> {
        co_await GetClock().WaitUntil(GetClock().Monotonic() + kGiveBackDelay);
        // fetch_sub returns the old count, so the subtraction gives the new one: 1 becomes 0, and
        // a closed client then drops its connection.
        if (self->open_streams_.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0 &&
            self->closed_.load(std::memory_order_acquire)) {
          self->ForceClose(nullptr, ErrClientClosed());
        }
      }(shared_from_this()),
      "tuic stream give-back");
}

Task<Result<quic::ConnectionPtr>> Client::GetConn(context::ContextPtr ctx) {
  // Held across the dial, so callers arriving meanwhile wait and share the new connection instead
  // of dialing their own. mu_ is taken briefly and never across a co_await.
  auto guard = co_await conn_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  {
    std::lock_guard lock(mu_);
    if (conn_ && !conn_->Closed()) co_return conn_;
    conn_.reset();
  }
  auto d = co_await dial_(ctx);
  if (!d) co_return d.error();
  quic::ClientOptions qo = options_->quic;
  if (!options_->congestion_controller.empty()) {
    qo.sender = [name = options_->congestion_controller, cwnd = options_->cwnd](uint16_t size) {
      return quic::congestion::NewSender(name, cwnd, size);
    };
  }
  auto conn = co_await quic::Dial(d->pc, d->server, std::move(qo));
  if (!conn) {
    // After a failed QUIC dial the packet socket is still ours to close.
    d->pc->Close();
    co_return conn.error();
  }
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  open_streams_.store(0, std::memory_order_release);
  // Authentication is started, not awaited, so the caller's first command may be sent before it.
  StartTasks(*conn);
  co_return *conn;
}

void Client::Deliver(Packet p) {
  std::shared_ptr<Assoc> a;
  {
    std::lock_guard lock(mu_);
    auto it = assocs_.find(p.assoc_id);
    if (it == assocs_.end()) return;
    // The copy keeps the association alive if it is removed from the map once the lock is
    // released.
    a = it->second;
  }
  // Feed yields a packet once it is whole; until then the fragment stays in the defragmenter and
  // no reader is woken.
  if (auto whole = a->defrag.Feed(std::move(p))) a->Push(std::move(*whole));
}

void Client::StartTasks(const quic::ConnectionPtr& conn) {
  // Held weakly, so a task waiting for data does not keep an unused client alive; each locks it
  // just long enough to report or deliver.
  std::weak_ptr<Client> weak = shared_from_this();
  const auto options = options_;
  const Executor ex = conn->GetExecutor();
  common::runtime::Spawn(
      ex,
      [](std::weak_ptr<Client> weak, quic::ConnectionPtr conn, std::shared_ptr<const ClientOptions> o) -> Task<void> {
        std::vector<std::byte> bytes;
        if (o->version == kVersion4) {
          AppendAuthenticate(bytes, kVersion4, o->token);
        } else {
          // The token is keyed by the handshake, which an early connection may still be in.
          if (Error e = co_await conn->Handshake()) {
            if (auto self = weak.lock()) self->Defer(conn, e);
            co_return;
          }
          const auto& id = o->uuid.bytes;
          // The label is the raw UUID bytes and the context the password. The 32-byte result
          // follows the 16 UUID bytes in the secret, 48 bytes in all.
          auto token = conn->ExportKeyingMaterial(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()),
                                                  std::as_bytes(std::span(o->password)), 32);
          if (!token) {
            if (auto self = weak.lock()) self->Defer(conn, token.error());
            co_return;
          }
          std::vector<std::byte> secret(std::as_bytes(std::span(id)).begin(), std::as_bytes(std::span(id)).end());
          secret.insert(secret.end(), token->begin(), token->end());
          AppendAuthenticate(bytes, kVersion5, secret);
        }
        Error e = co_await SendOnUniStream(conn, bytes);
        if (auto self = weak.lock()) self->Defer(conn, e);
      }(weak, conn, options),
      "tuic authenticate");

  const bool native = options->relay_mode == RelayMode::kNative;
  // Version 5 runs this loop even when UDP is off or not native; `deliver` is then false and the
  // datagrams are taken and dropped.
  if (options->version == kVersion5 || (udp_ && native)) {
    common::runtime::Spawn(
        ex,
        [](std::weak_ptr<Client> weak, quic::ConnectionPtr conn, bool deliver) -> Task<void> {
          for (;;) {
            auto d = co_await conn->ReceiveDatagram();
            if (!d) {
              if (auto self = weak.lock()) self->Defer(conn, d.error());
              co_return;
            }
            SpanReader r(*d);
            auto h = ReadHead(r);
            // A malformed datagram or another command is skipped, so one bad datagram does not end
            // receiving.
            if (!h || h->type != kPacket || !deliver) continue;
            auto p = ReadPacketWithHead(*h, r);
            if (!p) continue;
            auto self = weak.lock();
            if (!self) co_return;
            self->Deliver(std::move(*p));
          }
        }(weak, conn, udp_ && native),
        "tuic datagrams");
  }
  if (udp_ && !native) {
    common::runtime::Spawn(
        ex,
        [](std::weak_ptr<Client> weak, quic::ConnectionPtr conn) -> Task<void> {
          for (;;) {
            auto s = co_await conn->AcceptStream();
            if (!s) {
              if (auto self = weak.lock()) self->Defer(conn, s.error());
              co_return;
            }
            // Each stream is read in its own task, so one that is slow to finish does not hold up
            // the next.
            common::runtime::Spawn(
                conn->GetExecutor(),
                [](std::weak_ptr<Client> weak, ConnPtr s) -> Task<void> {
                  auto bytes = co_await ReadWhole(*s, kMaxUniStream);
                  s->Close();
                  if (!bytes) co_return;
                  SpanReader r(*bytes);
                  auto h = ReadHead(r);
                  if (!h || h->type != kPacket) co_return;
                  auto p = ReadPacketWithHead(*h, r);
                  auto self = weak.lock();
                  if (p && self) self->Deliver(std::move(*p));
                }(weak, std::move(*s)),
                "tuic packet stream");
          }
        }(weak, conn),
        "tuic streams");
  }
}

Task<Result<ConnPtr>> Client::CheckResponse(ConnPtr stream) {
  const auto timeout = options_->request_timeout;
  // A timeout of zero sets no deadline, so the wait lasts until the stream answers or fails.
  if (timeout > Duration::zero()) stream->SetReadDeadline(Deadline::After(timeout));
  std::array<std::byte, 3> resp;
  // Reads exactly the head and the reply byte, leaving the relayed data that follows in the
  // stream.
  IoResult r = co_await net::ReadFull(*stream, resp);
  if (r.err) {
    stream->Close();
    co_return r.err;
  }
  SpanReader sr(resp);
  auto h = ReadHead(sr);
  auto reply = h ? ReadResponseWithHead(*h, sr) : Result<uint8_t>(h.error());
  if (!reply) {
    stream->Close();
    co_return reply.error();
  }
  if (*reply == 0xff) {
    stream->Close();
    co_return Error::New("connect failed");
  }
  // Without this the request timeout would also cut off later reads of the relayed data.
  stream->SetReadDeadline(Deadline());
  co_return stream;
}

Task<Result<ConnPtr>> Client::DialContext(context::ContextPtr ctx, const constant::Metadata& m) {
  auto conn = co_await GetConn(ctx);
  if (!conn) co_return conn.error();
  // Comes after GetConn because a new connection sets the count to zero.
  if (!TakeStream()) co_return ErrTooManyOpenStreams();
  auto target = NewAddress(m);
  if (!target) {
    open_streams_.fetch_sub(1, std::memory_order_acq_rel);
    co_return target.error();
  }
  auto s = co_await (*conn)->OpenStream(false);
  if (!s) {
    // Nothing was opened: the count goes back at once.
    open_streams_.fetch_sub(1, std::memory_order_acq_rel);
    Defer(*conn, s.error());
    co_return s.error();
  }
  auto self = shared_from_this();
  // From here closing the stream gives the place back, after the delay, so the error paths below
  // close it and leave the count alone.
  ConnPtr stream = std::make_shared<CountedStream>(std::move(*s), [self] { self->GiveBackLater(); });
  std::vector<std::byte> connect;
  AppendConnect(connect, options_->version, *target);
  IoResult w = co_await stream->Write(connect);
  Defer(*conn, w.err);
  if (w.err) {
    stream->Close();
    co_return w.err;
  }
  // Version 5 has no response to wait for; a refused target shows later, as the stream ending or
  // failing.
  if (options_->version == kVersion5) co_return stream;
  if (options_->fast_open) {
    // The caller gets the stream before the server has answered; a refusal surfaces through the
    // early connection when it runs this check.
    co_return ConnPtr(net::NewEarlyConn(stream, [self, stream]() -> Task<Error> {
      auto r = co_await self->CheckResponse(stream);
      co_return r ? Error{} : r.error();
    }));
  }
  co_return co_await CheckResponse(std::move(stream));
}

Task<Result<PacketConnPtr>> Client::ListenPacket(context::ContextPtr ctx) {
  auto conn = co_await GetConn(ctx);
  if (!conn) co_return conn.error();
  if (!TakeStream()) co_return ErrTooManyOpenStreams();
  auto assoc = std::make_shared<Assoc>((*conn)->GetExecutor());
  uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    do {
      // Version 4 ids use 32 bits, version 5 ids run from 0 to 65534. The search and the insert
      // share one lock, so two callers cannot pick the same id.
      id = options_->version == kVersion4 ? static_cast<uint32_t>(common::utils::FastRand64() >> 32)
                                          : static_cast<uint32_t>(common::utils::FastRand64() % 65535);
    } while (assocs_.contains(id));
    assocs_[id] = assoc;
  }
  auto self = shared_from_this();
  // The writer stays bound to this connection; after a reconnect the caller needs a new
  // association.
  AssocWriter w{*conn, options_->version, id, options_->relay_mode, options_->max_udp_relay_packet_size};
  auto defer = [weak = std::weak_ptr<Client>(self)](const quic::ConnectionPtr& c, const Error& e) {
    if (auto s = weak.lock()) s->Defer(c, e);
  };
  auto on_close = [weak = std::weak_ptr<Client>(self), id, assoc] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu_);
      // The id may have been reused: if ForceClose emptied the map and a new association drew the
      // same id, the pointers differ and the new entry stays.
      if (auto it = s->assocs_.find(id); it != s->assocs_.end() && it->second == assoc) s->assocs_.erase(it);
    }
    s->GiveBackLater();
  };
  co_return PacketConnPtr(std::make_shared<AssocConn>(self, assoc, std::move(w), std::move(defer), std::move(on_close)));
}

}  // namespace ferrox::transport::tuic
