/*
 * Turns the multiplexer core's opens, data and closes into sealed segments on one stream, and
 * received segments back into frames. A Shaping flattens the optional traffic pattern into plain
 * values, which set the nonce, the padding and the form of the data. The encoders all end in
 * Append, which stamps, pads and seals a segment and keeps the running stream offset. When session
 * segments are to be cut up, Append also queues their offsets, and FragmentingConn reads that
 * queue as it writes; this holds only while the connection is given the codec's bytes, in order,
 * from the first one. Decode leaves notes about peers for the encoders in two sets under one
 * mutex.
 */
#include "transport/mieru/codec.hpp"

#include <sodium.h>

#include <array>
#include <cmath>
#include <cstring>

#include "base/clock.hpp"
#include "common/net/wrapper_conn.hpp"

namespace ferrox::transport::mieru {

namespace {

constexpr int kDefaultMaxSuffix = 255;
constexpr uint16_t kFullWindow = 4096;
constexpr std::string_view kSubsetTable = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// Random bytes from a pool each thread fills from the system's generator a page at a time: every
// segment takes a nonce and padding in several small draws, and a system call for each cost more
// than sealing the segment.
void RandomFill(std::span<std::byte> out) {
  thread_local std::array<std::byte, 4096> pool;
  // Starts at the full size, so a thread's first draw refills the pool before anything is copied
  // out of it.
  thread_local size_t used = pool.size();
  size_t done = 0;
  while (done < out.size()) {
    if (used == pool.size()) {
      randombytes_buf(pool.data(), pool.size());
      used = 0;
    }
    // A draw may straddle a refill: with 4090 bytes used, a 24-byte nonce takes the last 6, then
    // 18 from the new page.
    const size_t n = std::min(out.size() - done, pool.size() - used);
    std::memcpy(out.data() + done, pool.data() + used, n);
    used += n;
    done += n;
  }
}

// Uniform in 0..max, without the bias a plain remainder has.
int RandomUpTo(int max) {
  if (max <= 0) return 0;
  const uint32_t bound = static_cast<uint32_t>(max) + 1;
  // This is 2^32 mod bound. Redrawing values below it leaves a count of accepted values that bound
  // divides evenly. For a max of 254, bound is 255 and least is 1, so just r = 0 is redrawn; for
  // 255 it is 0 and nothing is.
  const uint32_t least = (0u - bound) % bound;
  for (;;) {
    uint32_t r = 0;
    RandomFill(std::as_writable_bytes(std::span(&r, 1)));
    if (r >= least) return static_cast<int>(r % bound);
  }
}

std::vector<std::byte> RandomBytes(size_t n) {
  std::vector<std::byte> out(n);
  RandomFill(out);
  return out;
}

// Expects an even number of hex digits, which the pattern's Check has enforced, and validates
// nothing itself. Setting bit 0x20 folds upper case into lower, so "3F" and "3f" both give 3 << 4
// | 15 = 63.
std::vector<std::byte> FromHex(std::string_view hex) {
  std::vector<std::byte> out(hex.size() / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::byte((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return out;
}

}  // namespace

uint32_t CurrentMinute() { return static_cast<uint32_t>(GetClock().Now().Unix() / 60); }

Shaping Shaping::From(const std::optional<TrafficPattern>& pattern) {
  Shaping s;
  s.max_suffix = kDefaultMaxSuffix;
  if (!pattern) return s;
  if (const auto& p = pattern->padding) {
    s.max_prefix = p->max_middle.value_or(0);
    s.max_suffix = p->max_end.value_or(kDefaultMaxSuffix);
  }
  if (const auto& f = pattern->tcp_fragment; f && f->enable.value_or(false)) {
    // A missing sleep becomes 0, not nullopt: having a value at all is what turns the cutting on,
    // so 0 means pieces with no pause between them.
    s.tcp_fragment_sleep_ms = f->max_sleep_ms.value_or(0);
  }
  if (const auto& le = pattern->low_entropy) {
    s.low_entropy_mode = static_cast<uint8_t>(le->mode.value_or(0));
    s.low_entropy_rotation = static_cast<uint8_t>(le->rotation.value_or(0));
  }
  if (const auto& n = pattern->nonce) {
    s.nonce_type = static_cast<NonceType>(n->type.value_or(kNonceRandom));
    s.nonce_min = n->min_len.value_or(0);
    // Keeps the range from turning negative. A pattern with a minimum of 5 and no maximum gives
    // 5..12.
    s.nonce_max = std::max(s.nonce_min, n->max_len.value_or(12));
    for (const auto& h : n->custom_hex) s.fixed_nonces.push_back(FromHex(h));
    s.shape_every_datagram = n->apply_to_all_udp.value_or(false);
  }
  return s;
}

Nonce Shaping::NewNonce(std::string_view username, bool shaped) const {
  Nonce n;
  RandomFill(n);
  // Counts the leading bytes to be shaped, both ends of the range included. Bytes from len onwards
  // keep their random values.
  const size_t len = static_cast<size_t>(nonce_min + RandomUpTo(nonce_max - nonce_min));
  switch (shaped ? nonce_type : kNonceRandom) {
    case kNoncePrintable:
      // The remainder is 0..94, so the result lies in 0x20..0x7e: a random byte of 200 leaves 10
      // and becomes 0x2a, an asterisk.
      for (size_t i = 0; i < len; ++i) n[i] = std::byte(0x20 + std::to_integer<uint8_t>(n[i]) % 0x5f);
      break;
    case kNoncePrintableSubset:
      // The mask gives an index of 0..63, which matches the table's 64 characters: a byte of 200
      // picks index 8.
      for (size_t i = 0; i < len; ++i) n[i] = std::byte(kSubsetTable[std::to_integer<uint8_t>(n[i]) & 0x3f]);
      break;
    case kNonceFixed:
      // With no custom nonces the random bytes stand. A custom one overwrites the front of the
      // nonce by its own length, whatever len is, and the rest stays random.
      if (!fixed_nonces.empty()) {
        const auto& f = fixed_nonces[randombytes_uniform(static_cast<uint32_t>(fixed_nonces.size()))];
        std::copy(f.begin(), f.end(), n.begin());
      }
      break;
    case kNonceRandom:
      break;
  }
  // Must come last: the hint is a hash over the nonce's first 16 bytes, so shaping them afterwards
  // would make it fail to match.
  ApplyUserHint(username, n);
  return n;
}

namespace {

// Finds session segments by position, not by content. written_ counts the bytes the inner
// connection took, on the same scale as the queued offsets, so any bytes the codec did not count
// would shift every later match.
class FragmentingConn final : public common::net::WrapperConn {
 public:
  FragmentingConn(common::net::ConnPtr inner, std::shared_ptr<SessionSegmentPlaces> places, int max_sleep_ms)
      : WrapperConn(std::move(inner)), places_(std::move(places)), max_sleep_ms_(max_sleep_ms) {}

  // Each pass writes one run: plain bytes up to the next session segment, one piece of such a
  // segment, or all the rest when no segment starts within it. written_ keeps its value from the
  // start of the call until an exit adds the bytes done, which is why the position is written_ +
  // done meanwhile.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const uint64_t at = written_ + done;
      std::optional<std::pair<uint64_t, size_t>> place;
      {
        // The encoders append to this queue under the same mutex. The front is copied out so that
        // the lock is gone before the coroutine suspends in a write.
        std::lock_guard lock(places_->mu);
        // Drops segments already written in full: one at offset 0 of length 100 goes once the
        // position reaches 100, but is still current at 99.
        while (!places_->places.empty() && places_->places.front().first + places_->places.front().second <= at) {
          places_->places.pop_front();
        }
        if (!places_->places.empty()) place = places_->places.front();
      }
      const size_t rest = data.size() - done;
      if (!place || place->first >= at + rest) {
        IoResult r = co_await Inner()->Write(data.subspan(done));
        written_ += done + r.n;
        co_return IoResult{done + r.n, r.err};
      }
      if (place->first > at) {
        // Up to the segment, whole.
        const size_t n = static_cast<size_t>(place->first - at);
        IoResult r = co_await Inner()->Write(data.subspan(done, n));
        done += r.n;
        if (r.err) {
          written_ += done;
          co_return IoResult{done, r.err};
        }
        continue;
      }
      const size_t len = place->second;
      const size_t low = static_cast<size_t>(std::sqrt(static_cast<double>(len))) + 1;
      // For short segments half the length is below low, and without the max the range would be
      // negative. A length of 400 gives 21..200; a length of 4 gives 3..3.
      const size_t high = std::max(low, len / 2);
      // The range comes from the whole segment's length, while the caps come from what is left of
      // the segment and of this call's data, so a last piece can be shorter than low.
      const size_t piece = std::min<size_t>({low + randombytes_uniform(static_cast<uint32_t>(high - low + 1)),
                                             static_cast<size_t>(place->first + len - at), rest});
      IoResult r = co_await Inner()->Write(data.subspan(done, piece));
      done += r.n;
      if (r.err) {
        written_ += done;
        co_return IoResult{done, r.err};
      }
      if (max_sleep_ms_ > 0) {
        // The bound is exclusive, hence the + 1 to reach max_sleep_ms_ itself.
        co_await SleepFor(std::chrono::milliseconds(randombytes_uniform(static_cast<uint32_t>(max_sleep_ms_) + 1)));
      }
    }
    written_ += done;
    co_return IoResult{done, {}};
  }
  using WrapperConn::Write;

 private:
  const std::shared_ptr<SessionSegmentPlaces> places_;
  const int max_sleep_ms_;
  uint64_t written_ = 0;  // by the writer only
};

}  // namespace

common::net::ConnPtr NewFragmentingConn(common::net::ConnPtr inner, std::shared_ptr<SessionSegmentPlaces> places,
                                        int max_sleep_ms) {
  return std::make_shared<FragmentingConn>(std::move(inner), std::move(places), max_sleep_ms);
}

std::vector<std::byte> RandomPadding(int max) { return RandomBytes(static_cast<size_t>(RandomUpTo(max))); }

// Close requests and responses are in neither this list nor the server's, because either side may
// send them.
bool SentByClient(uint8_t type) {
  return type == kOpenSessionRequest || type == kDataClientToServer || type == kAckClientToServer ||
         type == kDataClientToServerLowEntropy;
}

bool SentByServer(uint8_t type) {
  return type == kOpenSessionResponse || type == kDataServerToClient || type == kAckServerToClient ||
         type == kDataServerToClientLowEntropy;
}

// Members are initialised in the order the header declares them, so shaping_ must stay ahead of
// places_ and sealer_, which read it after the parameter has been moved from.
UnderlayCodec::UnderlayCodec(bool client, const Key& key, std::string_view username, Shaping shaping)
    : client_(client),
      shaping_(std::move(shaping)),
      places_(shaping_.tcp_fragment_sleep_ms ? std::make_shared<SessionSegmentPlaces>() : nullptr),
      sealer_(key, shaping_.NewNonce(username)),
      opener_(std::vector<Key>{key}) {
  sealer_.SetPadBit(randombytes_uniform(2) == 1);
}

// The limit belongs to the underlay, not the session: a server with low entropy on keeps to the
// shorter frame even for clients it answers with plain data.
size_t UnderlayCodec::MaxFrame() const {
  // A mode-1 encoding of 32768 bytes would not fit the 16-bit length.
  return shaping_.low_entropy_mode > 0 ? kMaxStreamFragment - 4 : kMaxStreamFragment;
}

size_t UnderlayCodec::MaxWireFrame() const {
  return kNonceSize + kSealedMetadataSize + 255 + kMaxStreamFragment + kTagSize + 255;
}

mux::DecodeResult UnderlayCodec::Decode(std::span<const std::byte> in) const {
  auto step = opener_.Decode(in, CurrentMinute());
  if (step.status == StreamOpener::Step::kNeedMore) return {mux::DecodeResult::kNeedMore, 0, step.need, {}, {}};
  if (step.status == StreamOpener::Step::kError) return {mux::DecodeResult::kError, 0, 0, step.err, {}};
  const Metadata& m = step.segment.meta;
  mux::DecodeResult r{mux::DecodeResult::kFrame, step.consumed, 0, {}, {}};
  r.frame.id = m.session_id;
  // Replaces the previous segment's plaintext, so a frame's payload must be used up before the
  // next call.
  payload_ = std::move(step.segment.payload);
  // What each side may send: a segment of the other side's kind closes its session.
  if ((client_ && SentByClient(m.type)) || (!client_ && SentByServer(m.type))) {
    r.frame.flags = mux::kFlagRst;
    return r;
  }
  switch (m.type) {
    case kOpenSessionRequest:
      if (m.session_id == 0) return mux::DecodeFailure("mieru: session ID 0");
      r.frame.flags = mux::kFlagSyn;
      r.frame.payload = payload_;
      break;
    case kOpenSessionResponse:
      // A refused session (quota) ends like a reset.
      r.frame.flags = m.status == 0 ? mux::kFlagAck : mux::kFlagRst;
      break;
    case kCloseSessionRequest: {
      // EncodeFin takes the ID out again, so a request repeated before the answer still draws a
      // single response.
      std::lock_guard lock(close_mu_);
      close_requested_.insert(m.session_id);
      r.frame.flags = mux::kFlagFin;
      break;
    }
    case kCloseSessionResponse:
      r.frame.flags = mux::kFlagFin;
      break;
    case kAckClientToServer:
    case kAckServerToClient:
      // Still returned as a frame with its consumed size, so that the core moves past the
      // segment's bytes.
      r.frame.kind = mux::FrameKind::kNop;
      break;
    case kDataClientToServerLowEntropy: {
      // Noted before the payload is handed over, so a reply prompted by this data already finds
      // the client in the set.
      std::lock_guard lock(close_mu_);
      low_entropy_peers_.insert(m.session_id);
    }
      [[fallthrough]];
    default:  // data
      traffic_->received.fetch_add(payload_.size(), std::memory_order_relaxed);
      r.frame.payload = payload_;
      break;
  }
  return r;
}

// Returns the number to use now and stores the next one: an open gets 0, the data after it 1, a
// close 2. With forget the entry goes, so a session that reuses the ID starts from 0 again; an
// unknown ID gives 0 and leaves nothing behind.
uint32_t UnderlayCodec::NextSeq(uint32_t id, bool forget) const {
  auto it = next_seq_.find(id);
  const uint32_t seq = it == next_seq_.end() ? 0 : it->second;
  if (forget) {
    if (it != next_seq_.end()) next_seq_.erase(it);
  } else if (it == next_seq_.end()) {
    next_seq_.emplace(id, 1);
  } else {
    ++it->second;
  }
  return seq;
}

void UnderlayCodec::Append(Metadata m, std::span<const std::byte> payload, std::vector<std::byte>& out) const {
  m.timestamp = CurrentMinute();
  const bool data = IsDataType(m.type);
  const auto prefix = RandomPadding(data ? shaping_.max_prefix : 0);
  const auto suffix = RandomPadding(shaping_.max_suffix);
  // The buffer may already hold earlier segments, so the length is taken as the growth of out,
  // which covers whatever the sealer adds.
  const size_t before = out.size();
  sealer_.Append(m, payload, prefix, suffix, out);
  const size_t len = out.size() - before;
  if (places_ && IsSessionType(m.type)) {
    std::lock_guard lock(places_->mu);
    places_->places.emplace_back(encoded_, len);
  }
  // Counts data segments too, though they are not queued. After an open of 300 bytes, placed at 0,
  // and 1000 bytes of data, a close is placed at 1300.
  encoded_ += len;
}

void UnderlayCodec::EncodeOpen(uint32_t id, std::vector<std::byte>& out) const {
  Append({.type = kOpenSessionRequest, .session_id = id, .seq = NextSeq(id, false)}, {}, out);
}

void UnderlayCodec::EncodeAccept(uint32_t id, std::vector<std::byte>& out) const {
  Append({.type = kOpenSessionResponse, .session_id = id, .seq = NextSeq(id, false)}, {}, out);
}

void UnderlayCodec::EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const {
  traffic_->sent.fetch_add(data.size(), std::memory_order_relaxed);
  // A server answers in low entropy only a client that sent so on this session.
  bool low_entropy = shaping_.low_entropy_mode > 0;
  if (low_entropy && !client_) {
    std::lock_guard lock(close_mu_);
    low_entropy = low_entropy_peers_.contains(id);
  }
  Metadata m{.type = client_ ? kDataClientToServer : kDataServerToClient,
             .session_id = id,
             .seq = NextSeq(id, false),
             .window = kFullWindow};
  if (low_entropy) {
    m.type = client_ ? kDataClientToServerLowEntropy : kDataServerToClientLowEntropy;
    m.low_entropy_mode = shaping_.low_entropy_mode;
    // Drawn anew for each segment and put in its metadata beside the mode and rotation.
    m.half_mask = RandomHalfMask(shaping_.low_entropy_mode);
    m.rotation = shaping_.low_entropy_rotation;
  }
  Append(m, data, out);
}

void UnderlayCodec::EncodeFin(uint32_t id, std::vector<std::byte>& out) const {
  bool answer;
  {
    // One erase both answers the question and clears the note. The lock ends before Append, which
    // may take the places mutex, so the two are not held together.
    std::lock_guard lock(close_mu_);
    answer = close_requested_.erase(id) > 0;
  }
  Append({.type = answer ? kCloseSessionResponse : kCloseSessionRequest, .session_id = id, .seq = NextSeq(id, true)},
         {}, out);
  // Otherwise a later session with the same ID would inherit this client's low-entropy mark.
  std::lock_guard lock(close_mu_);
  low_entropy_peers_.erase(id);
}

// Goes out as a close request even when the peer asked to close first. Both notes are dropped, so
// nothing carries over to a reused ID.
void UnderlayCodec::EncodeReset(uint32_t id, std::vector<std::byte>& out) const {
  {
    std::lock_guard lock(close_mu_);
    close_requested_.erase(id);
    low_entropy_peers_.erase(id);
  }
  Append({.type = kCloseSessionRequest, .session_id = id, .seq = NextSeq(id, true)}, {}, out);
}

}  // namespace ferrox::transport::mieru
