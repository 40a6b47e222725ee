/*
 * Runs the two sides of a SOCKS5 handshake over a connection and turns text, socket addresses and
 * datagram headers into SOCKS address bytes and back. Both handshakes are strictly sequential: a
 * step reads a fixed or announced number of bytes, then answers, and the first error ends the
 * exchange. Built addresses go through one encoder, while received ones are measured by their type
 * byte and kept as they came. An empty address is the failure signal of the conversions, so
 * callers test for it before use.
 */
#include "transport/socks5/socks5.hpp"

#include <array>
#include <charconv>

#include "common/net/netip.hpp"
#include "common/net/destination_read.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::transport::socks5 {

using common::net::AddrPort;
using common::net::IPAddr;
using common::net::ReadFull;

namespace {

std::span<std::byte> AsWritable(uint8_t* p, size_t n) { return {reinterpret_cast<std::byte*>(p), n}; }
std::span<const std::byte> AsConst(const uint8_t* p, size_t n) { return {reinterpret_cast<const std::byte*>(p), n}; }

// A bracketed name is refused: as text it would read as an IPv6 literal's brackets.
Addr Encode(const common::net::Destination& d) {
  if (d.IsName() && d.name.find_first_of("[]") != std::string::npos) return {};
  std::vector<uint8_t> b;
  if (!common::net::AppendAddr(b, d)) return {};
  return Addr(std::move(b));
}

// The whole text must be decimal digits. Parsing into a wider type keeps 65536 representable, so
// the range check can refuse it; "80x", "+80" and " 80" fail because from_chars takes no plus sign
// or space and must stop exactly at the end.
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The greeting's method list, the user name and the password are at most 255 bytes each.
Task<Error> ReadExact(common::net::Conn& conn, uint8_t* p, size_t n) {
  IoResult r = co_await ReadFull(conn, AsWritable(p, n));
  co_return r.err;
}

// A two-byte answer: the method choice or the sub-negotiation status.
Task<Error> Reply(common::net::Conn& conn, uint8_t first, uint8_t second) {
  // The array lives in the coroutine frame, so the span into it stays valid while the write is
  // suspended.
  const std::array<uint8_t, 2> b{first, second};
  IoResult r = co_await conn.Write(AsConst(b.data(), b.size()));
  co_return r.err;
}

}  // namespace

std::optional<common::net::Destination> Addr::Destination() const { return common::net::DecodeAddr(b_); }

std::string Addr::String() const {
  auto d = Destination();
  return d ? d->String() : ":";
}

std::optional<common::net::Addr> Addr::UDPAddr() const {
  auto d = Destination();
  // A name holds no IP to build an endpoint from, and no lookup is done here.
  if (!d || d->IsName()) return std::nullopt;
  return common::net::Addr::Udp(AddrPort{d->ip, d->port});
}

// Code 7 gives the text "SOCKS error: 7"; the payload lets ReplyCodeOf recover the number without
// parsing that text.
Error ReplyError(uint8_t code) {
  return Error::New(fmt::format("SOCKS error: {}", code)).WithPayload(ReplyCode{code});
}

uint8_t ReplyCodeOf(const Error& err) {
  const ReplyCode* c = err.Payload<ReplyCode>();
  return c ? c->code : 0;
}

// The sentinels are function-local statics: built on first use, with thread-safe initialisation,
// and returned by reference to the same object on later calls.
const Error& ErrAuth() {
  static const Error e = Error::Sentinel("auth failed");
  return e;
}
const Error& ErrVersion() {
  static const Error e = Error::Sentinel("SOCKS version error");
  return e;
}
const Error& ErrNeedAuth() {
  static const Error e = Error::Sentinel("SOCKS need auth");
  return e;
}
const Error& ErrRejectedUserPass() {
  static const Error e = Error::Sentinel("rejected username/password");
  return e;
}

Task<Result<Addr>> ReadAddr(common::net::Conn& conn) {
  CO_TRY(auto b, co_await common::net::ReadAddrBytes(conn));
  // A size of 0 marks an address type that has no known length. Read errors have already left
  // through the line above, so code 8 is kept for this case.
  if (common::net::AddrSize(b) == 0) co_return ReplyError(kErrAddressNotSupported);
  co_return Addr(std::move(b));
}

// One 256-byte buffer serves all the steps. Lengths come from a single byte, so a read of at most
// 255 bytes fits, but each read overwrites the last: a length or a name must be copied out before
// the next read. On failure the result carries the error together with the fields filled so far.
Task<ServerResult> ServerHandshake(common::net::Conn& conn, const component::auth::Authenticator* auth) {
  ServerResult out;
  std::array<uint8_t, 256> buf{};
  // Greeting: version and the offered methods. The listener dispatched on the version already,
  // but this codec may be reached by other roads: anything but 5 is refused, here and in the request.
  if ((out.err = co_await ReadExact(conn, buf.data(), 2))) co_return out;
  if (buf[0] != 5) {
    out.err = ErrVersion();
    co_return out;
  }
  const size_t nmethods = buf[1];
  if ((out.err = co_await ReadExact(conn, buf.data(), nmethods))) co_return out;
  // A client that can only send credentials still gets through a listener that asks for none; its
  // user name is recorded as a label.
  if (auth == nullptr && nmethods == 1 && buf[0] == kAuthUserPass) auth = component::auth::AlwaysValid().get();

  if (auth != nullptr) {
    if ((out.err = co_await Reply(conn, 5, kAuthUserPass))) co_return out;
    if ((out.err = co_await ReadExact(conn, buf.data(), 2))) co_return out;
    const size_t ulen = buf[1];
    if (ulen == 0) {
      // The outcome of this write is not looked at, because the handshake ends with ErrAuth either
      // way.
      co_await Reply(conn, 1, 1);
      out.err = ErrAuth();
      co_return out;
    }
    if ((out.err = co_await ReadExact(conn, buf.data(), ulen))) co_return out;
    // Copied now because the password is read into the same buffer. It is set before the check, so
    // a refused login still reports the name.
    out.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    if ((out.err = co_await ReadExact(conn, buf.data(), 1))) co_return out;
    const size_t plen = buf[0];
    if (plen == 0) {
      co_await Reply(conn, 1, 1);
      out.err = ErrAuth();
      co_return out;
    }
    if ((out.err = co_await ReadExact(conn, buf.data(), plen))) co_return out;
    // A view into the buffer, valid only until the next read; Verify runs before that.
    std::string_view pass(reinterpret_cast<const char*>(buf.data()), plen);
    if (!auth->Verify(out.user, pass)) {
      co_await Reply(conn, 1, 1);
      out.err = ErrAuth();
      co_return out;
    }
    if ((out.err = co_await Reply(conn, 1, 0))) co_return out;
  } else {
    if ((out.err = co_await Reply(conn, 5, kAuthNone))) co_return out;
  }

  // Request: version, command, reserved (not checked), then the target.
  if ((out.err = co_await ReadExact(conn, buf.data(), 3))) co_return out;
  if (buf[0] != 5) {
    out.err = ErrVersion();
    co_return out;
  }
  out.command = buf[1];
  auto target = co_await ReadAddr(conn);
  if (!target) {
    out.err = target.error();
    co_return out;
  }
  out.target = std::move(*target);
  // The target is consumed before the command is judged, so a refused BIND (2) still leaves its
  // target in the result, with code 7 in the error.
  if (out.command != kCmdConnect && out.command != kCmdUDPAssociate) {
    out.err = ReplyError(kErrCommandNotSupported);
    co_return out;
  }
  // For UDP ASSOCIATE this tells the client where to send datagrams: the UDP socket of the
  // listener shares the TCP address.
  Addr local = ParseAddrToSocksAddr(conn.LocalAddr());
  if (local.empty()) {
    out.err = ReplyError(kErrAddressNotSupported);
    co_return out;
  }
  std::vector<uint8_t> reply{5, 0, 0};
  reply.insert(reply.end(), local.Bytes().begin(), local.Bytes().end());
  IoResult w = co_await conn.Write(AsConst(reply.data(), reply.size()));
  out.err = w.err;
  co_return out;
}

Task<Result<Addr>> ClientHandshake(common::net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<User>& user) {
  // Each length travels in one byte: without this check a 256-byte name would be announced as
  // length 0.
  if (user && (user->Username.size() > 255 || user->Password.size() > 255)) {
    co_return Error::New("SOCKS5 user name or password longer than 255 bytes");
  }
  // Exactly one method is offered, chosen by whether credentials were given.
  std::array<uint8_t, 3> greeting{5, 1, user ? kAuthUserPass : kAuthNone};
  if (IoResult w = co_await conn.Write(AsConst(greeting.data(), 3)); w.err) co_return w.err;
  // Reused for the method choice, the login status and the first three bytes of the reply.
  std::array<uint8_t, 3> head{};
  if (Error e = co_await ReadExact(conn, head.data(), 2)) co_return e;
  if (head[0] != 5) co_return ErrVersion();
  if (head[1] == kAuthUserPass) {
    if (!user) co_return ErrAuth();
    std::vector<uint8_t> sub;
    // The 3 covers the version byte and the two length bytes.
    sub.reserve(3 + user->Username.size() + user->Password.size());
    sub.push_back(1);
    sub.push_back(static_cast<uint8_t>(user->Username.size()));
    sub.insert(sub.end(), user->Username.begin(), user->Username.end());
    sub.push_back(static_cast<uint8_t>(user->Password.size()));
    sub.insert(sub.end(), user->Password.begin(), user->Password.end());
    if (IoResult w = co_await conn.Write(AsConst(sub.data(), sub.size())); w.err) co_return w.err;
    if (Error e = co_await ReadExact(conn, head.data(), 2)) co_return e;
    if (head[1] != 0) co_return ErrRejectedUserPass();
  } else if (head[1] != kAuthNone) {
    // Reached for a choice other than 0 or 2, such as 255, which means no acceptable method. A
    // choice of 0 is accepted even when credentials were offered; they are then not sent.
    co_return ErrNeedAuth();
  }

  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), target.Bytes().begin(), target.Bytes().end());
  if (IoResult w = co_await conn.Write(AsConst(req.data(), req.size())); w.err) co_return w.err;
  // Stops just before the address type, where ReadAddr takes over. On a refusal the address is
  // left unread.
  if (Error e = co_await ReadExact(conn, head.data(), 3)) co_return e;
  // A refusal is reported as such instead of surfacing later as a closed connection.
  if (head[1] != 0) co_return ReplyError(head[1]);
  co_return co_await ReadAddr(conn);
}

Addr SplitAddr(std::span<const uint8_t> b) {
  const size_t size = common::net::AddrSize(b);
  // Bytes after the address are allowed and ignored; the size of the result tells the caller where
  // they begin.
  if (size == 0 || b.size() < size) return {};
  return Addr(std::vector<uint8_t>(b.begin(), b.begin() + size));
}

// "example.com:443" splits into host and port and becomes 15 bytes: type 3, length 11, the 11
// characters, then 01 bb.
Addr ParseAddr(std::string_view hostport) {
  auto hp = common::net::SplitHostPort(hostport);
  if (!hp) return {};
  auto port = ParsePort(hp->port);
  if (!port) return {};
  return Encode(common::net::Destination::FromHost(hp->host, *port));
}

Addr FromDestination(const common::net::Destination& d) { return Encode(d); }

Addr ParseAddrToSocksAddr(const common::net::Addr& addr) {
  if (addr.IsEmpty()) return {};
  if (const AddrPort* ap = addr.IP()) {
    // The wire form has no field for a zone, so it is removed before encoding.
    if (ap->addr.IsValid()) return Encode(common::net::Destination::FromIP(ap->addr.WithZone(""), ap->port));
    return {};
  }
  // A named endpoint without a port (a pipe, a socket path) is no destination.
  if (addr.Port() == 0) return {};
  return Encode(common::net::Destination::FromHost(addr.Host(), addr.Port()));
}

Addr AddrFromStdAddrPort(const AddrPort& ap) {
  if (ap.addr.IsValid()) return Encode({{}, ap.addr, ap.port});
  // Not an address at all: the IPv6 form of zeros.
  return Encode({{}, IPAddr::FromSlice(std::array<uint8_t, 16>{}.data(), 16), ap.port});
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet) {
  // Five bytes are the three header bytes, the address type and one more, which is the length when
  // the address is a name. SplitAddr checks the full length.
  if (packet.size() < 5) return Error::New("insufficient length of packet");
  if (packet[0] != 0 || packet[1] != 0) return Error::New("reserved fields should be zero");
  // There is no reassembly, so a fragment other than 0 is dropped.
  if (packet[2] != 0) return Error::New("discarding fragmented payload");
  Addr addr = SplitAddr(packet.subspan(3));
  if (addr.empty()) return Error::New("failed to read UDP header");
  // An IPv4 address takes 7 bytes, so its payload starts at byte 10; a 10-byte packet has an empty
  // payload.
  auto payload = packet.subspan(3 + addr.size());
  return UDPPacket{std::move(addr), payload};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return Error::New("address is invalid");
  std::vector<uint8_t> out;
  // The exact final size, so the three inserts need a single allocation.
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.Bytes().begin(), addr.Bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace ferrox::transport::socks5
