// The routing core: every inbound TCP connection and UDP datagram is admitted here by the tunnel's
// status, its record fixed up, its proxy chosen by special proxy, mode or rules, dialed with
// retries, tracked and relayed. The tables it routes by are immutable snapshots swapped as a whole,
// so connections read them without locks and keep the tables they started with.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/atomic/slot.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/utils/callback.hpp"
#include "constant/adapters.hpp"
#include "constant/provider/interface.hpp"
#include "constant/rule.hpp"
#include "constant/tunnel.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::tunnel {

enum class TunnelStatus : int32_t { kSuspend = 0, kInner = 1, kRunning = 2 };
enum class TunnelMode : int32_t { kGlobal = 0, kRule = 1, kDirect = 2 };
enum class FindProcessMode : int32_t { kStrict = 0, kAlways = 1, kOff = 2 };

// "suspend", "inner", "running"; "Unknown" otherwise.
std::string_view String(TunnelStatus s);
// "global", "rule", "direct"; "Unknown" otherwise.
std::string_view String(TunnelMode m);
inline std::string_view MarshalText(TunnelMode m) { return String(m); }
// The three names in any letter case; otherwise "invalid mode".
Result<TunnelMode> ParseTunnelMode(std::string_view text);
// "always" for kAlways, "off" for kOff, "strict" for anything else.
std::string_view String(FindProcessMode m);
inline std::string_view MarshalText(FindProcessMode m) { return String(m); }
// "strict", "always", "off" in any letter case; otherwise "invalid find process mode".
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);

// The sniffing dispatcher as the tunnel uses it. None is installed until the sniffer subsystem
// provides one; the tunnel then sniffs nothing.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  // Whether the dispatcher was configured to sniff at all.
  virtual bool Enable() const = 0;
  // Peeks at the client's first bytes; true when a domain was found and written into the record.
  virtual Task<bool> TCPSniff(std::shared_ptr<common::net::BufferedConn> conn, constant::Metadata& metadata) = 0;
  // A sender that sniffs the session's first datagrams and otherwise behaves as `sender`.
  virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                             constant::PacketSenderPtr sender) = 0;
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

// The owner of a local socket, as the process lookup reports it.
struct ProcessOwner {
  uint32_t uid = 0;
  std::string path;
};
// Looks up the process owning the socket (network text, source address, source port, and the
// address the connection reached here: the socket's remote end).
using FindProcessNameFunc = std::function<Task<Result<ProcessOwner>>(std::string network, common::net::IPAddr ip,
                                                                      uint16_t port, common::net::AddrPort dialled)>;
// A package name for the owner, where the platform has packages.
using FindPackageNameFunc = std::function<Result<std::string>(const ProcessOwner& owner)>;
// Installs the owner-process lookup; until one is installed every lookup fails with "no support".
// The engine installs the platform's lookup once at start (hub/wiring.cpp, which also checks that
// it did); tests install stand-ins.
void SetProcessLookup(FindProcessNameFunc find_process, FindPackageNameFunc find_package);
bool HasProcessLookup();

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProxyProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleTable = std::map<std::string, RuleList>;

// The proxy and rule a record was routed by.
struct Route {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;  // nullptr when no rule chose
  // The hosts table's address for the record's name, looked up once for routing and dialing.
  std::optional<common::net::IPAddr> hosts_ip;
};

class Tunnel final : public constant::Tunnel,
                     public constant::provider::Tunnel,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  explicit Tunnel(statistic::Manager& manager = statistic::DefaultManager());
  ~Tunnel() override;

  // ---- status, mode, find-process mode
  void OnSuspend() { status_.store(TunnelStatus::kSuspend, std::memory_order_release); }
  void OnInnerLoading() { status_.store(TunnelStatus::kInner, std::memory_order_release); }
  void OnRunning() { status_.store(TunnelStatus::kRunning, std::memory_order_release); }
  TunnelStatus Status() const { return status_.load(std::memory_order_acquire); }
  void SetMode(TunnelMode m) { mode_.store(m, std::memory_order_release); }
  TunnelMode Mode() const { return mode_.load(std::memory_order_acquire); }
  void SetFindProcessMode(FindProcessMode m) { find_process_.store(m, std::memory_order_release); }
  FindProcessMode GetFindProcessMode() const { return find_process_.load(std::memory_order_acquire); }

  // ---- tables (each a snapshot: replaced whole, never edited)
  void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers);
  void UpdateRules(RuleList rules, SubRuleTable sub_rules, RuleProviderTable rule_providers);
  // Installs the dispatcher (or none); sniffing follows its enable flag (off without one).
  void UpdateSniffer(SnifferDispatcherPtr dispatcher);
  // Switches sniffing, only when an enabled dispatcher is installed.
  void SetSniffing(bool on);
  bool IsSniffing() const { return sniffing_.load(std::memory_order_acquire); }
  std::shared_ptr<const ProxyTable> Proxies() const { return proxies_.Load(); }
  std::shared_ptr<const ProxyProviderTable> ProxyProviders() const {
    return providers_.Load();
  }
  std::shared_ptr<const RuleList> Rules() const { return rules_.Load(); }
  std::shared_ptr<const SubRuleTable> SubRules() const { return sub_rules_.Load(); }
  // The proxy table with every provider's proxies added under their names (a provider's proxy
  // replaces a configured one of the same name).
  ProxyTable ProxiesWithProviders() const;
  // The proxy of that name in the current table, or nullptr.
  constant::ProxyPtr FindProxy(std::string_view name) const;

  // ---- the hand-over interface of listeners
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override;
  Task<void> HandOffTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() override { return nat_; }

  // ---- the interface rule providers see
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  common::utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;

  // ---- routing (used by the roads and the DNS dialer)
  // Whether a record of this inbound type is admitted in the current status.
  bool IsHandle(constant::Type type) const;
  // The proxy for the record: its special proxy, else by mode, else by the rules.
  Task<Result<Route>> ResolveMetadata(constant::MetadataPtr metadata);
  // The first rule whose target exists, is no Pass and carries the record's network; "DIRECT"
  // with no rule when none does.
  Task<Route> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper);
  // The sub-rule list named by the record, else the main list.
  std::shared_ptr<const RuleList> GetRules(const constant::Metadata& metadata) const;

  statistic::Manager& Manager() const { return *manager_; }

  // Datagrams waiting in the worker queues (for observing back-pressure).
  int64_t QueuedDatagrams() const;

 private:
  class UdpWorkers;
  // `hand_off`: a relay between two sockets goes on by itself and the task ends at once.
  Task<void> HandleTCP(std::shared_ptr<common::net::BufferedConn> conn, constant::MetadataPtr metadata,
                       bool hand_off);
  Task<void> HandleUDPConn(constant::PacketAdapterPtr packet);
  // `self` keeps the tunnel for as long as the session uses it: a session can outlive every other holder.
  Task<void> RunSession(std::shared_ptr<Tunnel> self, constant::PacketSenderPtr sender,
                        constant::PacketAdapterPtr first, std::string key);

  statistic::Manager* manager_;
  std::atomic<TunnelStatus> status_{TunnelStatus::kSuspend};
  std::atomic<TunnelMode> mode_{TunnelMode::kRule};
  std::atomic<FindProcessMode> find_process_{FindProcessMode::kStrict};

  std::mutex write_mu_;  // serialises the writers of the tables and the sniffer slot
  common::atomic::Slot<const ProxyTable> proxies_;
  common::atomic::Slot<const ProxyProviderTable> providers_;
  common::atomic::Slot<const RuleList> rules_;
  common::atomic::Slot<const SubRuleTable> sub_rules_;
  common::atomic::Slot<const RuleProviderTable> rule_providers_;
  common::atomic::Slot<SnifferDispatcher> sniffer_;
  std::atomic<bool> sniffing_{false};
  std::unique_ptr<common::utils::Callback<constant::provider::RuleProviderPtr>> rule_update_;

  constant::NatTablePtr nat_;
  std::once_flag udp_once_;
  std::unique_ptr<UdpWorkers> workers_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace ferrox::tunnel
