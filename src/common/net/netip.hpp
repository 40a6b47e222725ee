// IP addresses, address-port pairs and prefixes as values. An IPv6 address keeps its zone as text.
// The zero IPAddr is invalid ("no address"), distinct from 0.0.0.0 and ::.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"

namespace ferrox::common::net {

namespace detail {
// An immutable text shared by every copy of the value that holds it (a zone, a network name):
// copies take a reference instead of the characters. Static blocks (count 0) are never counted.
struct SharedTextBlock {
  mutable std::atomic<uint32_t> refs;
  std::string text;
};
// A counted block holding `text`; null for the empty text.
const SharedTextBlock* NewSharedText(std::string text);
inline void Retain(const SharedTextBlock* b) {
  if (b != nullptr && b->refs.load(std::memory_order_relaxed) != 0) b->refs.fetch_add(1, std::memory_order_relaxed);
}
void Release(const SharedTextBlock* b);
const std::string& EmptyText();
}  // namespace detail

// A text that most values share with others: a pointer wide, copies share the characters, and a
// few well-known texts (the network names) are never allocated.
class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(std::string text);
  SharedText(const SharedText& o) : block_(o.block_) { detail::Retain(block_); }
  SharedText(SharedText&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  SharedText& operator=(const SharedText& o) {
    detail::Retain(o.block_);
    detail::Release(std::exchange(block_, o.block_));
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) detail::Release(std::exchange(block_, std::exchange(o.block_, nullptr)));
    return *this;
  }
  ~SharedText() { detail::Release(block_); }

  const std::string& str() const { return block_ != nullptr ? block_->text : detail::EmptyText(); }
  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || a.str() == b.str();
  }

 private:
  const detail::SharedTextBlock* block_ = nullptr;
};

class IPAddr {
 public:
  IPAddr() = default;
  IPAddr(const IPAddr& o) : bytes_(o.bytes_), zone_kind_(o.zone_kind_) { detail::Retain(ZoneBlock()); }
  IPAddr(IPAddr&& o) noexcept : bytes_(o.bytes_), zone_kind_(std::exchange(o.zone_kind_, o.zone_kind_ & kKindMask)) {}
  IPAddr& operator=(const IPAddr& o) {
    detail::Retain(o.ZoneBlock());
    detail::Release(ZoneBlock());
    bytes_ = o.bytes_;
    zone_kind_ = o.zone_kind_;
    return *this;
  }
  IPAddr& operator=(IPAddr&& o) noexcept {
    if (this != &o) {
      detail::Release(ZoneBlock());
      bytes_ = o.bytes_;
      zone_kind_ = std::exchange(o.zone_kind_, o.zone_kind_ & kKindMask);
    }
    return *this;
  }
  ~IPAddr() { detail::Release(ZoneBlock()); }

  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }
  static IPAddr V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  static IPAddr FromAsio(const boost::asio::ip::address& a);
  // Parses dotted IPv4 (no leading zeros) or textual IPv6 (with an optional "%zone", an embedded
  // IPv4 tail allowed); no brackets, no port. Errors read `ParseAddr("x"): why`.
  static Result<IPAddr> Parse(std::string_view text);
  // Parse without an error text: nullopt when the text is not an IP.
  static std::optional<IPAddr> TryParse(std::string_view text);
  // From 4 or 16 raw bytes; invalid for any other length.
  static IPAddr FromSlice(const uint8_t* data, size_t len);

  bool IsValid() const { return kind() != Kind::kInvalid; }
  bool Is4() const { return kind() == Kind::kV4; }
  bool Is6() const { return kind() == Kind::kV6; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; otherwise the address itself.
  IPAddr Unmap() const;
  // The IPv4-mapped form of an IPv4 address; IPv6 addresses unchanged.
  IPAddr As6() const;
  IPAddr WithZone(std::string zone) const;
  const std::string& Zone() const {
    const detail::SharedTextBlock* b = ZoneBlock();
    return b != nullptr ? b->text : detail::EmptyText();
  }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* data() const { return Is4() ? bytes_.data() + 12 : bytes_.data(); }
  size_t size() const { return Is4() ? 4 : Is6() ? 16 : 0; }
  std::array<uint8_t, 4> As4Bytes() const;
  const std::array<uint8_t, 16>& As16Bytes() const { return bytes_; }  // IPv4 in mapped form

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsGlobalUnicast() const;

  // The address one above / below (wrapping gives the invalid address).
  IPAddr Next() const;
  IPAddr Prev() const;

  // "1.2.3.4", "::1", "fe80::1%eth0" (RFC 5952), "::ffff:1.2.3.4" for the IPv4-mapped form;
  // "invalid IP" for the zero value.
  std::string String() const;
  // String() appended to `out`.
  void AppendTo(std::string& out) const;
  boost::asio::ip::address ToAsio() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.kind() == b.kind() && a.bytes_ == b.bytes_ &&
           (a.ZoneBlock() == b.ZoneBlock() || a.Zone() == b.Zone());
  }
  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  // The family in the low bits of the zone's block pointer (blocks are 8-aligned): an address is
  // 24 bytes, and copying one without a zone copies words.
  static constexpr uintptr_t kKindMask = 3;
  Kind kind() const { return static_cast<Kind>(zone_kind_ & kKindMask); }
  const detail::SharedTextBlock* ZoneBlock() const {
    return reinterpret_cast<const detail::SharedTextBlock*>(zone_kind_ & ~kKindMask);
  }
  void SetKind(Kind k) { zone_kind_ = (zone_kind_ & ~kKindMask) | static_cast<uintptr_t>(k); }
  void SetZone(std::string zone);

  std::array<uint8_t, 16> bytes_{};  // IPv4 stored as ::ffff:a.b.c.d
  uintptr_t zone_kind_ = 0;          // SharedTextBlock* | Kind
};

struct AddrPort {
  IPAddr addr;
  uint16_t port = 0;

  bool IsValid() const { return addr.IsValid(); }
  // "1.2.3.4:80", "[::1]:80"; "invalid AddrPort" when the address is unset.
  std::string String() const;
  // "1.2.3.4:80" or "[v6]:80"; IPv6 must be bracketed and IPv4 must not.
  static Result<AddrPort> Parse(std::string_view text);
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with host bits cleared.
  Prefix Masked() const;
  // False for the other family and for addresses with a zone.
  bool Contains(const IPAddr& ip) const;
  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Splits "host:port" (IPv6 hosts in brackets); errors read "address <text>: <why>" with the
// standard reasons ("missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ferrox::common::net

template <>
struct std::hash<ferrox::common::net::IPAddr> {
  size_t operator()(const ferrox::common::net::IPAddr& a) const noexcept;
};
template <>
struct fmt::formatter<ferrox::common::net::IPAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrox::common::net::IPAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
