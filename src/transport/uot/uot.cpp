/*
 * Frames datagrams as an optional address, a two-byte length and a payload, and carries them over
 * a byte stream. The decoders keep no state: they look at the bytes at hand and return a result,
 * an error or the total size they need, and the caller reads more and decodes again from the
 * start. UotConn runs that loop over one buffer that keeps partial items between calls, and a
 * version 2 server takes the request from the same buffer before its first datagram. Writers build
 * a whole frame in a shared buffer under a lock and send it with one write.
 */
#include "transport/uot/uot.hpp"

#include <cstring>

#include "common/net/read_full.hpp"

namespace ferrox::transport::uot {

namespace net = common::net;
namespace socks5 = transport::socks5;

namespace {

// The two tables put the same layout after the type byte; only the type values differ.
std::optional<uint8_t> DatagramTypeOf(uint8_t socks_type) {
  // SOCKS types 1, 3 and 4 become 0, 2 and 1. Anything else gives nullopt instead of passing
  // through, since the same number can mean another type in the other table.
  switch (socks_type) {
    case socks5::kAtypIPv4: return kDatagramIPv4;
    case socks5::kAtypIPv6: return kDatagramIPv6;
    case socks5::kAtypDomainName: return kDatagramDomain;
  }
  return std::nullopt;
}
std::optional<uint8_t> SocksTypeOf(uint8_t datagram_type) {
  switch (datagram_type) {
    case kDatagramIPv4: return socks5::kAtypIPv4;
    case kDatagramIPv6: return socks5::kAtypIPv6;
    case kDatagramDomain: return socks5::kAtypDomainName;
  }
  return std::nullopt;
}

// A name is written as it is (never parsed as "host:port" text), unless it is an IP literal.
Result<socks5::Addr> SocksForm(const net::Addr& addr) {
  if (const net::AddrPort* ap = addr.IP(); ap && ap->addr.IsValid()) return socks5::AddrFromStdAddrPort(*ap);
  if (addr.IsDomain()) {
    const std::string& host = addr.Host();
    // A name that is really an IP literal is sent in the IP form, so the peer has nothing to
    // resolve.
    if (auto ip = net::IPAddr::TryParse(host)) return socks5::AddrFromStdAddrPort({*ip, addr.Port()});
    // The name's length travels in one byte, hence 1 to 255; anything else ends in the error
    // below.
    if (!host.empty() && host.size() <= 255) {
      std::vector<uint8_t> b{socks5::kAtypDomainName, static_cast<uint8_t>(host.size())};
      b.insert(b.end(), host.begin(), host.end());
      // The port goes out high byte first: 443 becomes 0x01 0xBB.
      b.push_back(static_cast<uint8_t>(addr.Port() >> 8));
      b.push_back(static_cast<uint8_t>(addr.Port()));
      return socks5::Addr(std::move(b));
    }
  }
  return Error::Format("UoT: cannot encode address {}", addr.String());
}

// `need` counts from the start of the item, not the bytes still missing.
Decoded NeedMore(size_t need) { return {Decoded::kNeedMore, 0, need}; }
Decoded Fail(std::string text) { return {Decoded::kError, 0, 0, Error::New(std::move(text))}; }

// The address at the front of `in` whose type, already mapped to the SOCKS table, is
// `socks_type` (the wire showed `shown_type`).
Decoded DecodeAddr(std::span<const uint8_t> in, uint8_t socks_type, uint8_t shown_type) {
  // The full size is type, address and port: 1+4+2 = 7 for IPv4 and 1+16+2 = 19 for IPv6. A domain
  // adds a length byte, so "example.com" with 11 characters takes 4+11 = 15.
  size_t need = 0;
  switch (socks_type) {
    case socks5::kAtypIPv4: need = 7; break;
    case socks5::kAtypIPv6: need = 19; break;
    case socks5::kAtypDomainName:
      // The length byte must be present before the full size can be known, so a domain can ask for
      // more twice.
      if (in.size() < 2) return NeedMore(2);
      if (in[1] == 0) return Fail("UoT: empty domain name");
      need = 4 + in[1];
      break;
    default: return Fail(fmt::format("UoT: unknown address type {}", shown_type));
  }
  if (in.size() < need) return NeedMore(need);
  Decoded d{Decoded::kOk, need};
  // The port is the last two bytes in all three forms, so one expression serves them all.
  const uint16_t port = static_cast<uint16_t>(in[need - 2] << 8 | in[need - 1]);
  if (socks_type == socks5::kAtypIPv4) {
    d.addr = net::Addr::Udp({net::IPAddr::V4(in[1], in[2], in[3], in[4]), port});
  } else if (socks_type == socks5::kAtypIPv6) {
    std::array<uint8_t, 16> v6;
    std::memcpy(v6.data(), &in[1], 16);
    d.addr = net::Addr::Udp({net::IPAddr::V6(v6), port});
  } else {
    d.addr = net::Addr("udp", std::string(reinterpret_cast<const char*>(&in[2]), in[1]), port);
  }
  return d;
}

std::span<const uint8_t> U8(std::span<const std::byte> s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

int VersionOfDestination(std::string_view host) {
  if (host == kMagicV1) return 1;
  if (host == kMagicV2) return 2;
  return 0;
}

// The address is encoded in full before `out` is touched, so a failure leaves `out` as it was.
Error AppendRequestAddr(const net::Addr& addr, std::vector<std::byte>& out) {
  auto a = SocksForm(addr);
  if (!a) return a.error();
  auto bytes = a->AsBytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Error AppendDatagramAddr(const net::Addr& addr, std::vector<std::byte>& out) {
  const size_t at = out.size();
  if (Error e = AppendRequestAddr(addr, out)) return e;
  // Both forms differ in the type byte alone, so it is replaced in place. `at` is needed because
  // `out` may already hold other bytes, such as a request.
  out[at] = static_cast<std::byte>(*DatagramTypeOf(static_cast<uint8_t>(out[at])));
  return {};
}

Error AppendDatagram(std::span<const std::byte> payload, const net::Addr* addr, std::vector<std::byte>& out,
                     AddrTable table) {
  if (payload.size() > kMaxPayload) return Error::Format("UoT: datagram of {} bytes is too large", payload.size());
  const size_t at = out.size();
  if (addr) {
    Error e = table == AddrTable::kSocks ? AppendRequestAddr(*addr, out) : AppendDatagramAddr(*addr, out);
    if (e) {
      // Brings `out` back to its length at entry, so a failed call leaves no part of a frame
      // behind.
      out.resize(at);
      return e;
    }
  }
  // The length is written high byte first: 300 becomes 0x01 0x2C. The size check above keeps it
  // within two bytes.
  out.push_back(static_cast<std::byte>(payload.size() >> 8));
  out.push_back(static_cast<std::byte>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Decoded DecodeDatagram(std::span<const std::byte> in, bool with_addr, AddrTable table) {
  Decoded d{Decoded::kOk};
  size_t at = 0;
  if (with_addr) {
    if (in.empty()) return NeedMore(1);
    const auto type = static_cast<uint8_t>(in[0]);
    // An unknown datagram type maps to 0, which DecodeAddr refuses; the original byte is passed
    // along for the error text.
    Decoded a = DecodeAddr(U8(in), table == AddrTable::kSocks ? type : SocksTypeOf(type).value_or(0), type);
    if (a.status != Decoded::kOk) return a;
    d.addr = std::move(a.addr);
    at = a.consumed;
  }
  // Each missing part raises the total asked for. An IPv4 datagram with 100 bytes of payload asks
  // for 1, 7, 9 and then 109 bytes, and consumes 109.
  if (in.size() < at + 2) return NeedMore(at + 2);
  const size_t len = static_cast<size_t>(in[at]) << 8 | static_cast<size_t>(in[at + 1]);
  if (in.size() < at + 2 + len) return NeedMore(at + 2 + len);
  // A view into `in`, not a copy, so it lasts only as long as the caller's buffer stays unchanged.
  d.payload = in.subspan(at + 2, len);
  d.consumed = at + 2 + len;
  return d;
}

Decoded DecodeRequest(std::span<const std::byte> in) {
  if (in.empty()) return NeedMore(1);
  const auto flag = static_cast<uint8_t>(in[0]);
  if (flag > 1) return Fail(fmt::format("UoT: unknown connect flag {}", flag));
  if (in.size() < 2) return NeedMore(2);
  const auto type = static_cast<uint8_t>(in[1]);
  Decoded a = DecodeAddr(U8(in.subspan(1)), type, type);
  // DecodeAddr counted from the type byte, so the flag byte in front is added: an IPv4 request
  // needs 7+1 = 8 bytes. The consumed size is corrected the same way below.
  if (a.status == Decoded::kNeedMore) return NeedMore(a.need + 1);
  if (a.status == Decoded::kError) return a;
  a.consumed += 1;
  a.connect = flag == 1;
  return a;
}

Task<Result<Request>> ReadRequest(net::Conn& stream) {
  // Each step asks for exactly the bytes the decoder needs next, so nothing past the request is read.
  std::vector<std::byte> buf;
  for (;;) {
    Decoded d = DecodeRequest(buf);
    if (d.status == Decoded::kOk) co_return Request{d.connect, std::move(d.addr)};
    if (d.status == Decoded::kError) co_return d.err;
    const size_t have = buf.size();
    // `need` is larger than what is buffered, so every round makes progress; an IPv4 request is
    // read in steps up to 1, 2 and 8 bytes.
    buf.resize(d.need);
    auto r = co_await net::ReadFull(stream, std::span<std::byte>(buf).subspan(have));
    // An end of stream before the first byte stays a plain EOF; after that the request was cut
    // short.
    if (r.err) co_return r.err.IsEOF() && have > 0 ? Error::UnexpectedEOF() : r.err;
  }
}

// ---- UotConn ----

UotConn::UotConn(net::ConnPtr stream, Options options) : stream_(std::move(stream)), options_(std::move(options)) {
  // Versions 1 and 0 have no request, so it counts as done from the start. A version 2 server
  // leaves the destination and connect flag unset until NextDatagram has read them.
  if (options_.version == 1) {
    request_done_ = true;
    if (options_.server) destination_ = net::Addr::Udp({net::IPAddr::V4(0, 0, 0, 0), 0});
  } else if (options_.version == 0) {
    request_done_ = true;
    destination_ = options_.destination;
    connect_ = options_.connect;
  } else if (!options_.server) {
    destination_ = options_.destination;
    connect_ = options_.connect;
  }
}

UotConn::~UotConn() { stream_->Close(); }

template <typename DecodeFn>
Task<Decoded> UotConn::Next(DecodeFn decode) {
  for (;;) {
    Decoded d = decode(std::span<const std::byte>(rbuf_.data() + rstart_, rend_ - rstart_));
    if (d.status != Decoded::kNeedMore) co_return d;
    // Unread bytes move to the front only when more input is needed. A payload returned earlier
    // points into this buffer and becomes invalid here or when the buffer grows.
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    }
    // Sized by the announced length (at most an address and 65535 bytes), never by a fixed buffer
    // that would cut larger datagrams.
    if (rbuf_.size() < std::max<size_t>(d.need, 4096)) rbuf_.resize(std::max<size_t>(d.need, 4096));
    // Fills the free space after the buffered bytes, so one read may bring several datagrams; the
    // rest waits for later calls.
    auto r = co_await stream_->Read(std::span<std::byte>(rbuf_.data() + rend_, rbuf_.size() - rend_));
    rend_ += r.n;
    // Bytes that arrive together with an error are decoded first, and the error is left to a later
    // read.
    if (r.err && r.n == 0) {
      Decoded failed{Decoded::kError};
      // EOF between two items is a normal end; with part of an item buffered it is unexpected.
      failed.err = (r.err.IsEOF() && rend_ > rstart_) ? Error::UnexpectedEOF() : r.err;
      co_return failed;
    }
  }
}

Task<Decoded> UotConn::NextDatagram() {
  // Only a server reads a request; a client may read before its own lazy request has gone out.
  if (options_.server && !request_done_) {
    Decoded req = co_await Next(DecodeRequest);
    if (req.status != Decoded::kOk) {
      req.err = Error::Wrap("read UoT request", req.err);
      co_return req;
    }
    // Skips the request only, as datagram bytes may have arrived behind it.
    rstart_ += req.consumed;
    destination_ = std::move(req.addr);
    connect_ = req.connect;
    request_done_ = true;
  }
  // Evaluated after the request has been read, because on a server that is what sets connect_.
  const bool with_addr = WithAddr();
  const AddrTable table = options_.table;
  Decoded d = co_await Next([with_addr, table](std::span<const std::byte> in) { return DecodeDatagram(in, with_addr, table); });
  if (d.status != Decoded::kOk) co_return d;
  rstart_ += d.consumed;  // the payload stays valid: the buffer moves only on the next read
  if (!with_addr) d.addr = destination_;
  co_return d;
}

Task<net::PacketConn::ReadFromResult> UotConn::ReadFrom(std::span<std::byte> buf) {
  Decoded d = co_await NextDatagram();
  if (d.status != Decoded::kOk) co_return ReadFromResult{0, {}, d.err};
  // A shorter `buf` cuts the datagram, and the remainder is lost because the frame is already
  // consumed.
  const size_t n = std::min(buf.size(), d.payload.size());
  if (n) std::memcpy(buf.data(), d.payload.data(), n);
  co_return ReadFromResult{n, std::move(d.addr), {}};
}

Task<net::PacketConn::WaitReadResult> UotConn::WaitReadFrom() {
  Decoded d = co_await NextDatagram();
  WaitReadResult out;
  if (d.status != Decoded::kOk) {
    out.err = d.err;
    co_return out;
  }
  out.addr = std::move(d.addr);
  // An empty datagram is still delivered, with its address, no error and no buffer.
  if (!d.payload.empty()) {
    out.put = common::buf::PooledBuffer::Get(d.payload.size());
    std::memcpy(out.put.data(), d.payload.data(), d.payload.size());
    out.data = out.put.span().first(d.payload.size());
  }
  co_return out;
}

Task<IoResult> UotConn::WriteTo(std::span<const std::byte> data, const net::Addr& to) {
  // Held across the stream write, as it guards wbuf_ and the client's request_done_ as well as the
  // order of frames.
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  wbuf_.clear();
  if (!request_done_ && !options_.server) {
    // The lazy form: the request travels with the first datagram.
    wbuf_.push_back(std::byte{static_cast<uint8_t>(connect_ ? 1 : 0)});
    // Nothing has been sent on this path and request_done_ is still false, so the next call starts
    // again with the request.
    if (Error e = AppendRequestAddr(destination_, wbuf_)) co_return IoResult{0, e};
  }
  // In connect mode `to` is ignored, since the frame carries no address.
  if (Error e = AppendDatagram(data, WithAddr() ? &to : nullptr, wbuf_, options_.table)) co_return IoResult{0, e};
  auto r = co_await stream_->Write(wbuf_);
  if (r.err) co_return IoResult{0, r.err};
  // Set only after a successful write, so a datagram that fails to encode does not lose the
  // request. On a server the flag belongs to the reading side; setting it here would make
  // NextDatagram take the request for a datagram.
  if (!options_.server) request_done_ = true;
  // Reports the payload's size, without the request and framing bytes.
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::uot
