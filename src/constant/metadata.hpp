// Metadata: the record that describes one proxied connection or UDP session, from the inbound that
// accepts it until it is closed. Inbounds fill it, the routing core rewrites it, rules read it,
// adapters dial from it and the statistics tracker shows it as JSON.
//
// A record belongs to the task that handles its connection and is mutated in place there; nothing
// here locks. Where the routing core needs an independent record (each UDP session), it Clone()s.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "common/net/addr.hpp"
#include "common/net/destination.hpp"
#include "common/net/netip.hpp"
#include "constant/dns.hpp"
#include "constant/enum_text.hpp"
#include "constant/sparse_text.hpp"

namespace ferrox::common::json {
class Writer;
}

namespace ferrox::constant {

// The transport of a connection. Records use tcp and udp; rules and sniffers use kAll for both.
enum class NetWork : int {
  kTCP = 0,
  kUDP = 1,
  kAll = 2,
};

// "tcp", "udp", "all"; "invalid" otherwise. JSON: the same text as a string.
std::string_view String(NetWork n);
void WriteJSON(common::json::Writer& w, NetWork n);

// The kind of inbound that produced a record.
enum class Type : int {
  kHTTP = 0,
  kHTTPS = 1,
  kSocks4 = 2,
  kSocks5 = 3,
  kShadowSocks = 4,
  kVmess = 5,
  kVless = 6,
  kRedir = 7,
  kTProxy = 8,
  kTrojan = 9,
  kTunnel = 10,
  kTun = 11,
  kTuic = 12,
  kHysteria2 = 13,
  kAnyTLS = 14,
  kMieru = 15,
  kSudoku = 16,
  kTrustTunnel = 17,
  // Connections the engine opens for itself: DNS through a proxy, a proxy dialed through another,
  // the engine's own HTTP requests, hand-offs of servers to their fallback or REALITY target.
  kInner = 18,
};

// "HTTP", "HTTPS", "Socks4" …; "Unknown" otherwise. JSON: the same text as a string.
std::string_view String(Type t);
void WriteJSON(common::json::Writer& w, Type t);
// The type whose upper-case keyword ("HTTP", "SOCKS5", "SHADOWSOCKS" …) equals `text` exactly;
// otherwise "unknown type: <text>". Used by the inbound-type rule.
Result<Type> ParseType(std::string_view text);
inline Error UnmarshalText(Type& out, std::string_view text) { return detail::AssignParsed(out, ParseType(text)); }
constexpr std::string_view TypeNameOf(const Type*) { return "Type"; }

// The engine's name, shown as the source of its own connections.
inline constexpr std::string_view kEngineName = "ferrox";

// SOCKS address kinds (AddrType()).
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

// Field names follow the vocabulary of the rules and the front end. Fields whose name is also a
// type name (NetWork, Type, DNSMode) are declared with the qualified type; inside member functions
// the plain name means the field.
struct Metadata : std::enable_shared_from_this<Metadata> {
  constant::NetWork NetWork = constant::NetWork::kTCP;
  constant::Type Type = constant::Type::kHTTP;
  common::net::IPAddr SrcIP;
  common::net::IPAddr DstIP;  // unset while only a host name is known
  // Country codes, filled lazily by geo rules; never filled and empty are distinct.
  SparseList SrcGeoIP;
  SparseList DstGeoIP;
  SparseText SrcIPASN;
  SparseText DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint16_t InPort = 0;
  uint8_t DSCP = 0;
  common::net::IPAddr InIP;  // local address of the inbound socket; InPort above
  std::string InName;        // inbound listener name, such as "DEFAULT-MIXED"
  SparseText InUser;         // user the inbound authenticated, empty when none
  std::string Host;          // destination host name; empty when the destination is an address
  constant::DNSMode DNSMode = constant::DNSMode::kNormal;
  uint32_t Uid = 0;  // owning process's user id; 0 = unknown
  SparseText Process;
  SparseText ProcessPath;
  SparseText SpecialProxy;  // a proxy this connection must use; rule matching is skipped
  SparseText SpecialRules;  // sub-rule list to match instead of the main rules
  std::string RemoteDst;    // the destination as the dialed connection reports it
  common::net::Addr RawSrcAddr;  // as the inbound socket gave it (empty: none); never in JSON
  common::net::Addr RawDstAddr;
  SparseText SniffHost;  // host name found by protocol sniffing


  // Host when set; else the destination address text; else "<nil>".
  std::string String() const;
  // Host-port text of String() and DstPort: "10.0.0.1:80", "[2001:db8::1]:443".
  std::string RemoteAddress() const;
  // Host-port text of SrcIP and SrcPort ("invalid IP:0" when unset).
  std::string SourceAddress() const;
  // The source as connection logs show it: "192.168.1.5:50000(client.exe, uid=1000)"; the
  // engine's name for Inner connections.
  std::string SourceDetail() const;
  common::net::AddrPort AddrPort() const;        // unmapped DstIP and DstPort
  common::net::AddrPort SourceAddrPort() const;  // unmapped SrcIP and SrcPort
  // The address the client dialled, unmapped: the original destination for redirect, transparent
  // and TUN records (their socket is bound to the listener, or there is none), the inbound's own
  // address for every other record. The client's socket has it as its remote end.
  common::net::AddrPort DialledAddrPort() const;
  // A UDP endpoint of AddrPort() for a udp record with DstIP set; nullopt otherwise.
  std::optional<common::net::Addr> UDPAddr() const;
  // What an outbound asks its server for: the Host, else DstIP, else the name "<nil>"; with DstPort.
  // A Host that reads as an IP literal is that IP.
  common::net::Destination Destination() const;
  // The destination as the record holds it: the Host as a name, even one that reads as an IP
  // literal, else DstIP (as it is, zone dropped), else the empty name; with DstPort.
  common::net::Destination HeldDestination() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // SniffHost when set, else Host: domain rules match against this.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost.str(); }
  // kAtypDomainName when Host is set (or nothing is); else kAtypIPv4 or kAtypIPv6.
  uint8_t AddrType() const;
  // A new record with every field copied.
  MetadataPtr Clone() const;
  // For redir-host and hosts records with DstIP set: a Clone() without Host, so that adapters
  // dial the mapped address; otherwise this record itself (a copy when it is not held by a
  // shared_ptr).
  MetadataPtr Pure() const;

  // Sets Host or DstIP, and DstPort, from "host:port" ("[v6]:port"). Fails only when the text has
  // no port or cannot be split, with the host-port splitting error, changing nothing. A port that
  // is not a 16-bit decimal number becomes 0.
  Error SetRemoteAddress(std::string_view hostport);
  // Sets Host (a name) or DstIP (unmapped, the other one cleared), and DstPort.
  void SetDestination(const common::net::Destination& d);
  // Sets the destination from a socket address. An IP endpoint sets DstIP and DstPort (with port
  // 0 it clears Host too); a domain endpoint with a port sets Host and DstPort. A named endpoint
  // without a port (a pipe, a socket path) or an invalid IP fails with "missing port in address",
  // changing nothing. An empty Addr changes nothing.
  Error SetRemoteAddr(const common::net::Addr& addr);
  // Exchanges source and destination addresses, ports, ASN texts and country codes.
  void SwapSrcDst();

  // The front end's JSON form: every key always present, in a fixed order; addresses as text
  // ("" when unset), ports as decimal strings, never-filled lists as null.
  void WriteJSON(common::json::Writer& w) const;
  std::string MarshalJSON() const;
};

}  // namespace ferrox::constant

FERROX_FORMAT_AS_STRING(ferrox::constant::NetWork);
FERROX_FORMAT_AS_STRING(ferrox::constant::Type);
