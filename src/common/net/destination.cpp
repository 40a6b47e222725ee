/*
 * Converts destinations to and from the type-byte address form, with field positions taken from
 * one AddrTypes. AddrSize holds the sizing rule: DecodeAddr uses it to check that a buffer is
 * complete, ReadAddrBytes to learn how many bytes are still to come from the connection.
 * AppendAddr writes the layout those functions expect, so a change of layout has to be made in all
 * of them.
 */
#include "common/net/destination.hpp"

#include "common/net/destination_read.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::common::net {

namespace {

// Type byte, address bytes and port; the sum is the same when the port comes first.
constexpr size_t kIPv4Size = 1 + 4 + 2;
constexpr size_t kIPv6Size = 1 + 16 + 2;

// The first byte is the high one: 0x01 0xBB gives 443. The caller makes sure that at + 1 lies
// inside `b`.
uint16_t PortAt(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
// Where the type byte stands: behind the port when the port comes first.
size_t TypeAt(const AddrTypes& types) { return types.port_first ? 2 : 0; }

}  // namespace

Destination Destination::FromHost(std::string_view host, uint16_t port) {
  if (auto ip = IPAddr::TryParse(host)) return FromIP(ip->WithZone(""), port);
  return {std::string(host), {}, port};
}

std::string Destination::String() const {
  return JoinHostPort(IsName() ? name : ip.String(), std::to_string(port));
}

bool AppendAddr(std::vector<uint8_t>& out, const Destination& d, const AddrTypes& types) {
  // Checked before the first insert, so a refusal cannot leave half an address in `out`.
  if (d.IsName() && d.name.size() > 255) return false;
  const uint8_t port[2] = {static_cast<uint8_t>(d.port >> 8), static_cast<uint8_t>(d.port)};
  if (types.port_first) out.insert(out.end(), port, port + 2);
  if (d.IsName()) {
    out.push_back(types.name);
    out.push_back(static_cast<uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  } else if (d.ip.Is4()) {
    out.push_back(types.ipv4);
    const auto v4 = d.ip.As4Bytes();
    out.insert(out.end(), v4.begin(), v4.end());
  } else {
    out.push_back(types.ipv6);
    const auto& v6 = d.ip.As16Bytes();
    out.insert(out.end(), v6.begin(), v6.end());
  }
  if (!types.port_first) out.insert(out.end(), port, port + 2);
  return true;
}

size_t AddrSize(std::span<const uint8_t> b, const AddrTypes& types) {
  const size_t at = TypeAt(types);
  if (b.size() <= at) return 0;
  if (b[at] == types.ipv4) return kIPv4Size;
  if (b[at] == types.ipv6) return kIPv6Size;
  // Type, length and two port bytes surround the name, so "example.com" (11 bytes) gives 15. The
  // bound check keeps the length byte inside `b`.
  if (b[at] == types.name && b.size() > at + 1) return size_t(b[at + 1]) + 4;
  return 0;
}

std::optional<Destination> DecodeAddr(std::span<const uint8_t> b, const AddrTypes& types) {
  const size_t size = AddrSize(b, types);
  if (size == 0 || b.size() < size) return std::nullopt;
  const size_t at = TypeAt(types);
  // A port at the end fills the last two bytes: index 5 of a 7-byte IPv4 address.
  const uint16_t port = PortAt(b, types.port_first ? 0 : size - 2);
  if (b[at] == types.name) {
    return Destination{std::string(reinterpret_cast<const char*>(b.data() + at + 2), b[at + 1]), {}, port};
  }
  // Taking off the type and port leaves 4 or 16 address bytes.
  return Destination{{}, IPAddr::FromSlice(b.data() + at + 1, size - 3), port};
}

Task<Result<std::vector<uint8_t>>> ReadAddrBytes(Conn& conn, const AddrTypes& types) {
  // The type byte (behind the port when that comes first), and for a name its length byte, tell
  // the size of the rest.
  const size_t at = TypeAt(types);
  std::vector<uint8_t> b(at + 1);
  if (IoResult r = co_await ReadFull(conn, std::as_writable_bytes(std::span(b))); r.err) co_return r.err;
  if (b[at] == types.name) {
    b.resize(at + 2);
    if (IoResult r = co_await ReadFull(conn, std::as_writable_bytes(std::span(b).subspan(at + 1))); r.err) {
      co_return r.err;
    }
  }
  const size_t size = AddrSize(b, types);
  if (size == 0) co_return b;
  // Only what is missing gets read: for a SOCKS IPv4 address 1 byte is here and 6 remain.
  const size_t have = b.size();
  b.resize(size);
  if (IoResult r = co_await ReadFull(conn, std::as_writable_bytes(std::span(b).subspan(have))); r.err) co_return r.err;
  co_return b;
}

}  // namespace ferrox::common::net
