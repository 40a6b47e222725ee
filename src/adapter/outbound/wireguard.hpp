// The WireGuard adapter (and its obfuscated variant): the engine's TCP connections and UDP sessions
// travel as IP packets of a user-space stack through a tunnel device of our own, whose UDP socket
// is dialed through the adapter's dialer. The device is configured with the set-form configuration
// text on the first dial; a rejected configuration is kept and returned to every later dial.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/resolver/resolver.hpp"
#include "common/netstack/stack.hpp"
#include "common/runtime/async_mutex.hpp"
#include "component/slowdown/slowdown.hpp"
#include "transport/wireguard/device.hpp"

namespace ferrox::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
  FERROX_FIELDS(WireGuardPeerOption,
      FERROX_FIELD(Server, R"(proxy:"server,omitempty")"),
      FERROX_FIELD(Port, R"(proxy:"port,omitempty")"),
      FERROX_FIELD(PublicKey, R"(proxy:"public-key,omitempty")"),
      FERROX_FIELD(PreSharedKey, R"(proxy:"pre-shared-key,omitempty")"),
      FERROX_FIELD(Reserved, R"(proxy:"reserved,omitempty")"),
      FERROX_FIELD(AllowedIPs, R"(proxy:"allowed-ips,omitempty")"))
};

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t ITime = 0;
  FERROX_FIELDS(AmneziaWGOption,
      FERROX_FIELD(JC, R"(proxy:"jc,omitempty")"), FERROX_FIELD(JMin, R"(proxy:"jmin,omitempty")"),
      FERROX_FIELD(JMax, R"(proxy:"jmax,omitempty")"), FERROX_FIELD(S1, R"(proxy:"s1,omitempty")"),
      FERROX_FIELD(S2, R"(proxy:"s2,omitempty")"), FERROX_FIELD(S3, R"(proxy:"s3,omitempty")"),
      FERROX_FIELD(S4, R"(proxy:"s4,omitempty")"), FERROX_FIELD(H1, R"(proxy:"h1,omitempty")"),
      FERROX_FIELD(H2, R"(proxy:"h2,omitempty")"), FERROX_FIELD(H3, R"(proxy:"h3,omitempty")"),
      FERROX_FIELD(H4, R"(proxy:"h4,omitempty")"), FERROX_FIELD(I1, R"(proxy:"i1,omitempty")"),
      FERROX_FIELD(I2, R"(proxy:"i2,omitempty")"), FERROX_FIELD(I3, R"(proxy:"i3,omitempty")"),
      FERROX_FIELD(I4, R"(proxy:"i4,omitempty")"), FERROX_FIELD(I5, R"(proxy:"i5,omitempty")"),
      FERROX_FIELD(J1, R"(proxy:"j1,omitempty")"), FERROX_FIELD(J2, R"(proxy:"j2,omitempty")"),
      FERROX_FIELD(J3, R"(proxy:"j3,omitempty")"), FERROX_FIELD(ITime, R"(proxy:"itime,omitempty")"))
};

struct WireGuardOption {
  BasicOption Basic;
  WireGuardPeerOption Peer;  // the single-peer form, flattened into the entry
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
  FERROX_FIELDS(WireGuardOption,
      FERROX_EMBED(Basic, ""),
      FERROX_EMBED(Peer, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Ip, R"(proxy:"ip,omitempty")"),
      FERROX_FIELD(Ipv6, R"(proxy:"ipv6,omitempty")"),
      FERROX_FIELD(PrivateKey, R"(proxy:"private-key")"),
      FERROX_FIELD(Workers, R"(proxy:"workers,omitempty")"),
      FERROX_FIELD(MTU, R"(proxy:"mtu,omitempty")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(PersistentKeepalive, R"(proxy:"persistent-keepalive,omitempty")"),
      FERROX_FIELD(AmneziaWG, R"(proxy:"amnezia-wg-option,omitempty")"),
      FERROX_FIELD(Peers, R"(proxy:"peers,omitempty")"),
      FERROX_FIELD(RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")"),
      FERROX_FIELD(Dns, R"(proxy:"dns,omitempty")"),
      FERROX_FIELD(RefreshServerIPInterval, R"(proxy:"refresh-server-ip-interval,omitempty")"))

  // The local prefixes from `ip` and `ipv6`, in that order.
  Result<std::vector<common::net::Prefix>> Prefixes() const;
};

class WireGuard final : public Base {
 public:
  WireGuard(BaseOption base, WireGuardOption option);
  ~WireGuard() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;

  // The configuration text: the full form, or the update-only one with just the peers whose
  // endpoint address changed.
  Task<Result<std::string>> GenIpcConf(ContextPtr ctx, bool update_only);

  // For tests: the device (configured after the first dial) and the stack's MTU.
  const std::shared_ptr<transport::wireguard::Device>& Device() const { return device_; }
  size_t StackMtu() const { return stack_ ? stack_->Mtu() : 0; }

 private:
  friend Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

  Task<Error> init(ContextPtr ctx);
  Task<void> updateServerAddr(ContextPtr ctx);
  Task<Result<common::net::AddrPort>> resolve(ContextPtr ctx, const WireGuardPeerOption& peer);
  Task<Result<common::net::PacketConnPtr>> openBind();
  void onBindError(const Error& e) const;

  WireGuardOption option_;  // keys already in lower-case hexadecimal
  std::vector<common::net::Prefix> localPrefixes_;
  transport::wireguard::Reserved defaultReserved_{};
  std::optional<common::net::AddrPort> connectAddr_;  // the single peer's literal address, if an IP
  common::netstack::StackPtr stack_;
  // The own resolver of `remote-dns-resolve`, whose queries travel through this adapter.
  std::shared_ptr<component::resolver::Resolver> resolver_;
  std::shared_ptr<transport::wireguard::Device> device_;
  std::unique_ptr<component::slowdown::SlowDown> slowDown_;

  std::atomic<bool> initOk_{false};
  common::runtime::AsyncMutex initMutex_;
  Error initErr_;
  std::map<std::string, common::net::AddrPort> serverAddrMap_;
  std::atomic<int64_t> serverAddrTime_{0};  // monotonic nanoseconds of the last configuration
  common::runtime::AsyncMutex serverAddrMutex_;
};

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);

}  // namespace ferrox::adapter::outbound
