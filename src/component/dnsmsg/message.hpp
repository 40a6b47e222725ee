// DNS messages (RFC 1035 wire format) as plain values: parse, pack with name compression,
// truncation to a size limit, and presentation text for logs and the REST DNS query.
//
// Names are held in presentation form with a final dot ("example.com."); bytes that are not
// printable ASCII, and the characters '.' and '\', are escaped (\DDD, \.). The record types the
// engine reads (A, AAAA, CNAME, NS, PTR, MX, SOA, OPT, SVCB, HTTPS) are typed; every other type keeps
// its record data as raw bytes, so a message passes through unchanged.
//
// Every type here is a value: copying a Message copies it deeply. Safe to use from any thread as long
// as one message is not changed while another thread reads it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ferrox::component::dnsmsg {

namespace type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kNS = 2;
inline constexpr uint16_t kCNAME = 5;
inline constexpr uint16_t kSOA = 6;
inline constexpr uint16_t kPTR = 12;
inline constexpr uint16_t kMX = 15;
inline constexpr uint16_t kTXT = 16;
inline constexpr uint16_t kAAAA = 28;
inline constexpr uint16_t kSRV = 33;
inline constexpr uint16_t kOPT = 41;
inline constexpr uint16_t kSVCB = 64;
inline constexpr uint16_t kHTTPS = 65;
inline constexpr uint16_t kANY = 255;
}  // namespace type

inline constexpr uint16_t kClassINET = 1;

namespace rcode {
inline constexpr uint8_t kSuccess = 0;
inline constexpr uint8_t kFormatError = 1;
inline constexpr uint8_t kServerFailure = 2;
inline constexpr uint8_t kNameError = 3;
inline constexpr uint8_t kNotImplemented = 4;
inline constexpr uint8_t kRefused = 5;
}  // namespace rcode

// EDNS option codes with a typed form.
inline constexpr uint16_t kEdnsClientSubnet = 8;

// SVCB parameter keys (RFC 9460).
namespace svckey {
inline constexpr uint16_t kMandatory = 0;
inline constexpr uint16_t kAlpn = 1;
inline constexpr uint16_t kNoDefaultAlpn = 2;
inline constexpr uint16_t kPort = 3;
inline constexpr uint16_t kIPv4Hint = 4;
inline constexpr uint16_t kECH = 5;
inline constexpr uint16_t kIPv6Hint = 6;
}  // namespace svckey

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // the reserved Z bit, kept so a message passes through unchanged
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the 4 header bits; the upper bits travel in the OPT record

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassINET;

  friend bool operator==(const Question&, const Question&) = default;
};

struct RawData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
struct AData {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AAAAData {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};
// CNAME, NS and PTR: a single name.
struct NameData {
  std::string target;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct SOAData {
  std::string ns;
  std::string mbox;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minttl = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The client-subnet option (RFC 7871).
struct ClientSubnet {
  uint16_t family = 1;  // 1 IPv4, 2 IPv6
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;
  std::vector<uint8_t> address;  // the full 4 or 16 bytes; packing keeps only the prefix bytes
  friend bool operator==(const ClientSubnet&, const ClientSubnet&) = default;
};

// The OPT pseudo-record: the record's class is the UDP payload size and its TTL carries the upper
// rcode bits, the version and the flags; those live here so that the record's own class and TTL
// fields are ignored for OPT.
struct OPTData {
  uint16_t udp_size = 0;
  uint8_t extended_rcode = 0;
  uint8_t version = 0;
  bool dnssec_ok = false;
  uint16_t flags_rest = 0;  // the 15 flag bits after DO
  std::vector<EdnsOption> options;

  // The first client-subnet option in its typed form, if it has one and it is well formed.
  std::optional<ClientSubnet> GetClientSubnet() const;
  // Replaces every client-subnet option by this one.
  void SetClientSubnet(const ClientSubnet& subnet);

  friend bool operator==(const OPTData&, const OPTData&) = default;
};

struct SvcParam {
  uint16_t key = 0;
  std::vector<uint8_t> value;
  friend bool operator==(const SvcParam&, const SvcParam&) = default;
};

// SVCB and HTTPS records (the same layout).
struct SVCBData {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcParam> params;

  const SvcParam* Find(uint16_t key) const;
  // The ECH configuration list, when the record publishes one.
  std::optional<std::vector<uint8_t>> ECHConfig() const;

  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};

using RData = std::variant<RawData, AData, AAAAData, NameData, MXData, SOAData, OPTData, SVCBData>;

struct RR {
  std::string name;
  uint16_t rrtype = 0;
  uint16_t rrclass = kClassINET;
  uint32_t ttl = 0;
  RData data;

  // The record data in presentation form ("192.0.2.1", "10 mail.example.", …).
  std::string DataString() const;
  // One zone-file line: name, TTL, class, type, data, separated by tabs.
  std::string String() const;

  friend bool operator==(const RR&, const RR&) = default;
};

// Bytes packed into a caller's area, or into a buffer of their own when the area was too small.
class Packed {
 public:
  Packed() = default;
  std::span<const uint8_t> bytes() const {
    return in_place_ ? std::span<const uint8_t>(area_, size_) : std::span<const uint8_t>(owned_);
  }
  const uint8_t* data() const { return bytes().data(); }
  size_t size() const { return in_place_ ? size_ : owned_.size(); }
  bool InPlace() const { return in_place_; }

 private:
  friend class Packer;
  const uint8_t* area_ = nullptr;
  size_t size_ = 0;
  bool in_place_ = false;
  std::vector<uint8_t> owned_;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> authority;
  std::vector<RR> additional;
  // Whether Pack compresses names.
  bool compress = false;

  // Parses one message; bytes after it are ignored.
  static Result<Message> Parse(std::span<const uint8_t> wire);

  Result<std::vector<uint8_t>> Pack() const;
  // Packs into `area` when the message fits there, otherwise into a new buffer.
  Result<Packed> PackInto(std::span<uint8_t> area) const;
  // The packed length under the current compression setting (0 when the message cannot be packed).
  size_t Len() const;

  // Drops the records that do not fit into `size` bytes (answers first kept, then authority, then
  // additional; the OPT record is always kept) and sets the truncated flag when any was dropped.
  void Truncate(size_t size);

  // A deep copy (the same as copying the value; named for callers that want to say so).
  Message Copy() const { return *this; }

  // The first OPT record's data, or nullptr.
  const OPTData* GetOPT() const;
  OPTData* GetOPT();
  // The full response code: the header's 4 bits and the OPT record's upper bits.
  uint16_t Rcode() const;

  // Multi-line presentation text for logs.
  std::string String() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// "A", "AAAA", … or "TYPE<n>"; "IN" or "CLASS<n>"; "NOERROR", "SERVFAIL", … or the number.
std::string TypeString(uint16_t t);
std::string ClassString(uint16_t c);
std::string RcodeString(uint16_t r);
std::string OpcodeString(uint8_t op);

// A name in its canonical presentation form: a final dot added when missing.
std::string Fqdn(std::string_view name);

// A one-question query with recursion desired.
Message NewQuery(std::string_view name, uint16_t qtype, uint16_t id = 0);

}  // namespace ferrox::component::dnsmsg
