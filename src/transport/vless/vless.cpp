/*
 * Builds and parses the VLESS request header, with its small protobuf addons message, and frames
 * datagrams for UDP over a stream. On the client, Conn::Write puts RequestHeader's bytes in front
 * of the first data and Conn::Read strips the response header; after that both pass straight
 * through. ReadRequest is the server's counterpart and has to run before anything else reads the
 * stream. PacketConn puts a length before each datagram, while PacketAddrConn wraps another packet
 * connection and puts an address inside the datagram.
 */
#include "transport/vless/vless.hpp"

#include <cstring>

#include "common/net/destination_read.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::transport::vless {

namespace {

using common::net::ReadFull;

const Error& ErrShortBuffer() {
  static const Error e = Error::Sentinel("short buffer");
  return e;
}

// The low seven bits go first, and the top bit is set on each byte but the last: 300 becomes AC
// 02, and 0 still takes one byte.
void PutVarint(std::vector<std::byte>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(std::byte((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(std::byte(v));
}

// A base-128 varint at `p`, advancing it; nullopt when it runs off the end or over 64 bits.
std::optional<uint64_t> TakeVarint(std::span<const std::byte>& p) {
  uint64_t v = 0;
  // Shifts run from 0 to 63, so at most ten bytes are taken and a long run of continuation bytes
  // ends in nullopt.
  for (int shift = 0; shift < 64 && !p.empty(); shift += 7) {
    const auto b = std::to_integer<uint8_t>(p[0]);
    p = p.subspan(1);
    v |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

void PutField(std::vector<std::byte>& out, int number, std::string_view bytes) {
  if (bytes.empty()) return;  // proto3 leaves empty fields out
  // The key is the field number above a three-bit wire type, 2 meaning length-delimited. Field 1
  // gives 0A, so a 16-byte flow takes 18 bytes in total.
  PutVarint(out, uint64_t(number) << 3 | 2);
  PutVarint(out, bytes.size());
  const auto b = std::as_bytes(std::span(bytes.data(), bytes.size()));
  out.insert(out.end(), b.begin(), b.end());
}

uint16_t BigEndian16(const std::byte* p) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

// The request's address, handed on in the SOCKS form the inbounds take.
Task<Result<socks5::Addr>> ReadAddr(common::net::Conn& conn) {
  CO_TRY(auto addr, co_await common::net::ReadAddrBytes(conn, kAddrTypes));
  auto d = common::net::DecodeAddr(addr, kAddrTypes);
  if (!d) co_return Error::Format("vless: unknown address type: {}", addr.back());
  std::vector<uint8_t> socks;
  common::net::AppendAddr(socks, *d);
  co_return socks5::Addr(std::move(socks));
}

}  // namespace

std::vector<std::byte> EncodeAddons(const Addons& a) {
  std::vector<std::byte> out;
  PutField(out, 1, a.Flow);
  PutField(out, 2, a.Seed);
  return out;
}

// Works through the message key by key, shrinking `data` as it goes. Empty input gives empty
// addons, and a repeated field keeps its last value.
Result<Addons> DecodeAddons(std::span<const std::byte> data) {
  const Error malformed = Error::New("vless: malformed addons");
  Addons a;
  while (!data.empty()) {
    auto key = TakeVarint(data);
    if (!key) return malformed;
    const int number = static_cast<int>(*key >> 3);
    // The wire type alone tells how much to skip. Field 1 or 2 sent with a type other than 2 is
    // skipped too and leaves its string unchanged.
    switch (*key & 7) {
      case 0:
        if (!TakeVarint(data)) return malformed;
        break;
      case 1:
        if (data.size() < 8) return malformed;
        data = data.subspan(8);
        break;
      case 5:
        if (data.size() < 4) return malformed;
        data = data.subspan(4);
        break;
      case 2: {
        auto len = TakeVarint(data);
        // Has to come before the string is built: a claimed length beyond what is left would read
        // outside the buffer.
        if (!len || *len > data.size()) return malformed;
        const std::string value(reinterpret_cast<const char*>(data.data()), *len);
        data = data.subspan(*len);
        if (number == 1) a.Flow = value;
        if (number == 2) a.Seed = value;
        break;
      }
      default:
        return malformed;
    }
  }
  return a;
}

Client NewClient(std::string_view uuid, std::optional<Addons> addons) {
  return Client{common::utils::UUIDMap(uuid), std::move(addons)};
}

std::vector<std::byte> RequestHeader(const Client& client, const DstAddr& dst, std::span<const std::byte> data) {
  const std::vector<std::byte> addons = client.addons ? EncodeAddons(*client.addons) : std::vector<std::byte>{};
  std::vector<std::byte> out;
  std::vector<uint8_t> addr;
  // The port comes before the type byte and address, so a TCP request to an IPv4 host without
  // addons takes 1 + 16 + 1 + 1 + 7 = 26 bytes before the data.
  if (!dst.Mux) common::net::AppendAddr(addr, dst.Target, kAddrTypes);
  out.reserve(1 + 16 + 1 + addons.size() + 1 + addr.size() + data.size());
  out.push_back(std::byte{kVersion});
  for (uint8_t b : client.id.bytes) out.push_back(std::byte{b});
  out.push_back(std::byte(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  if (dst.Mux) {
    out.push_back(std::byte{kCommandMux});
  } else {
    out.push_back(std::byte{dst.UDP ? kCommandUDP : kCommandTCP});
    for (uint8_t b : addr) out.push_back(std::byte{b});
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (sent_) co_return co_await inner_->Write(data);
  const std::vector<std::byte> first = RequestHeader(client_, dst_, data);
  IoResult r = co_await inner_->Write(first);
  if (r.err) co_return IoResult{0, r.err};
  // Set only once the write succeeded, so after a failure NeedHandshake still reports the request
  // as pending. The result counts the caller's bytes, not the header's.
  sent_ = true;
  co_return IoResult{data.size(), {}};
}

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  if (!received_) {
    std::array<std::byte, 2> head;
    if (IoResult h = co_await ReadFull(*inner_, head); h.err) co_return IoResult{0, h.err};
    if (std::to_integer<uint8_t>(head[0]) != kVersion) co_return IoResult{0, Error::New("unexpected response version")};
    // The second byte is the length of the response addons, which are read and dropped; left in
    // the stream, they would reach the caller as data. One byte counts to 255 at most, hence the
    // array size.
    if (const auto skip = std::to_integer<size_t>(head[1]); skip > 0) {
      std::array<std::byte, 255> addons;
      if (IoResult a = co_await ReadFull(*inner_, std::span(addons).first(skip)); a.err) co_return IoResult{0, a.err};
    }
    received_ = true;
  }
  co_return co_await inner_->Read(buf);
}

Task<PacketConn::ReadFromResult> PacketConn::ReadFrom(std::span<std::byte> buf) {
  std::array<std::byte, 2> len;
  if (IoResult l = co_await ReadFull(*stream_, len); l.err) co_return ReadFromResult{0, {}, l.err};
  const size_t n = BigEndian16(len.data());
  if (n > buf.size()) {
    // Keep the stream aligned on the next datagram.
    std::vector<std::byte> skip(n);
    if (IoResult s = co_await ReadFull(*stream_, skip); s.err) co_return ReadFromResult{0, {}, s.err};
    co_return ReadFromResult{0, {}, ErrShortBuffer()};
  }
  // A zero length is a valid empty datagram: it returns 0 bytes and no error.
  if (n > 0) {
    if (IoResult p = co_await ReadFull(*stream_, buf.first(n)); p.err) co_return ReadFromResult{0, {}, p.err};
  }
  co_return ReadFromResult{n, remote_, {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr&) {
  if (data.size() > 0xffff) co_return IoResult{0, Error::New("vless: datagram too large")};
  std::vector<std::byte> frame;
  frame.reserve(2 + data.size());
  // The length is big-endian, so 300 bytes are announced as 01 2C.
  frame.push_back(std::byte(data.size() >> 8));
  frame.push_back(std::byte(data.size() & 0xff));
  frame.insert(frame.end(), data.begin(), data.end());
  IoResult r = co_await stream_->Write(frame);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

Task<Result<Request>> ReadRequest(common::net::Conn& conn) {
  Request req;
  std::array<std::byte, 1 + 16 + 1> head;
  if (IoResult h = co_await ReadFull(conn, head); h.err) co_return h.err;
  req.Version = std::to_integer<uint8_t>(head[0]);
  if (req.Version != kVersion) co_return Error::Format("unknown version: {}", req.Version);
  std::memcpy(req.User.bytes.data(), head.data() + 1, 16);
  if (const auto n = std::to_integer<size_t>(head[17]); n > 0) {
    std::array<std::byte, 255> addons;
    if (IoResult a = co_await ReadFull(conn, std::span(addons).first(n)); a.err) co_return a.err;
    CO_TRY(req.Addons, DecodeAddons(std::span(addons).first(n)));
  }
  std::array<std::byte, 1> command;
  if (IoResult c = co_await ReadFull(conn, command); c.err) co_return c.err;
  req.Command = std::to_integer<uint8_t>(command[0]);
  // A mux request ends here on the wire; reading an address would swallow the first bytes of the
  // mux data.
  if (req.Command == kCommandMux) co_return req;
  if (req.Command != kCommandTCP && req.Command != kCommandUDP) {
    co_return Error::Format("unknown command: {}", req.Command);
  }
  CO_TRY(req.Destination, co_await ReadAddr(conn));
  co_return req;
}

Result<std::vector<std::byte>> EncodePacketAddr(const common::net::Addr& addr, std::span<const std::byte> payload) {
  const auto* ap = addr.IP();
  if (ap == nullptr) return Error::New("fqdn unsupported");
  // An IPv4-mapped IPv6 address goes out in the 4-byte IPv4 form.
  const common::net::IPAddr ip = ap->addr.Unmap();
  std::vector<std::byte> out;
  out.reserve(1 + 16 + 2 + payload.size());
  out.push_back(std::byte{uint8_t(ip.Is4() ? 1 : 2)});
  for (size_t i = 0; i < ip.size(); ++i) out.push_back(std::byte{ip.data()[i]});
  out.push_back(std::byte(ap->port >> 8));
  out.push_back(std::byte(ap->port & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::pair<common::net::Addr, size_t>> DecodePacketAddr(std::span<const std::byte> d) {
  const Error bad = Error::New("vless: bad packet address");
  if (d.empty()) return bad;
  const auto type = std::to_integer<uint8_t>(d[0]);
  const size_t len = type == 1 ? 4 : type == 2 ? 16 : 0;
  // A length of 0 stands for an unknown type. Type, address and port must all be present, 7 bytes
  // for IPv4 or 19 for IPv6; a datagram of just that size has an empty payload.
  if (len == 0 || d.size() < 1 + len + 2) return bad;
  const auto ip = common::net::IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(d.data()) + 1, len).Unmap();
  const uint16_t port = BigEndian16(d.data() + 1 + len);
  return std::pair{common::net::Addr::Udp({ip, port}), 1 + len + 2};
}

Task<PacketAddrConn::ReadFromResult> PacketAddrConn::ReadFrom(std::span<std::byte> buf) {
  // The address lands in the caller's buffer too, so `buf` needs 7 or 19 bytes beyond the largest
  // payload expected.
  ReadFromResult r = co_await inner_->ReadFrom(buf);
  if (r.err) co_return r;
  auto addr = DecodePacketAddr(buf.first(r.n));
  if (!addr) co_return ReadFromResult{0, {}, addr.error()};
  const size_t n = r.n - addr->second;
  // The two ranges overlap when the payload is longer than the address, which memcpy does not
  // allow.
  std::memmove(buf.data(), buf.data() + addr->second, n);
  co_return ReadFromResult{n, std::move(addr->first), {}};
}

Task<IoResult> PacketAddrConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  auto framed = EncodePacketAddr(to, data);
  if (!framed) co_return IoResult{0, framed.error()};
  IoResult r = co_await inner_->WriteTo(*framed, to);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::vless
