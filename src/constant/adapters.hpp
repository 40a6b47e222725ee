// The outbound side: adapter kinds, the chain of adapter names a dialed connection carries, the
// adapter and proxy interfaces, and the dialed stream and datagram connections.
//
// Proxy, ProxyAdapter and Dialer objects are shared by every connection task and must accept
// concurrent calls. A dialed Conn is read by one task while another writes it (the two relay
// directions).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "constant/enum_text.hpp"
#include "constant/fwd.hpp"
#include "constant/metadata.hpp"

namespace ferrox::common::json {
class Writer;
}

namespace ferrox::constant {

// The kind of an outbound adapter; its text is the "type" the REST API and the action channel show.
enum class AdapterType : int {
  kDirect = 0,
  kReject = 1,
  kRejectDrop = 2,
  kCompatible = 3,
  kPass = 4,  // never dialed: rule matching skips a rule whose target is of this kind
  kDns = 5,
  kRelay = 6,
  kSelector = 7,
  kFallback = 8,
  kURLTest = 9,
  kLoadBalance = 10,
  kShadowsocks = 11,
  kShadowsocksR = 12,
  kSnell = 13,
  kSocks5 = 14,
  kHttp = 15,
  kVmess = 16,
  kVless = 17,
  kTrojan = 18,
  kHysteria = 19,
  kHysteria2 = 20,
  kWireGuard = 21,
  kTuic = 22,
  kSsh = 23,
  kMieru = 24,
  kAnyTLS = 25,
  kSudoku = 26,
  kMasque = 27,
  kTrustTunnel = 28,
};

// "Direct", "Reject" …; "Unknown" otherwise.
std::string_view String(AdapterType t);

// Adapter names in the order they were appended: the adapter that dialed first, then each group
// that handed the connection on, so the last is the outermost group (normally the rule's target).
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" for an empty chain, the only name for one, else "last[first]" (names between are not
  // shown): a group Auto that chose node-1 gives "Auto[node-1]".
  std::string String() const;
  // The first element (the adapter nearest the destination), "" for an empty chain.
  std::string Last() const;
  // A JSON list of the names.
  void WriteJSON(common::json::Writer& w) const;
};

// A chain as connections keep it: immutable, and shared by the connections dialed alike.
using ChainRef = std::shared_ptr<const Chain>;
// A chain with the names of `chain`: one that this thread made recently when one has the same
// names, else a new one.
ChainRef ShareChain(Chain chain);

// One URL-test result.
struct DelayHistory {
  ferrox::Time Time;   // when the test ran
  uint16_t Delay = 0;  // milliseconds; 0 for a failed test
  // {"time": RFC 3339 with trailing fraction zeros dropped, "delay": n}
  void WriteJSON(common::json::Writer& w) const;
};

// Health state of a proxy for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;  // oldest first
  // {"alive": b, "history": [...]}
  void WriteJSON(common::json::Writer& w) const;
};

// Facts about an adapter that the API shows and the connection chains record.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;  // TCP Fast Open
  bool MPTCP = false;
  bool SMUX = false;      // stream multiplexing
  std::string Interface;  // bound interface name
  int RoutingMark = 0;
  std::string ProviderName;  // the proxy provider that supplied the proxy; "" for configured ones
  std::string DialerProxy;   // the proxy this adapter dials through
};

class ProxyAdapter;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
class Proxy;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain part shared by dialed connections. AppendToChains is called by the dialing task;
// Chains and ProviderChains may be read from any thread (the statistics snapshot).
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();
  // Appends the adapter's Name to the chain and the ProviderName of its ProxyInfo (possibly "")
  // to the provider chain, so both always have the same length.
  virtual void AppendToChains(const ProxyAdapter& adapter);
  virtual Chain Chains() const;
  virtual Chain ProviderChains() const;
  // The host (without port) of the remote end the connection reached.
  virtual std::string RemoteDestination() const = 0;
  // Keeps `ref` alive as long as the connection (an outdated adapter stays open while its
  // connections run).
  void KeepAlive(std::shared_ptr<const void> ref);

 private:
  struct State;  // the chains and what KeepAlive holds, under a four-byte lock
  // Made by the first AppendToChains or KeepAlive: the wrappers that forward the chain to the
  // connection beneath them never fill their own, and an idle connection holds several.
  State& Made();

  std::atomic<State*> state_{nullptr};
};

// A dialed stream connection.
class Conn : public common::net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// A dialed datagram session. WaitReadFrom hands back each datagram with its pooled put-back.
class PacketConn : public common::net::PacketConn, public Connection {
 public:
  // Makes sure the record's DstIP is set the way this outbound resolves names; called before the
  // first WriteTo.
  virtual Task<Error> ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// The dial surface handed to adapters and DNS clients.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, std::string network,
                                                         std::string address) = 0;
  virtual Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string network,
                                                                std::string address,
                                                                common::net::AddrPort remote) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// An outbound adapter (the protocol adapters and the groups). Members whose name is also a type
// name (ProxyInfo, DelayHistory) return the qualified type; overrides must spell it qualified.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // The server address as host and port text; "" for adapters without a server.
  virtual std::string Addr() const = 0;
  // Releases the adapter's long-lived resources.
  virtual Error Close() = 0;
  // Opens a stream to the record's destination through this adapter.
  virtual Task<Result<ConnPtr>> DialContext(context::ContextPtr ctx, MetadataPtr metadata) = 0;
  // True when the adapter carries IP packets and needs an IP destination: the caller then resolves
  // the host itself and clears Host before dialing.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  // Opens a datagram session through this adapter.
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, MetadataPtr metadata) = 0;
  // The JSON object the API shows; plain adapters give {"type": <AdapterType text>, "id": <id>}.
  virtual Result<std::string> MarshalJSON() const = 0;
  // The configured name, by which the proxy table and rule targets refer to the proxy.
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // False makes UDP rule matching skip this target.
  virtual bool SupportUDP() const = 0;
  // Whether the adapter can carry UDP over a stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member that would carry this record now (`touch` also marks the group's
  // providers as used); nullptr for a plain adapter.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// A ProxyAdapter with health state.
class Proxy : public ProxyAdapter {
 public:
  // The wrapped adapter.
  virtual ProxyAdapterPtr Adapter() const = 0;
  // The state for that test URL when one exists, else the overall alive flag.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // At most 10 results, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // Test URL to its state.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay for that URL; 65535 when there is none, when it is 0 or when the proxy is not
  // alive for it.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Measures the delay to `url` in milliseconds; a status outside `expected` is an error.
  virtual Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                         const common::utils::IntRanges<uint16_t>& expected) = 0;
};

}  // namespace ferrox::constant

FERROX_FORMAT_AS_STRING(ferrox::constant::AdapterType);
