/*
 * Turns the bytes after the handshake into typed sessions, datagrams and multiplexed streams.
 * ReadServerSession consumes the session message and tells the caller which protocol follows on
 * the same connection. TCP targets, datagram addresses and multiplex stream payloads all pass
 * through EncodeAddress and DecodeAddress, so a change to that form reaches all three. Datagram
 * framing has no resynchronisation marker: a reader must consume exactly the announced lengths,
 * and writers on one connection must not interleave.
 */
#include "transport/sudoku/session.hpp"

#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "common/buf/buffer.hpp"
#include "common/net/netip.hpp"
#include "common/net/read_full.hpp"
#include "log/log.hpp"

namespace ferrox::transport::sudoku {

namespace net = common::net;

namespace {

enum AddrType : uint8_t { kAddrIPv4 = 1, kAddrDomain = 3, kAddrIPv6 = 4 };

std::span<const uint8_t> AsU8(std::span<const std::byte> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The whole text must be digits. "80x" stops the parser before the end, "70000" fits the integer
// but exceeds 65535, and longer digit strings that overflow are reported through ec.
Result<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return Error::Format("invalid port {}", Quote(text));
  }
  return static_cast<uint16_t>(v);
}

// Reads exactly the payload of `length` bytes and drops it.
Task<Error> Discard(net::Conn& r, size_t length) {
  std::array<std::byte, 4096> sink;
  while (length > 0) {
    // Working in chunks keeps memory fixed whatever the length: 10000 bytes are dropped as 4096,
    // 4096 and 1808.
    const size_t n = std::min(length, sink.size());
    IoResult got = co_await net::ReadFull(r, std::span(sink).first(n));
    if (got.err) co_return got.err;
    length -= n;
  }
  co_return Error{};
}

struct DatagramHead {
  std::string address;
  size_t length = 0;
};

// On success the stream stands at the first payload byte, and the caller must then read or discard
// exactly `length` bytes, or the next header is taken from the middle of a payload. A header of 00
// 07 00 05 announces a 7-byte address and a 5-byte payload.
Task<Result<DatagramHead>> ReadDatagramHead(net::Conn& r) {
  std::array<std::byte, 4> header;
  IoResult got = co_await net::ReadFull(r, header);
  if (got.err) co_return got.err;
  const auto h = AsU8(header);
  const size_t alen = size_t{h[0]} << 8 | h[1];
  const size_t plen = size_t{h[2]} << 8 | h[3];
  if (alen == 0) co_return Error::Format("invalid address length: {}", alen);
  std::vector<std::byte> addr(alen);
  got = co_await net::ReadFull(r, addr);
  if (got.err) co_return got.err;
  auto text = DecodeAddress(AsU8(addr));
  if (!text) co_return Error::Wrap("decode address", text.error());
  co_return DatagramHead{std::move(*text), plen};
}

// An IP endpoint of a datagram's address text; names do not parse.
Result<net::AddrPort> DatagramAddr(std::string_view text) {
  auto ap = TRY(net::AddrPort::Parse(text));
  // DecodeAddress unmaps binary addresses but copies a name as it stands, so a name spelled as a
  // mapped IPv6 literal is brought to IPv4 only here.
  ap.addr = ap.addr.Unmap();
  return ap;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddress(std::string_view address) {
  auto hp = TRY(net::SplitHostPort(address));
  const uint16_t port = TRY(ParsePort(hp.port));
  std::string_view host = hp.host;
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::vector<uint8_t> out;
  if (auto ip = net::IPAddr::TryParse(host)) {
    const net::IPAddr a = ip->Unmap();
    out.push_back(a.Is4() ? kAddrIPv4 : kAddrIPv6);
    out.insert(out.end(), a.data(), a.data() + a.size());
  } else {
    // The length is sent in one byte, so a longer name would be cut by the cast below and the
    // reader would look for the port in the wrong place.
    if (host.size() > 255) return Error::New("domain too long");
    out.push_back(kAddrDomain);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

Result<std::string> DecodeAddress(std::span<const uint8_t> data) {
  if (data.empty()) return Error::EOF_();
  // `off` is where the host starts: 1 after a type byte, 2 when a name's length byte follows it.
  size_t host_len = 0, off = 1;
  switch (data[0]) {
    case kAddrIPv4: host_len = 4; break;
    case kAddrIPv6: host_len = 16; break;
    case kAddrDomain:
      if (data.size() < 2) return Error::UnexpectedEOF();
      host_len = data[1];
      off = 2;
      break;
    default:
      return Error::Format("unknown address type: {}", data[0]);
  }
  // One check covers the host and the two port bytes, so the reads below stay inside `data`. An
  // IPv4 target needs 1 + 4 + 2 = 7 bytes.
  if (data.size() < off + host_len + 2) return Error::UnexpectedEOF();
  const uint8_t* h = data.data() + off;
  std::string host;
  if (data[0] == kAddrDomain) {
    host.assign(reinterpret_cast<const char*>(h), host_len);
  } else {
    host = net::IPAddr::FromSlice(h, host_len).Unmap().String();
  }
  const unsigned port = unsigned{h[host_len]} << 8 | h[host_len + 1];
  return net::JoinHostPort(host, std::to_string(port));
}

Task<Result<ServerSession>> ReadServerSession(net::ConnPtr conn, const HandshakeMeta* meta) {
  if (!conn) co_return Error::New("nil conn");
  ServerSession s;
  s.conn = conn;
  if (meta) s.user_hash = meta->user_hash;
  KIPMessage msg;
  // Keep-alives may come in any number before the session message; a read error ends the loop
  // through CO_TRY.
  do {
    CO_TRY(msg, co_await ReadKIPMessage(conn.get()));
  } while (msg.type == static_cast<uint8_t>(KIPType::kKeepAlive));
  switch (static_cast<KIPType>(msg.type)) {
    case KIPType::kOpenTCP: {
      // Only this message type has its payload decoded here. For the other two kinds `target`
      // stays empty, and addresses arrive later with each datagram or stream.
      auto target = DecodeAddress(msg.payload);
      if (!target) co_return Error::Wrap("decode target address failed", target.error());
      s.type = SessionType::kTCP;
      s.target = std::move(*target);
      co_return s;
    }
    case KIPType::kStartMux:
      s.type = SessionType::kMultiplex;
      co_return s;
    case KIPType::kStartUoT:
      s.type = SessionType::kUoT;
      co_return s;
    default:
      co_return Error::Format("unknown kip message: {}", msg.type);
  }
}

Task<Error> WriteDatagram(net::Conn& w, std::string_view address, std::span<const std::byte> payload) {
  auto addr = EncodeAddress(address);
  if (!addr) co_return Error::Wrap("encode address", addr.error());
  // Both sizes must fit the 16-bit header fields. The checks run before the first write, so a
  // refused datagram leaves nothing on the stream.
  if (addr->empty() || addr->size() > 65535) co_return Error::Format("address too long: {}", addr->size());
  if (payload.size() > 65535) co_return Error::Format("payload too large: {}", payload.size());
  const std::array<uint8_t, 4> header{static_cast<uint8_t>(addr->size() >> 8), static_cast<uint8_t>(addr->size()),
                                     static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  IoResult r = co_await w.Write(std::as_bytes(std::span(header)));
  if (!r.err) r = co_await w.Write(std::as_bytes(std::span(*addr)));
  // An empty payload is valid: its header carries length 0 and only two writes are made.
  if (!r.err && !payload.empty()) r = co_await w.Write(payload);
  co_return r.err;
}

Task<Result<Datagram>> ReadDatagram(net::Conn& r) {
  CO_TRY(DatagramHead head, co_await ReadDatagramHead(r));
  Datagram d{std::move(head.address), std::vector<std::byte>(head.length)};
  if (head.length > 0) {
    IoResult got = co_await net::ReadFull(r, d.payload);
    if (got.err) co_return got.err;
  }
  co_return d;
}

Task<net::PacketConn::ReadFromResult> UoTPacketConn::ReadFrom(std::span<std::byte> buf) {
  for (;;) {
    auto head = co_await ReadDatagramHead(*conn_);
    if (!head) co_return ReadFromResult{0, {}, head.error()};
    auto addr = DatagramAddr(head->address);
    // The size check comes before the address check, so an oversized datagram fails with the
    // short-buffer error even when its address is a name. The payload is drained first, so the
    // next call starts at a header.
    if (buf.size() < head->length) {
      if (Error e = co_await Discard(*conn_, head->length)) co_return ReadFromResult{0, {}, e};
      co_return ReadFromResult{0, {}, common::buf::ErrShortBuffer()};
    }
    if (!addr) {
      // The payload of a skipped datagram still has to be consumed before the loop reads another
      // header.
      if (Error e = co_await Discard(*conn_, head->length)) co_return ReadFromResult{0, {}, e};
      log::Debugln("[Sudoku][UoT] discard datagram with invalid address {}: {}", head->address, addr.error());
      continue;
    }
    if (head->length > 0) {
      IoResult got = co_await net::ReadFull(*conn_, buf.first(head->length));
      if (got.err) co_return ReadFromResult{0, {}, got.err};
    }
    co_return ReadFromResult{head->length, net::Addr::Udp(*addr), {}};
  }
}

Task<IoResult> UoTPacketConn::WriteTo(std::span<const std::byte> data, const net::Addr& to) {
  if (to.IsEmpty()) co_return IoResult{0, Error::New("address is nil")};
  // WriteDatagram makes up to three separate writes; the lock holds them together so that
  // concurrent senders cannot mix their headers and payloads. Failing to get the lock is reported
  // as canceled, with nothing written.
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  if (Error e = co_await WriteDatagram(*conn_, to.String(), data)) co_return IoResult{0, e};
  co_return IoResult{data.size(), {}};
}

Task<Result<MultiplexClientPtr>> StartMultiplexClient(net::ConnPtr conn) {
  if (!conn) co_return Error::New("nil conn");
  // The start message goes out on the bare connection before the session takes it over, because
  // the server reads that message before it starts its own session.
  if (Error e = co_await WriteKIPMessage(conn.get(), static_cast<uint8_t>(KIPType::kStartMux), {})) {
    co_return Error::Wrap("write mux start failed", e);
  }
  auto sess = multiplex::Session::NewClient(std::move(conn));
  if (!sess) co_return Error::Wrap("start multiplex session failed", sess.error());
  co_return std::make_shared<MultiplexClient>(std::move(*sess));
}

Task<Result<net::ConnPtr>> MultiplexClient::Dial(context::ContextPtr ctx, std::string target) {
  if (IsClosed()) co_return Error::New("multiplex session is closed");
  if (TrimSpace(target).empty()) co_return Error::New("target address cannot be empty");
  auto addr = EncodeAddress(target);
  if (!addr) co_return Error::Wrap("encode target address failed", addr.error());
  // A context that is already done ends the dial before a stream is opened.
  if (ctx && ctx->IsDone()) co_return ctx->Err();
  CO_TRY(auto stream, co_await sess_->OpenStream(*addr));
  co_return net::ConnPtr(std::move(stream));
}

// The start message must already have been consumed, as ReadServerSession does; otherwise the
// session would take it for its own traffic.
Result<MultiplexServerPtr> AcceptMultiplexServer(net::ConnPtr conn) {
  if (!conn) return Error::New("nil conn");
  auto sess = TRY(multiplex::Session::NewServer(std::move(conn)));
  return std::make_shared<MultiplexServer>(std::move(sess));
}

Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Error::New("nil session");
  CO_TRY(auto a, co_await sess_->AcceptStream());
  auto target = DecodeAddress(a.payload);
  if (!target) {
    // The stream is closed here because the caller gets only the error and has no handle to close
    // it with.
    a.stream->Close();
    co_return target.error();
  }
  co_return Accepted{std::move(a.stream), std::move(*target)};
}

}  // namespace ferrox::transport::sudoku
