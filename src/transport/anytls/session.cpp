/*
 * Carries many streams over one connection as frames with a command, a stream id and a length.
 * Outgoing frames go through WriteConn, which holds conn_mu_, joins what was buffered and shapes
 * the first writes by the padding scheme; incoming ones are read by RecvLoop and handled one at a
 * time in Receive. streams_ holds streams weakly under streams_mu_, and the SYN watchdog has its
 * own mutex. Close can be called from any of these paths and tears the session down once.
 */
#include "transport/anytls/session.hpp"

#include <charconv>
#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/hash.hpp"
#include "constant/version.hpp"
#include "log/log.hpp"

namespace ferrox::transport::anytls {

using common::net::ErrClosedPipe;

namespace {

constexpr std::string_view kErrNoSettings = "client did not send its settings";
constexpr Duration kControlWriteTimeout = std::chrono::seconds(5);
constexpr Duration kSynAckTimeout = std::chrono::seconds(3);

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}
std::string_view AsText(std::span<const std::byte> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// "v" as a decimal integer, or nullopt.
std::optional<int64_t> VersionOf(const StringMap& m) {
  const std::string_view v = Lookup(m, "v");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be a number: an empty one or "2x" counts as no version.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Writes each piece in one write; a control frame must not hang on a peer that stopped reading.
// `writes` stays put until the returned task ends.
Task<IoResult> WriteAll(common::net::ConnPtr conn, std::span<const std::span<const std::byte>> writes, bool control) {
  // One deadline covers the pieces together, not each piece anew.
  if (control) conn->SetWriteDeadline(common::net::DeadlineAfter(kControlWriteTimeout));
  for (const auto& w : writes) {
    IoResult r = co_await conn->Write(w);
    if (r.err) co_return r;
  }
  // The deadline stays on the connection until cleared and would otherwise cut off later data
  // writes.
  if (control) conn->SetWriteDeadline(common::net::kNoDeadline);
  co_return IoResult{};
}

// Whether the calling thread runs `ex`'s io_context (then it is the only one that touches it).
bool OnThreadOf(const Executor& ex) {
  // An executor of another type gives null and so false, and WriteConn then spawns the write on
  // the executor instead.
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

}  // namespace

// Byte 0 is the command, bytes 1 to 4 the id and bytes 5 and 6 the length, both big-endian: 02 00
// 00 00 01 01 00 is command 2, id 1, length 256.
FrameHeader DecodeHeader(std::span<const std::byte, kHeaderSize> in) {
  auto u = [&](size_t i) { return std::to_integer<uint32_t>(in[i]); };
  return FrameHeader{static_cast<uint8_t>(u(0)), (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4),
                     static_cast<uint16_t>((u(5) << 8) | u(6))};
}

// Receive reads a payload only for the commands listed here. For any other the length is ignored
// and the following bytes are taken as the next header, so a new command with a payload has to be
// added.
bool CarriesData(uint8_t cmd) {
  switch (cmd) {
    case kCmdWaste:
    case kCmdPsh:
    case kCmdSettings:
    case kCmdAlert:
    case kCmdUpdatePaddingScheme:
    case kCmdSynAck:
    case kCmdServerSettings:
      return true;
    default:
      return false;
  }
}

void PutHeader(std::span<std::byte, kHeaderSize> out, uint8_t cmd, uint32_t id, size_t len) {
  out[0] = std::byte{cmd};
  out[1] = std::byte(id >> 24);
  out[2] = std::byte(id >> 16);
  out[3] = std::byte(id >> 8);
  out[4] = std::byte(id);
  // Only the low 16 bits are written, so `len` must not exceed 65535.
  out[5] = std::byte(len >> 8);
  out[6] = std::byte(len);
}

void AppendFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t id, std::span<const std::byte> data) {
  std::byte header[kHeaderSize];
  PutHeader(header, cmd, id, data.size());
  out.insert(out.end(), std::begin(header), std::end(header));
  out.insert(out.end(), data.begin(), data.end());
}

// Cuts `data` into writes of the listed sizes and fills the last one up with a waste frame. With
// 600 bytes and sizes 450, check, 700, check, 500, the first write has 450 bytes; the second has
// the other 150, a 7-byte header and 543 zeros, 700 in all; the second check finds nothing left
// and ends the list.
std::vector<std::vector<std::byte>> ShapeWrites(std::span<const std::byte> data, const std::vector<int64_t>& sizes) {
  std::vector<std::vector<std::byte>> writes;
  std::span<const std::byte> rest = data;
  for (const int64_t l : sizes) {
    if (l == kCheckMark) {
      if (rest.empty()) break;
      continue;
    }
    const auto size = static_cast<size_t>(l);
    if (rest.size() > size) {
      writes.emplace_back(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(size));
      rest = rest.subspan(size);
    } else if (!rest.empty()) {
      std::vector<std::byte> w(rest.begin(), rest.end());
      // The waste header counts towards the size. If the gap is no larger than the header, the
      // data goes out short: 150 bytes for a size of 155 stay 150.
      const int64_t pad = l - static_cast<int64_t>(rest.size()) - static_cast<int64_t>(kHeaderSize);
      if (pad > 0) {
        const std::vector<std::byte> zeros(static_cast<size_t>(pad));
        AppendFrame(w, kCmdWaste, 0, zeros);
      }
      writes.push_back(std::move(w));
      rest = {};
    } else {
      // With no data left the size means the waste payload alone, so an entry of 9 puts 16 bytes
      // on the wire.
      std::vector<std::byte> w;
      const std::vector<std::byte> zeros(size);
      AppendFrame(w, kCmdWaste, 0, zeros);
      writes.push_back(std::move(w));
    }
  }
  // Data beyond the list goes out as one last write; with an empty list that is the whole of it.
  if (!rest.empty()) writes.emplace_back(rest.begin(), rest.end());
  return writes;
}

// ---- Session ----

Session::Session(Private, common::net::ConnPtr conn, bool client, PaddingHolderPtr padding, OnNewStream on_new)
    : conn_(std::move(conn)),
      client_(client),
      padding_(std::move(padding)),
      on_new_(std::move(on_new)),
      syn_timer_(conn_->GetExecutor()),
      send_padding_(client),
      rbuf_(kHeaderSize + kMaxFrameData + 16384) {}

Session::~Session() {
  std::lock_guard lock(syn_mu_);
  syn_timer_.Cancel();
}

SessionPtr Session::StartClient(common::net::ConnPtr conn, PaddingHolderPtr padding) {
  auto s = std::make_shared<Session>(Private{}, std::move(conn), true, std::move(padding), nullptr);
  StringMap settings{{"v", std::to_string(kProtocolVersion)},
                     {"client", "ferrox/" + std::string(constant::kVersion)},
                     {"padding-md5", s->padding_->Load()->Md5()}};
  std::vector<std::byte> frame;
  AppendFrame(frame, kCmdSettings, 0, AsBytes(StringMapToBytes(settings)));
  // Nothing else runs on the session yet: the settings wait for the first stream's SYN.
  s->buffering_ = true;
  s->buffer_ = std::move(frame);
  // The loop is handed a shared pointer to its own session, which therefore lives until the loop
  // ends even if nobody else holds it.
  common::runtime::Spawn(s->conn_->GetExecutor(), s->RecvLoop(s), "anytls session");
  return s;
}

Task<void> Session::Serve(common::net::ConnPtr conn, PaddingHolderPtr padding, OnNewStream on_new) {
  auto s = std::make_shared<Session>(Private{}, std::move(conn), false, std::move(padding), std::move(on_new));
  // Returns when the session has ended; until then this frame keeps it alive.
  co_await s->RecvLoop(s);
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(streams_mu_);
  die_hook_ = std::move(hook);
}

size_t Session::NumStreams() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

Error Session::Close() {
  // The exchange lets exactly one caller do the teardown; later ones get the closed-pipe error.
  if (dead_.exchange(true, std::memory_order_acq_rel)) return ErrClosedPipe();
  std::function<void()> hook;
  {
    std::lock_guard lock(streams_mu_);
    // The hook is moved out and called without the lock, because it runs foreign code that takes
    // locks of its own. It also runs before the streams are closed, so a pool has dropped the
    // session by then.
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  if (hook) hook();
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    // Emptying the map under the lock leaves streams_mu_ free while the streams are closed.
    streams.swap(streams_);
  }
  for (auto& [id, weak] : streams) {
    if (auto s = weak.lock()) s->CloseLocally();
  }
  StopSynWatchdog();
  return conn_->Close();
}

void Session::StopSynWatchdog() {
  std::lock_guard lock(syn_mu_);
  // Cancelling may come too late for a callback that has already started and waits for syn_mu_;
  // the cleared flag and the new generation make that one return without closing the session.
  syn_armed_ = false;
  ++syn_generation_;
  syn_timer_.Cancel();
}

// Null for an unknown id and also for a stream that its users have released, since the map does
// not keep streams alive.
StreamPtr Session::Find(uint32_t id) const {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

void Session::Forget(uint32_t id) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(id);
}

// Announces a new stream and registers it. On a fresh client session the SYN only joins the
// settings in buffer_; buffering then ends, and the next write sends settings, SYN and its own
// bytes together.
Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return ErrClosedPipe();
  const uint32_t id = stream_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  // The first stream is never watched. Later ones are if the peer announced version 2 or higher:
  // no SYNACK within 3 s closes the whole session. There is one timer, so a newer stream takes the
  // watch over and the older generation's callback does nothing.
  if (id >= 2 && PeerVersion() >= 2) {
    std::lock_guard lock(syn_mu_);
    const uint64_t generation = ++syn_generation_;
    syn_armed_ = true;
    std::weak_ptr<Session> weak = weak_from_this();
    syn_timer_.Arm(GetClock().Monotonic() + kSynAckTimeout, [weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->syn_mu_);
        if (!self->syn_armed_ || self->syn_generation_ != generation) return;
        self->syn_armed_ = false;
      }
      // Called after syn_mu_ is released, because Close goes through StopSynWatchdog, which locks
      // it again.
      self->Close();
    });
  }
  if (IoResult r = co_await WriteControlFrame(kCmdSyn, id); r.err) {
    stream->CloseLocally();
    co_return r.err;
  }
  {
    // buffering_ is read by WriteConn under conn_mu_, so it is changed under the same lock.
    auto guard = co_await conn_mu_.ScopedLock();
    buffering_ = false;
  }
  {
    std::lock_guard lock(streams_mu_);
    // Checked under streams_mu_ because Close marks the session dead before it empties the map
    // under that lock. A stream added after that would never be closed.
    if (IsClosed()) {
      stream->CloseLocally();
      co_return ErrClosedPipe();
    }
    streams_[id] = stream;
  }
  co_return stream;
}

Task<IoResult> Session::WriteControlFrame(uint8_t cmd, uint32_t id, std::span<const std::byte> data) {
  std::vector<std::byte> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendFrame(frame, cmd, id, data);
  IoResult r = co_await WriteConn(frame, true);
  // A lost control frame would leave the two sides disagreeing about streams, so its failure ends
  // the session; a failed data frame is only reported to its writer.
  if (r.err) {
    Close();
    co_return IoResult{0, r.err};
  }
  co_return IoResult{data.size(), {}};
}

Task<IoResult> Session::WriteDataFrame(uint32_t id, std::span<std::byte> frame) {
  // The caller leaves room for the header at the front, so `frame` must hold at least kHeaderSize
  // bytes; the count returned leaves the header out.
  const size_t n = frame.size() - kHeaderSize;
  PutHeader(frame.first<kHeaderSize>(), kCmdPsh, id, n);
  IoResult r = co_await WriteConn(frame, false);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{n, {}};
}

Task<IoResult> Session::WriteConn(std::span<const std::byte> bytes, bool control) {
  // Held until the last piece is written, so frames of different streams cannot mix and packet
  // numbers follow the order on the wire.
  auto guard = co_await conn_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  // Buffered bytes are reported as written; an error in sending them reaches whoever makes the
  // write that flushes them.
  if (buffering_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    co_return IoResult{bytes.size(), {}};
  }
  std::vector<std::byte> joined;  // what waited in the buffer, then `bytes`
  if (!buffer_.empty()) {
    joined = std::exchange(buffer_, {});
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    bytes = joined;
  }
  const size_t total = bytes.size();
  std::vector<std::vector<std::byte>> shaped;
  if (send_padding_) {
    // Counting starts at 1, as number 0 belongs to the authentication packet. With stop=8, writes
    // 1 to 7 are shaped and the eighth turns padding off for the rest of the session.
    const uint32_t pkt = ++pkt_counter_;
    auto factory = padding_->Load();
    if (pkt < factory->Stop()) {
      shaped = ShapeWrites(bytes, factory->GenerateRecordPayloadSizes(pkt));
    } else {
      send_padding_ = false;
    }
  }
  // These spans point into `shaped`, which has to stay unchanged until the write has ended. No
  // pieces means the bytes go out in one write.
  const std::vector<std::span<const std::byte>> pieces(shaped.begin(), shaped.end());
  const std::span<const std::byte> whole[] = {bytes};
  const std::span<const std::span<const std::byte>> writes = pieces.empty() ? std::span(whole) : std::span(pieces);
  // Streams write from any thread: the connection is written on its own executor's thread, where
  // the receive loop reads it; a writer already there writes at once.
  IoResult r;
  if (OnThreadOf(conn_->GetExecutor())) {
    r = co_await WriteAll(conn_, writes, control);
  } else {
    r = co_await asio::co_spawn(conn_->GetExecutor(), WriteAll(conn_, writes, control),
                                asio::use_awaitable);
  }
  if (r.err) co_return IoResult{0, r.err};
  // The total includes bytes that had waited in the buffer, but no padding.
  co_return IoResult{total, {}};
}

// Returns once at least `n` unread bytes are in rbuf_; `n` must not exceed the buffer's size. It
// may move or overwrite the buffer, so views from an earlier Take must be finished with before it
// is called.
Task<Error> Session::Need(size_t n) {
  while (rend_ - rstart_ < n) {
    if (rstart_ + n > rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    IoResult r = co_await conn_->Read(std::span(rbuf_).subspan(rend_));
    rend_ += r.n;
    // An error that comes along with enough bytes is passed over, so that data received before the
    // end is still handled.
    if (r.err && rend_ - rstart_ < n) co_return r.err;
  }
  co_return Error{};
}

std::span<const std::byte> Session::Take(size_t n) {
  auto out = std::span<const std::byte>(rbuf_).subspan(rstart_, n);
  rstart_ += n;
  // An empty buffer starts again at the front without moving anything, so the view just returned
  // stays intact until the next read.
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  return out;
}

// The unnamed argument sits in the coroutine's frame and keeps the session alive while the loop
// runs. Whether Receive returns or throws a standard exception, Close follows.
Task<void> Session::RecvLoop(std::shared_ptr<Session> /*self*/) {
  Error err;
  try {
    err = co_await Receive();
  } catch (const std::exception& e) {
    log::Errorln("[BUG] {} {}", e.what(), "(no stack)");
  }
  if (err) log::Debugln("[AnyTLS] session ended: {}", err);
  Close();
}

Task<Error> Session::Receive() {
  for (;;) {
    if (IsClosed()) co_return ErrClosedPipe();
    if (Error e = co_await Need(kHeaderSize)) co_return e;
    const FrameHeader h = DecodeHeader(Take(kHeaderSize).first<kHeaderSize>());
    std::span<const std::byte> data;
    if (CarriesData(h.cmd) && h.length > 0) {
      if (Error e = co_await Need(h.length)) co_return e;
      data = Take(h.length);
    }
    switch (h.cmd) {
      case kCmdWaste:
        break;
      case kCmdSyn: {
        if (!client_ && !settings_received_) {
          // A client must send its settings before its first SYN. The alert tells it why, and
          // returning then ends the session even if the alert was sent without error.
          IoResult r = co_await WriteControlFrame(kCmdAlert, 0, AsBytes(kErrNoSettings));
          co_return r.err;
        }
        StreamPtr stream;
        {
          std::lock_guard lock(streams_mu_);
          auto it = streams_.find(h.id);
          // A SYN for an id whose stream is still alive is ignored; an entry whose stream is gone
          // is replaced.
          if (it == streams_.end() || it->second.expired()) {
            stream = std::make_shared<Stream>(shared_from_this(), h.id);
            streams_[h.id] = stream;
          }
        }
        if (!stream) break;
        if (on_new_) {
          // The handler gets a task of its own: awaited here, it would wait for data that this
          // loop could no longer read.
          common::runtime::Spawn(conn_->GetExecutor(), on_new_(std::move(stream)), "anytls stream");
        } else {
          stream->CloseWithError(ErrClosedPipe());
        }
        break;
      }
      case kCmdPsh:
        if (data.empty()) break;
        // Data for an unknown or released stream is dropped. A stream slow to take its bytes holds
        // up the whole session, as the loop waits for it.
        if (auto stream = Find(h.id)) {
          // The bytes are lent from the read buffer: nothing is read until the stream took them.
          co_await stream->rx_->Write(data);
        }
        break;
      case kCmdFin: {
        // Looked up before Forget, which removes the entry.
        StreamPtr stream = Find(h.id);
        Forget(h.id);
        if (stream) stream->CloseLocally();
        break;
      }
      case kCmdSettings: {
        if (data.empty() || client_) break;
        const StringMap m = StringMapFromBytes(AsText(data));
        auto factory = padding_->Load();
        // A client whose scheme has another digest, or that names none, is sent the full text to
        // adopt.
        if (Lookup(m, "padding-md5") != factory->Md5()) {
          IoResult r = co_await WriteControlFrame(kCmdUpdatePaddingScheme, 0, AsBytes(factory->RawScheme()));
          if (r.err) co_return r.err;
        }
        // Lower or unreadable versions get no reply and leave peer_version_ unchanged.
        if (auto v = VersionOf(m); v && *v >= 2) {
          peer_version_.store(static_cast<uint8_t>(*v), std::memory_order_release);
          const std::string reply = StringMapToBytes({{"v", std::to_string(kProtocolVersion)}});
          IoResult r = co_await WriteControlFrame(kCmdServerSettings, 0, AsBytes(reply));
          if (r.err) co_return r.err;
        }
        settings_received_ = true;
        break;
      }
      case kCmdAlert:
        if (data.empty()) break;
        if (client_) log::Errorln("[Alert from server] {}", AsText(data));
        // Ends the session with no error to log; RecvLoop closes it.
        co_return Error{};
      case kCmdUpdatePaddingScheme:
        if (data.empty() || !client_) break;
        // WriteConn loads the scheme at each padded write, so the new one applies to this
        // session's next such write and to others sharing the holder. On failure the old one
        // stays.
        if (padding_->Update(AsText(data))) {
          log::Debugln("[Update padding succeed] {}", common::utils::MakeHash(AsText(data)).String());
        } else {
          log::Warnln("[Update padding failed] {}", common::utils::MakeHash(AsText(data)).String());
        }
        break;
      case kCmdSynAck:
        // Any SYNACK stops the watch, whatever its id, since it shows that the server still
        // answers. A payload is an error text and closes just the stream it names.
        StopSynWatchdog();
        if (data.empty()) break;
        if (auto stream = Find(h.id)) stream->CloseWithError(Error::Format("remote: {}", AsText(data)));
        break;
      case kCmdHeartRequest:
        if (IoResult r = co_await WriteControlFrame(kCmdHeartResponse, h.id); r.err) co_return r.err;
        break;
      case kCmdServerSettings:
        if (data.empty() || !client_) break;
        if (auto v = VersionOf(StringMapFromBytes(AsText(data)))) {
          // From here on OpenStream can decide to watch for SYNACKs.
          peer_version_.store(static_cast<uint8_t>(*v), std::memory_order_release);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace ferrox::transport::anytls
