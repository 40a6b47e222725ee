/*
 * Encodes and decodes the Trojan request header and its UDP packets carried over a stream. A
 * request is key, CRLF, command, address and CRLF; a packet is address, 16-bit length, CRLF and
 * payload. PacketConn puts a datagram interface over the packet functions and keeps, under its
 * read lock, the unread rest of a packet that did not fit the caller's buffer. Reads take exact
 * byte counts because the next packet begins right after the payload.
 */
#include "transport/trojan/trojan.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/destination_read.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::transport::trojan {

namespace {

constexpr std::array<std::byte, 2> kCRLF{std::byte{'\r'}, std::byte{'\n'}};

// One shared instance is returned for every oversized length, from ReadPacket and WaitReadFrom
// alike.
const Error& ErrPacketInvalid() {
  static const Error e = Error::Sentinel("packet invalid");
  return e;
}

Error ParseAddrError() { return Error::New("parse addr error"); }

// The datagram address of a SOCKS address read off the stream: IP forms only.
std::optional<common::net::Addr> PacketAddr(const socks5::Addr& a) {
  // A name has no datagram address without a lookup, so it gives no value and the callers turn
  // that into a parse error.
  if (a.Type() != socks5::kAtypIPv4 && a.Type() != socks5::kAtypIPv6) return std::nullopt;
  return a.UDPAddr();
}

uint16_t BigEndian16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

// Reads a SOCKS address exactly (no byte beyond it).
Task<Result<socks5::Addr>> ReadAddrOf(common::net::Conn& r) {
  auto b = co_await common::net::ReadAddrBytes(r);
  if (!b) co_return Error::WrapText("read addr error", b.error());
  // A size of 0 marks bytes that do not form an address, which must not be wrapped as one.
  if (common::net::AddrSize(*b) == 0) co_return Error::New("read addr error");
  co_return socks5::Addr(std::move(*b));
}

}  // namespace

// SHA-224 gives 28 bytes, so the key is 56 lower-case hex characters, high half of each byte
// first: 0xA7 becomes "a7".
std::string Key(std::string_view password) {
  std::array<unsigned char, SHA224_DIGEST_LENGTH> digest{};
  SHA224(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kKeyLength);
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::vector<std::byte> Header(std::string_view key, uint8_t command, const socks5::Addr& addr) {
  std::vector<std::byte> out;
  out.reserve(key.size() + 2 + 1 + addr.size() + 2);
  const auto k = std::as_bytes(std::span(key.data(), key.size()));
  out.insert(out.end(), k.begin(), k.end());
  out.insert(out.end(), kCRLF.begin(), kCRLF.end());
  out.push_back(std::byte{command});
  out.insert(out.end(), addr.AsBytes().begin(), addr.AsBytes().end());
  out.insert(out.end(), kCRLF.begin(), kCRLF.end());
  return out;
}

// The header is built whole and handed over in a single write.
Task<Error> WriteHeader(common::net::Conn& w, uint8_t command, const socks5::Addr& addr, std::string_view key) {
  const std::vector<std::byte> header = Header(key, command, addr);
  IoResult r = co_await w.Write(header);
  co_return r.err;
}

// The stream must stand at the command byte, with the key and its CRLF already consumed. An
// unknown command fails before the address is read.
Task<Result<Request>> ReadRequest(common::net::Conn& r, bool line_end) {
  Request req;
  std::array<std::byte, 1> command;
  if (IoResult c = co_await common::net::ReadFull(r, command); c.err) co_return c.err;
  req.command = std::to_integer<uint8_t>(command[0]);
  if (req.command != kCommandTCP && req.command != kCommandUDP && req.command != kCommandMux) {
    co_return Error::Format("unknown command: {}", req.command);
  }
  CO_TRY(req.destination, co_await socks5::ReadAddr(r));
  // Without `line_end` the two bytes after the address are left unread for the caller.
  if (!line_end) co_return req;
  std::array<std::byte, 2> crlf;
  if (IoResult e = co_await common::net::ReadFull(r, crlf); e.err) co_return e.err;
  co_return req;
}

// A payload above kMaxPacketSize is split into several packets, each with the full address, so the
// receiver sees separate datagrams. One byte over the limit gives a full packet and a second with
// n = 1.
Task<IoResult> WritePacket(common::net::Conn& w, const socks5::Addr& addr, std::span<const std::byte> payload) {
  // The extra 4 bytes are the length and CRLF. The buffer fits the largest chunk and is reused for
  // each one.
  auto frame = common::buf::PooledBuffer::Get(addr.size() + 4 + std::min(payload.size(), kMaxPacketSize));
  size_t sent = 0;
  // The test comes at the end so that an empty payload still sends one packet, with length 0.
  do {
    const size_t n = std::min(payload.size() - sent, kMaxPacketSize);
    std::byte* p = frame.data();
    std::memcpy(p, addr.data(), addr.size());
    p += addr.size();
    *p++ = std::byte(n >> 8);
    *p++ = std::byte(n & 0xff);
    *p++ = kCRLF[0];
    *p++ = kCRLF[1];
    if (n > 0) std::memcpy(p, payload.data() + sent, n);
    IoResult r = co_await w.Write(frame.span().first(addr.size() + 4 + n));
    // `sent` counts only the payload of chunks whose write succeeded, not the one that failed.
    if (r.err) co_return IoResult{sent, r.err};
    sent += n;
  } while (sent < payload.size());
  co_return IoResult{payload.size(), {}};
}

Task<PacketRead> ReadPacket(common::net::Conn& r, std::span<std::byte> buf) {
  // A buffer that could not hold the longest address is refused before anything is read.
  if (buf.size() < socks5::kMaxAddrLen) co_return PacketRead{.err = Error::New("read addr error")};
  auto addr = co_await ReadAddrOf(r);
  if (!addr) co_return PacketRead{.err = addr.error()};
  auto udp = PacketAddr(*addr);
  if (!udp) co_return PacketRead{.err = ParseAddrError()};
  std::array<std::byte, 2> len;
  if (IoResult l = co_await common::net::ReadFull(r, len); l.err) {
    co_return PacketRead{.err = Error::WrapText("read length error", l.err)};
  }
  const size_t length = BigEndian16(len.data());
  // The length is checked before the CRLF and payload are read, so an oversized packet ends the
  // call at once.
  if (length > kMaxPacketSize) co_return PacketRead{.err = ErrPacketInvalid()};
  std::array<std::byte, 2> crlf;
  if (IoResult c = co_await common::net::ReadFull(r, crlf); c.err) {
    co_return PacketRead{.err = Error::WrapText("read crlf error", c.err)};
  }
  const size_t take = std::min(length, buf.size());
  if (take > 0) {
    if (IoResult p = co_await common::net::ReadFull(r, buf.first(take)); p.err) {
      co_return PacketRead{.err = Error::WrapText("read packet error", p.err)};
    }
  }
  // Bytes that did not fit are left on the stream and reported as `remaining`; the caller must
  // read them before asking for another packet. A length of 2500 with a 1000-byte buffer gives
  // 1000 taken and 1500 remaining.
  co_return PacketRead{std::move(*udp), take, length - take, {}};
}

Task<PacketConn::ReadFromResult> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto guard = co_await read_mu_.ScopedLock();
  if (!guard) co_return ReadFromResult{0, {}, Error::Canceled()};
  // The rest of an earlier packet comes first, since the stream still stands inside its payload.
  // The read is capped at `remaining_` so that it cannot run into the next packet's address.
  if (remaining_ > 0) {
    IoResult r = co_await stream_->Read(buf.first(std::min(remaining_, buf.size())));
    if (r.err) co_return ReadFromResult{0, {}, r.err};
    remaining_ -= r.n;
    // The sender is copied out before it may be cleared, so each piece of a split packet reports
    // the same address.
    common::net::Addr from = addr_;
    if (remaining_ == 0) addr_ = {};
    co_return ReadFromResult{r.n, std::move(from), {}};
  }
  PacketRead p = co_await trojan::ReadPacket(*stream_, buf);
  if (p.err) co_return ReadFromResult{0, {}, p.err};
  if (p.remaining > 0) {
    // The state is set only for a packet that did not fit; a complete one leaves it empty and the
    // next call parses a new header.
    remaining_ = p.remaining;
    addr_ = p.addr;
  }
  co_return ReadFromResult{p.n, std::move(p.addr), {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  // An address with no SOCKS form is refused before anything is written.
  if (addr.empty()) co_return IoResult{0, ParseAddrError()};
  co_return co_await trojan::WritePacket(*stream_, addr, data);
}

// Reads a whole packet into a pooled buffer of its own, so the caller need not guess a size and no
// remainder is kept.
Task<PacketConn::WaitReadResult> PacketConn::WaitReadFrom() {
  auto guard = co_await read_mu_.ScopedLock();
  if (!guard) co_return WaitReadResult{.err = Error::Canceled()};
  auto buf = common::buf::PooledBuffer::Get(2 * kMaxPacketSize);
  auto addr = co_await ReadAddrOf(*stream_);
  if (!addr) co_return WaitReadResult{.err = addr.error()};
  auto from = PacketAddr(*addr);
  if (!from) co_return WaitReadResult{.err = ParseAddrError()};
  // The length and CRLF are read together into the front of the buffer. The payload later
  // overwrites them, which is fine because the length has been taken out by then.
  if (IoResult h = co_await common::net::ReadFull(*stream_, buf.span().first(4)); h.err) {
    co_return WaitReadResult{.err = h.err};
  }
  const size_t length = BigEndian16(buf.data());
  // An empty packet still reports its sender; the payload is empty and no buffer goes with it.
  if (length == 0) co_return WaitReadResult{.addr = std::move(*from)};
  if (length > kMaxPacketSize) co_return WaitReadResult{.err = ErrPacketInvalid()};
  auto payload = buf.span().first(length);
  if (IoResult p = co_await common::net::ReadFull(*stream_, payload); p.err) co_return WaitReadResult{.err = p.err};
  // The payload is a view into the pooled buffer, so both travel in the result and the view is
  // valid only while that buffer is held.
  co_return WaitReadResult{payload, std::move(buf), std::move(*from), {}};
}

}  // namespace ferrox::transport::trojan
