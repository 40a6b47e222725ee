// The Mux.Cool session (sub-connections over one carrier), and its client and server ends; the
// frame codec is in muxcool.cpp.
#include "transport/mux/muxcool.hpp"

#include <cstring>
#include <deque>
#include <mutex>

#include "common/net/deadline/pipe.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace detail {

namespace {
// Bytes a sub-connection holds for its reader before the session stops reading the carrier.
constexpr size_t kSubBuffer = 512 * 1024;
// Data per frame sent; the largest the format carries would do, this keeps frames cheap to hold.
constexpr size_t kSendChunk = 16 * 1024;
// The carrier's read buffer, several frames long; with less room than kCarrierMinRead behind the
// buffered bytes, they move to the front before the next read.
constexpr size_t kCarrierBuffer = 128 * 1024;
constexpr size_t kCarrierMinRead = 32 * 1024;

const Error& ErrMuxCoolClosed() {
  static const Error e = Error::Sentinel("Mux.Cool session closed", ErrorKind::kClosed);
  return e;
}
}  // namespace

// One sub-connection. The session keeps its own pipe end (`inner`); the other end, bare or as
// datagrams, is the user's. Received data waits in `queue` until the feeding task hands it over.
struct Sub {
  uint16_t id = 0;
  bool udp = false;
  bool xudp = false;       // datagrams carry addresses
  bool announced = false;  // client: New sent
  net::Addr destination;
  std::optional<GlobalID> global_id;
  std::weak_ptr<net::Conn> user;
  std::shared_ptr<net::Conn> inner;
  // The user's request failed (its outbound could not be dialed): the End says so.
  std::atomic<bool> failed{false};

  struct Item {
    std::vector<std::byte> data;
    net::Addr addr;
  };
  net::deadline::Waiters w;  // guards the fields below
  std::deque<Item> queue;
  size_t queued = 0;
  bool ended = false;  // no more data will be queued; the feeder hands over what is left
  bool aborted = false;

  // Ends the sub-connection at once; its user's operations fail.
  void Abort() {
    {
      std::lock_guard lock(w.Lock());
      ended = aborted = true;
      queue.clear();
      queued = 0;
    }
    w.ReleaseAll();
    if (auto u = user.lock()) u->Close();
    inner->Close();
  }
  void End() {
    {
      std::lock_guard lock(w.Lock());
      ended = true;
    }
    w.ReleaseAll();
  }
};
using SubPtr = std::shared_ptr<Sub>;

// The server's end of a sub-connection, as the handler gets it: a failed request (the outbound
// could not be dialed) is reported to the client with the error bit on the End.
class MuxCoolServerEnd final : public net::WrapperConn {
 public:
  MuxCoolServerEnd(net::ConnPtr inner, SubPtr sub) : WrapperConn(std::move(inner)), sub_(std::move(sub)) {}
  std::optional<Error> HandshakeFailure(const Error&) override {
    sub_->failed.store(true, std::memory_order_release);
    return Error{};
  }

 private:
  const SubPtr sub_;
};

class MuxCoolSession : public std::enable_shared_from_this<MuxCoolSession> {
 public:
  MuxCoolSession(net::ConnPtr carrier, bool server, MuxCoolHandler handler)
      : carrier_(std::move(carrier)), server_(server), handler_(std::move(handler)) {}

  Task<Error> ReadLoop();
  void Fail(const Error& why);
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return dead_;
  }
  size_t NumSubs() const {
    std::lock_guard lock(mu_);
    return subs_.size();
  }

  // Client: a new sub-connection with a fresh id (or `fixed_id`), its tasks started; its user end.
  Result<std::pair<SubPtr, net::ConnPtr>> Open(SubPtr sub, bool fixed_id);
  const net::ConnPtr& Carrier() const { return carrier_; }
  Task<Error> WriteFrame(const MuxCoolFrame& f);

  static net::PacketConnPtr Datagrams(net::ConnPtr end) {
    return std::make_shared<uot::UotConn>(std::move(end), uot::Options{.version = 0});
  }

 private:
  // Registers `sub` and starts its tasks; its user end.
  net::ConnPtr Start(const SubPtr& sub);
  Task<Error> Dispatch(const MuxCoolFrame& f);
  Task<void> Push(SubPtr sub, std::span<const std::byte> data, net::Addr addr);
  static Task<void> Feed(std::shared_ptr<MuxCoolSession> self, SubPtr sub);
  static Task<void> Pump(std::shared_ptr<MuxCoolSession> self, SubPtr sub);
  // Runs the handler for one sub-connection. The handler's task refers to the handler object,
  // which lives in the session: `self` keeps the session until the task ends, since the handler
  // may run on after the carrier and every sub-connection are gone.
  static Task<void> Handle(std::shared_ptr<MuxCoolSession> self, MuxCoolTarget target, net::ConnPtr conn,
                           net::PacketConnPtr packets) {
    co_await self->handler_(std::move(target), std::move(conn), std::move(packets));
  }
  // Drops `sub` from the table; false when it was gone already.
  bool Remove(const SubPtr& sub);
  SubPtr Find(uint16_t id) const;

  const net::ConnPtr carrier_;
  const bool server_;
  const MuxCoolHandler handler_;

  mutable std::mutex mu_;
  std::map<uint16_t, SubPtr> subs_;
  uint16_t next_id_ = 1;
  bool dead_ = false;
  Error err_;

  common::runtime::AsyncMutex write_mu_;
  std::vector<std::byte> wbuf_;  // under write_mu_
};

void MuxCoolSession::Fail(const Error& why) {
  std::map<uint16_t, SubPtr> subs;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    err_ = why;
    subs.swap(subs_);
  }
  carrier_->Close();
  for (auto& [id, s] : subs) s->Abort();
}

SubPtr MuxCoolSession::Find(uint16_t id) const {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  return it == subs_.end() ? nullptr : it->second;
}

bool MuxCoolSession::Remove(const SubPtr& sub) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(sub->id);
  if (it == subs_.end() || it->second != sub) return false;
  subs_.erase(it);
  return true;
}

net::ConnPtr MuxCoolSession::Start(const SubPtr& sub) {
  auto [pipe, inner] = net::deadline::Pipe(carrier_->GetExecutor());
  net::ConnPtr user = pipe;
  if (server_) user = std::make_shared<MuxCoolServerEnd>(std::move(user), sub);
  sub->user = user;
  sub->inner = inner;
  auto self = shared_from_this();
  common::runtime::Spawn(carrier_->GetExecutor(), Feed(self, sub), "Mux.Cool feed");
  common::runtime::Spawn(carrier_->GetExecutor(), Pump(self, sub), "Mux.Cool pump");
  return user;
}

Result<std::pair<SubPtr, net::ConnPtr>> MuxCoolSession::Open(SubPtr sub, bool fixed_id) {
  {
    std::lock_guard lock(mu_);
    if (dead_) return err_;
    if (fixed_id) {
      if (subs_.contains(sub->id)) return Error::Format("Mux.Cool: sub-connection {} is in use", sub->id);
    } else {
      if (subs_.size() >= 65535) return Error::New("Mux.Cool: no free sub-connection id");
      while (next_id_ == 0 || subs_.contains(next_id_)) ++next_id_;
      sub->id = next_id_++;
    }
    subs_[sub->id] = sub;
  }
  net::ConnPtr user = Start(sub);
  return std::pair{sub, std::move(user)};
}

Task<Error> MuxCoolSession::WriteFrame(const MuxCoolFrame& f) {
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  wbuf_.clear();
  if (Error e = AppendMuxCoolFrame(f, wbuf_)) co_return e;
  auto r = co_await carrier_->Write(wbuf_);
  if (r.err) {
    Fail(r.err);
    co_return r.err;
  }
  co_return Error{};
}

Task<void> MuxCoolSession::Push(SubPtr sub, std::span<const std::byte> data, net::Addr addr) {
  // Copied before parking: `data` points into the read buffer.
  Sub::Item item{{data.begin(), data.end()}, std::move(addr)};
  // Without flow control on the wire, a reader that falls behind holds the carrier up, but only
  // once it has its buffer's worth waiting.
  co_await sub->w.Park([&] { return sub->queued < kSubBuffer || sub->ended; });
  {
    std::lock_guard lock(sub->w.Lock());
    if (sub->ended) co_return;
    sub->queued += item.data.size();
    sub->queue.push_back(std::move(item));
  }
  sub->w.ReleaseAll();
}

Task<void> MuxCoolSession::Feed(std::shared_ptr<MuxCoolSession> self, SubPtr sub) {
  net::PacketConnPtr datagrams = sub->udp ? Datagrams(sub->inner) : nullptr;
  for (;;) {
    co_await sub->w.Park([&] { return !sub->queue.empty() || sub->ended; });
    Sub::Item item;
    {
      std::lock_guard lock(sub->w.Lock());
      if (sub->queue.empty()) {
        if (sub->ended) break;
        continue;
      }
      item = std::move(sub->queue.front());
      sub->queue.pop_front();
      sub->queued -= item.data.size();
    }
    sub->w.ReleaseAll();
    IoResult r = datagrams ? co_await datagrams->WriteTo(item.data, item.addr) : co_await sub->inner->Write(item.data);
    if (r.err) {
      // The user's end is gone: what still arrives is dropped (its pump sends the End).
      std::lock_guard lock(sub->w.Lock());
      sub->ended = true;
      sub->queue.clear();
      sub->queued = 0;
      break;
    }
  }
  sub->w.ReleaseAll();
  // The peer ended the sub-connection and everything it sent was handed over.
  sub->inner->Close();
  (void)self;
}

Task<void> MuxCoolSession::Pump(std::shared_ptr<MuxCoolSession> self, SubPtr sub) {
  MuxCoolFrame f;
  f.id = sub->id;
  f.option = kMuxOptionData;
  if (!sub->udp) {
    std::vector<std::byte> buf(kSendChunk);
    f.status = kMuxKeep;
    for (;;) {
      auto r = co_await sub->inner->Read(buf);
      if (r.n > 0) {
        f.data = std::span<const std::byte>(buf.data(), r.n);
        if (co_await self->WriteFrame(f)) break;
      }
      if (r.err) break;
    }
  } else {
    auto datagrams = Datagrams(sub->inner);
    std::vector<std::byte> buf(uot::kMaxPayload);
    for (;;) {
      auto r = co_await datagrams->ReadFrom(buf);
      if (r.err) break;
      f.data = std::span<const std::byte>(buf.data(), r.n);
      f.network = 0;
      f.global_id.reset();
      if (!self->server_ && !sub->announced) {
        f.status = kMuxNew;
        f.network = kMuxUDP;
        f.target = sub->xudp ? r.from : sub->destination;
        f.global_id = sub->global_id;
        // A server that does not speak XUDP answers without addresses: such answers come from
        // the flow's first destination.
        if (sub->xudp) sub->destination = r.from;
        sub->announced = true;
      } else {
        f.status = kMuxKeep;
        if (sub->xudp) {
          f.network = kMuxUDP;
          f.target = r.from;
        }
      }
      if (co_await self->WriteFrame(f)) break;
    }
  }
  // This end is done with the sub-connection: the peer hears of it unless it ended it first.
  if (self->Remove(sub)) {
    sub->Abort();
    MuxCoolFrame end{.id = sub->id, .status = kMuxEnd};
    if (sub->failed.load(std::memory_order_acquire)) end.option = kMuxOptionError;
    co_await self->WriteFrame(end);
  }
}

Task<Error> MuxCoolSession::Dispatch(const MuxCoolFrame& f) {
  switch (f.status) {
    case kMuxKeepAlive:
      co_return Error{};
    case kMuxNew: {
      if (!server_) co_return Error::New("Mux.Cool: the server opened a sub-connection");
      if (SubPtr old = Find(f.id)) {
        Remove(old);
        old->Abort();
      }
      auto sub = std::make_shared<Sub>();
      sub->id = f.id;
      sub->udp = f.network == kMuxUDP;
      sub->xudp = sub->udp && f.global_id.has_value();
      sub->destination = f.target;
      sub->global_id = f.global_id;
      {
        std::lock_guard lock(mu_);
        if (dead_) co_return err_;
        subs_[sub->id] = sub;
      }
      net::ConnPtr user = Start(sub);
      MuxCoolTarget target{sub->udp, f.target, f.global_id};
      if (sub->udp) {
        // A flow has no first write to answer; closing its end sends the End, with the error bit.
        target.failed = [end = std::weak_ptr<net::Conn>(user)](const Error& err) {
          if (auto u = end.lock()) {
            u->HandshakeFailure(err);
            u->Close();
          }
        };
        common::runtime::Spawn(carrier_->GetExecutor(),
                               Handle(shared_from_this(), std::move(target), nullptr, Datagrams(std::move(user))),
                               "Mux.Cool sub-connection");
      } else {
        common::runtime::Spawn(carrier_->GetExecutor(),
                               Handle(shared_from_this(), std::move(target), std::move(user), nullptr),
                               "Mux.Cool sub-connection");
      }
      if (f.option & kMuxOptionData) co_await Push(sub, f.data, f.target);
      co_return Error{};
    }
    case kMuxKeep: {
      SubPtr sub = Find(f.id);
      if (!sub) {
        MuxCoolFrame end{.id = f.id, .status = kMuxEnd};
        co_return co_await WriteFrame(end);
      }
      if (!(f.option & kMuxOptionData)) co_return Error{};
      net::Addr addr = sub->destination;
      if (sub->udp && f.network != 0) {
        // A client that addresses its datagrams speaks XUDP: answers then name their sources.
        if (server_) sub->xudp = true;
        addr = f.target;
      }
      co_await Push(sub, f.data, std::move(addr));
      co_return Error{};
    }
    case kMuxEnd: {
      if (SubPtr sub = Find(f.id); sub && Remove(sub)) sub->End();
      co_return Error{};
    }
  }
  co_return Error{};
}

Task<Error> MuxCoolSession::ReadLoop() {
  std::vector<std::byte> buf(kCarrierBuffer);
  size_t start = 0, end = 0;
  Error why;
  for (;;) {
    MuxCoolDecoded d = DecodeMuxCool(std::span<const std::byte>(buf.data() + start, end - start));
    if (d.status == MuxCoolDecoded::kOk) {
      if (Error e = co_await Dispatch(d.frame)) {
        why = e;
        break;
      }
      start += d.consumed;
      continue;
    }
    if (d.status == MuxCoolDecoded::kError) {
      why = d.err;
      break;
    }
    // The frame cut by the last read moves to the front only when it would not fit where it is,
    // or little room is left for the next read.
    if (start == end) {
      start = end = 0;
    } else if (start > 0 && (start + d.need > buf.size() || buf.size() - end < kCarrierMinRead)) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (buf.size() < start + d.need) buf.resize(start + d.need);  // bounded: at most a whole frame's size
    auto r = co_await carrier_->Read(std::span<std::byte>(buf.data() + end, buf.size() - end));
    end += r.n;
    if (r.err && r.n == 0) {
      why = r.err;
      break;
    }
  }
  Fail(why);
  std::lock_guard lock(mu_);
  co_return err_;
}

}  // namespace detail

// ---- client ----

MuxCoolClient::MuxCoolClient(net::ConnPtr carrier)
    : s_(std::make_shared<detail::MuxCoolSession>(std::move(carrier), false, nullptr)) {
  common::runtime::Spawn(
      s_->Carrier()->GetExecutor(),
      [](std::shared_ptr<detail::MuxCoolSession> s) -> Task<void> { co_await s->ReadLoop(); }(s_), "Mux.Cool read");
}

MuxCoolClient::~MuxCoolClient() { Close(); }

void MuxCoolClient::Close() { s_->Fail(detail::ErrMuxCoolClosed()); }
bool MuxCoolClient::IsClosed() const { return s_->IsClosed(); }
size_t MuxCoolClient::NumSubConnections() const { return s_->NumSubs(); }

Task<Result<net::ConnPtr>> MuxCoolClient::DialTCP(const net::Addr& destination) {
  auto sub = std::make_shared<detail::Sub>();
  sub->destination = destination;
  sub->announced = true;
  auto opened = s_->Open(sub, false);
  if (!opened) co_return opened.error();
  net::ConnPtr user = opened->second;
  MuxCoolFrame f{.id = sub->id, .status = kMuxNew, .network = kMuxTCP, .target = destination};
  if (Error e = co_await s_->WriteFrame(f)) {
    user->Close();
    co_return e;
  }
  co_return user;
}

Result<net::PacketConnPtr> MuxCoolClient::ListenUDP(const net::Addr& destination) {
  auto sub = std::make_shared<detail::Sub>();
  sub->udp = true;
  sub->destination = destination;
  auto opened = s_->Open(std::move(sub), false);
  if (!opened) return opened.error();
  return detail::MuxCoolSession::Datagrams(opened->second);
}

Result<net::PacketConnPtr> MuxCoolClient::ListenXUDP(GlobalID global_id) {
  auto sub = std::make_shared<detail::Sub>();
  sub->udp = sub->xudp = true;
  sub->global_id = global_id;
  auto opened = s_->Open(std::move(sub), true);  // XUDP always uses id 0
  if (!opened) return opened.error();
  return detail::MuxCoolSession::Datagrams(opened->second);
}

// ---- server ----

Task<Error> ServeMuxCool(net::ConnPtr carrier, MuxCoolHandler handler) {
  auto s = std::make_shared<detail::MuxCoolSession>(std::move(carrier), true, std::move(handler));
  co_return co_await s->ReadLoop();
}

}  // namespace ferrox::transport::mux
