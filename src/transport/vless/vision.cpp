/*
 * Carries the start of a connection in padded frames while a filter watches the content for an
 * inner TLS handshake. Conn::Write cuts data with Reshape, picks a command from what TlsFilter has
 * found and sends the pieces through Frame; Conn::Read takes the peer's frames apart with
 * FrameReader. A command can end the framing of its direction, and the direct command also moves
 * that direction from conn_ to net_, beneath the outer TLS or record layer. The directions switch
 * independently but share one filter under filter_mu_.
 */
#include "transport/vless/vision.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "common/net/read_full.hpp"
#include "log/log.hpp"
#include "transport/vless/encryption_conn.hpp"

namespace ferrox::transport::vless::vision {

namespace {

constexpr size_t kReshapeLimit = 8171;  // room for a frame header and the largest padding in one record
constexpr size_t kReshapeChunk = 4096;
constexpr std::array<std::byte, 3> kHandshakeRecord{std::byte{0x16}, std::byte{0x03}, std::byte{0x03}};
constexpr std::array<std::byte, 2> kClientHelloPrefix{std::byte{0x16}, std::byte{0x03}};
constexpr std::array<std::byte, 3> kApplicationData{std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};
constexpr std::array<std::byte, 6> kTls13SupportedVersion{std::byte{0x00}, std::byte{0x2b}, std::byte{0x00},
                                                          std::byte{0x02}, std::byte{0x03}, std::byte{0x04}};

// TLS 1.3 suites that allow the direct copy; CCM_8 (0x1305) is known but excluded.
bool DirectSuite(uint16_t cipher) { return cipher >= 0x1301 && cipher <= 0x1304; }

std::string_view SuiteName(uint16_t cipher) {
  static constexpr std::array<std::string_view, 5> kNames{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                          "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                                                          "TLS_AES_128_CCM_8_SHA256"};
  return cipher >= 0x1301 && cipher <= 0x1305 ? kNames[cipher - 0x1301] : std::string_view{};
}

uint16_t Be16(const std::byte* p) {
  return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 | std::to_integer<unsigned>(p[1]));
}

// Returns the first match at or after `from`, or npos. The size check comes first so that an input
// shorter than the needle is never compared.
template <size_t N>
size_t Find(std::span<const std::byte> hay, const std::array<std::byte, N>& needle, size_t from = 0) {
  if (hay.size() < N) return std::string_view::npos;
  for (size_t i = from; i + N <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<ptrdiff_t>(i))) return i;
  }
  return std::string_view::npos;
}

template <size_t N>
bool StartsWith(std::span<const std::byte> s, const std::array<std::byte, N>& prefix) {
  return s.size() >= N && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// Yields 0 to bound - 1. The bound must not be 0, since bound - 1 would wrap.
size_t Uniform(size_t bound) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, bound - 1)(rng);
}

const Error& ErrNoTls() {
  static const Error e = Error::Sentinel(R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
  return e;
}

}  // namespace

// Each call uses up one of packetsToFilter, whatever the chunk holds, and a decided ServerHello
// sets it to 0 so that later calls return at once. The guard object holds a reference, so on
// leaving it sees the final count, including that 0.
void TlsFilter::Inspect(std::span<const std::byte> chunk) {
  if (packetsToFilter <= 0) return;
  --packetsToFilter;
  struct StopLog {
    const int& left;
    ~StopLog() {
      if (left <= 0) log::Debugln("XTLS Vision stop filtering");
    }
  } stop_log{packetsToFilter};
  size_t at = Find(chunk, kHandshakeRecord);
  if (at != std::string_view::npos) {
    if (chunk.size() - at > 5 && StartsWith(chunk, kHandshakeRecord)) {
      isTLS = true;
      if (std::to_integer<uint8_t>(chunk[5]) == 2) {
        // The record's length field plus its 5-byte header: a length of 122 leaves 127 bytes to
        // inspect, which may arrive over several chunks.
        remainingServerHello = Be16(chunk.data() + 3) + 5;
        isTLS12orAbove = true;
        if (chunk.size() - at > 78 && remainingServerHello > 78) {
          // Byte 43 follows the record header (5), handshake header (4), version (2) and random
          // (32). With a 32-byte session id the cipher sits at bytes 76 and 77. The length comes
          // from the wire and can reach 255, hence the bounds check before the read.
          const size_t sid = std::to_integer<size_t>(chunk[43]);
          if (44 + sid + 2 <= chunk.size()) cipher = Be16(chunk.data() + 44 + sid);
        }
      }
    }
  } else {
    // A ClientHello record may carry another minor version, so two bytes are matched here and type
    // 1 at offset 5 confirms the hit. A chance match without it moves the search on by one byte.
    for (size_t i = Find(chunk, kClientHelloPrefix); i != std::string_view::npos;
         i = Find(chunk, kClientHelloPrefix, i + 1)) {
      if (i + 5 < chunk.size() && std::to_integer<uint8_t>(chunk[i + 5]) == 1) {
        isTLS = true;
        at = i;
        break;
      }
    }
  }
  if (remainingServerHello > 0) {
    // A chunk that continues a ServerHello has no record start of its own and is taken from byte
    // 0. Cutting at the remaining count keeps bytes behind the ServerHello out of the search.
    const size_t start = at == std::string_view::npos ? 0 : at;
    const auto part = chunk.subspan(start, std::min<size_t>(remainingServerHello, chunk.size() - start));
    remainingServerHello -= static_cast<int>(part.size());
    if (Find(part, kTls13SupportedVersion) != std::string_view::npos) {
      enableXTLS = DirectSuite(cipher);
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", part.size(), SuiteName(cipher));
      packetsToFilter = 0;
    } else if (remainingServerHello <= 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", part.size());
      packetsToFilter = 0;
    } else {
      log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}",
                   part.size(), remainingServerHello);
    }
  }
}

// Long padding lifts short content to a total of 900 to 1399 bytes: 100 bytes of content get 800
// to 1299. The first return also keeps 900 - content from going below zero.
size_t PaddingLength(size_t content, bool long_padding) {
  if (content >= 900) return 0;
  if (long_padding) return Uniform(500) + 900 - content;
  return Uniform(256);
}

// Layout: the id if given, the command, two big-endian lengths, the content, then zero bytes as
// padding. Content of 300 bytes is written as 0x01 0x2C. Both lengths must fit 16 bits; the pieces
// Reshape cuts stay at 8171 or less.
std::vector<std::byte> Frame(std::span<const uint8_t> id, uint8_t command, std::span<const std::byte> content,
                             size_t padding) {
  std::vector<std::byte> out;
  out.reserve(id.size() + 5 + content.size() + padding);
  for (uint8_t b : id) out.push_back(std::byte{b});
  out.push_back(std::byte{command});
  out.push_back(std::byte(content.size() >> 8));
  out.push_back(std::byte(content.size() & 0xff));
  out.push_back(std::byte(padding >> 8));
  out.push_back(std::byte(padding & 0xff));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding);
  return out;
}

// The pieces are views into `data`, in order and without gaps, which WriteFramed relies on when it
// sends the rest in one write. The caller's bytes must outlive them.
std::vector<std::span<const std::byte>> Reshape(std::span<const std::byte> data) {
  std::vector<std::span<const std::byte>> pieces;
  if (data.size() < kReshapeLimit) {
    pieces.push_back(data);
    return pieces;
  }
  // Every rest is a suffix of `data`, so the last header in a rest is the last one in `data` while
  // that lies inside the rest: one search from the end serves every cut (searching each rest anew
  // made a large write quadratic).
  size_t last = std::string_view::npos;
  for (size_t i = data.size() - kApplicationData.size() + 1; i-- > 0;) {
    if (std::equal(kApplicationData.begin(), kApplicationData.end(), data.begin() + static_cast<ptrdiff_t>(i))) {
      last = i;
      break;
    }
  }
  size_t off = 0;
  while (data.size() - off >= kReshapeLimit) {
    size_t cut = kReshapeChunk;
    // Cutting right before the last application-data header lets the next piece start with it,
    // which is what WriteFramed tests for. With 10000 bytes and a header at 5000 the pieces are
    // 5000 and 5000; without one they are 4096 and 5904. Testing last >= off + 21 first keeps last
    // - off from wrapping once the header lies behind.
    if (last != std::string_view::npos && last >= off + 21 && last - off <= kReshapeLimit) cut = last - off;
    pieces.push_back(data.subspan(off, cut));
    off += cut;
  }
  pieces.push_back(data.subspan(off));
  return pieces;
}

// Resumes where the last call stopped: content, then padding, then the frame's end, then the next
// header. Content may be handed out over several calls, but no read goes past the current frame.
Task<FrameReader::Chunk> FrameReader::Read(common::net::Conn& in, std::span<std::byte> buf) {
  for (;;) {
    if (in_frame_ && content_ > 0) {
      IoResult r = co_await in.Read(buf.first(std::min(content_, buf.size())));
      content_ -= r.n;
      co_return Chunk{r.n, false, command_, r.err};
    }
    if (in_frame_ && padding_ > 0) {
      std::vector<std::byte> skip(padding_);
      if (IoResult r = co_await common::net::ReadFull(in, skip); r.err) co_return Chunk{0, false, command_, r.err};
      padding_ = 0;
    }
    // The end is reported after the padding is consumed, so `in` then stands exactly behind the
    // frame and the caller can go on reading unframed bytes.
    if (in_frame_) {
      in_frame_ = false;
      if (command_ != kCommandContinue) co_return Chunk{0, true, command_, {}};
    }
    std::array<std::byte, 21> head;
    // The first header has the 16-byte id in front of the usual 5 bytes.
    const size_t len = first_ ? 21 : 5;
    if (IoResult r = co_await common::net::ReadFull(in, std::span(head).first(len)); r.err) {
      co_return Chunk{0, false, command_, r.err};
    }
    const std::byte* h = head.data();
    if (first_) {
      first_ = false;
      common::utils::UUID got;
      std::memcpy(got.bytes.data(), h, 16);
      if (got != id_) {
        Error e = Error::Format("XTLS Vision server responded unknown UUID: {}", got.String());
        log::Errorln("{}", e.Message());
        co_return Chunk{0, false, command_, e};
      }
      h += 16;
    }
    command_ = std::to_integer<uint8_t>(h[0]);
    content_ = Be16(h + 1);
    padding_ = Be16(h + 3);
    in_frame_ = true;
    log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", command_, content_, padding_);
    if (command_ > kCommandDirect) {
      co_return Chunk{0, false, command_, Error::Format("XTLS Vision read unknown command: {}", command_)};
    }
  }
}

Result<std::shared_ptr<Conn>> Conn::New(common::net::ConnPtr conn, common::net::ConnPtr carrier,
                                        common::utils::UUID id) {
  component::tls::StreamPtr tls;
  std::shared_ptr<encryption::CommonConn> records;
  // Each layer is tested before it is asked whether it is replaceable, so the layer that stops the
  // walk still counts. Of several matches the innermost stays, and TLS wins over a record layer.
  for (common::net::ConnPtr cur = carrier; cur;) {
    // Capability queries: Vision looks for the TLS and record layers among the replaceable ones.
    if (auto t = std::dynamic_pointer_cast<component::tls::Stream>(cur)) tls = t;
    if (auto r = std::dynamic_pointer_cast<encryption::CommonConn>(cur)) records = r;
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  if (!tls && records) return std::make_shared<Conn>(Private{}, std::move(conn), std::move(records), id);
  if (!tls) {
    log::Warnln("vision: not a valid supported TLS connection: {}", carrier ? carrier->RemoteAddr().String() : "");
    return ErrNoTls();
  }
  if (!tls->HandshakeComplete()) log::Warnln("vision: TLS connection not handshake complete: {}", tls->RemoteAddr());
  if (tls->State().version != component::tls::kVersionTLS13) {
    return Error::New("XTLS Vision based on TLS 1.3 outer connection");
  }
  return std::make_shared<Conn>(Private{}, std::move(conn), std::move(tls), id);
}

// net_ is taken from the member tls_, as the parameter has been moved from; tls_ must therefore be
// declared before net_.
Conn::Conn(Private, common::net::ConnPtr conn, component::tls::StreamPtr tls, common::utils::UUID id)
    : conn_(std::move(conn)), tls_(std::move(tls)), net_(tls_->Inner()), id_(id), reader_(id) {}

Conn::Conn(Private, common::net::ConnPtr conn, std::shared_ptr<common::frame::FramedConn> records,
           common::utils::UUID id)
    : conn_(std::move(conn)), records_(std::move(records)), net_(records_->Inner()), id_(id), reader_(id) {}

// The reading and the writing side both feed the filter, hence the lock.
void Conn::Filter(std::span<const std::byte> chunk) {
  std::lock_guard lock(filter_mu_);
  filter_.Inspect(chunk);
}

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  for (;;) {
    if (held_off_ < held_.size()) {
      const size_t n = std::min(buf.size(), held_.size() - held_off_);
      std::memcpy(buf.data(), held_.data() + held_off_, n);
      held_off_ += n;
      co_return IoResult{n, {}};
    }
    if (!read_framed_) co_return co_await (read_direct_ ? net_ : conn_)->Read(buf);
    FrameReader::Chunk c = co_await reader_.Read(*conn_, buf);
    if (c.n > 0) Filter(buf.first(c.n));
    if (c.n > 0 || c.err) co_return IoResult{c.n, c.err};
    // A chunk with neither bytes, error nor end must not be returned as an empty read, so the loop
    // asks again. After an end it goes round once more to deliver held bytes or read unframed.
    if (!c.ended) continue;
    read_framed_ = false;
    if (c.command == kCommandDirect) {
      // What the outer TLS already holds comes first: decrypted bytes, then raw ones it read past
      // the last record it opened.
      if (tls_) {
        held_ = tls_->TakeDecrypted();
        auto raw = tls_->TakeRawPending();
        held_.insert(held_.end(), raw.begin(), raw.end());
      } else {
        held_ = records_->TakePending();
      }
      held_off_ = 0;
      read_direct_ = true;
      log::Debugln("XTLS Vision direct read start");
    }
  }
}

// Hands over the held bytes and marks them consumed, so Read will not repeat them. The view points
// into held_ and does not outlive this Conn.
std::span<const std::byte> Conn::ReadCached() {
  auto held = std::span<const std::byte>(held_).subspan(held_off_);
  held_off_ = held_.size();
  return held;
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (!write_framed_) co_return co_await (write_direct_ ? net_ : conn_)->Write(data);
  co_return co_await WriteFramed(data);
}

Task<IoResult> Conn::WriteFramed(std::span<const std::byte> data) {
  // The filter sees the whole write before any piece is framed, so the commands below already
  // reflect it. An empty write still becomes one frame, with padding and, if not yet sent, the id.
  if (!data.empty()) Filter(data);
  const auto pieces = data.empty() ? std::vector<std::span<const std::byte>>{data} : Reshape(data);
  size_t written = 0;
  for (auto piece : pieces) {
    if (!write_framed_) {
      // The pieces left are contiguous and go out unframed: one write takes them all.
      const auto rest = data.subspan(static_cast<size_t>(piece.data() - data.data()));
      IoResult r = co_await (write_direct_ ? net_ : conn_)->Write(rest);
      co_return IoResult{written + r.n, r.err};
    }
    uint8_t command = kCommandContinue;
    bool long_padding = false;
    {
      std::lock_guard lock(filter_mu_);
      long_padding = filter_.isTLS;
      // Once inner TLS is known, its first application-data piece ends the framing: direct if the
      // filter allowed it, plain end otherwise. Without a ServerHello seen, framing ends when the
      // filter's count is nearly used up.
      if (filter_.isTLS && piece.size() > 6 && StartsWith(piece, kApplicationData)) {
        command = filter_.enableXTLS ? kCommandDirect : kCommandEnd;
      } else if (!filter_.isTLS12orAbove && filter_.packetsToFilter <= 1) {
        command = kCommandEnd;
      }
    }
    const size_t padding = PaddingLength(piece.size(), long_padding);
    std::span<const uint8_t> id;
    if (!id_sent_) id = id_.bytes;
    id_sent_ = true;
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, piece.size(), padding);
    IoResult r = co_await conn_->Write(Frame(id, command, piece, padding));
    if (r.err) co_return IoResult{written, r.err};
    // Counts the caller's bytes, not the frame's header and padding; a failed frame adds nothing.
    written += piece.size();
    // The switch waits until the frame with the command has gone out through conn_, because the
    // peer changes over only after reading that frame.
    if (command != kCommandContinue) {
      write_framed_ = false;
      if (command == kCommandDirect) {
        write_direct_ = true;
        log::Debugln("XTLS Vision direct write start");
      }
    }
  }
  co_return IoResult{written, {}};
}

Error Conn::Close() {
  // Once a direction is direct the outer TLS must not add a closing record to the raw stream.
  if (write_direct_ || read_direct_) return net_->Close();
  return conn_->Close();
}

}  // namespace ferrox::transport::vless::vision
