// The system DNS client: asks the servers the system lists (on Linux, the "nameserver" lines of a
// resolv.conf), re-reading the list at most every five minutes, keeping one plain UDP client per
// server and retiring servers that stay missing. Also the start-up system resolver, the last
// resort of every lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "dns/client.hpp"
#include "dns/resolver.hpp"

namespace ferrox::dns {

// The resolv.conf that system clients read.
std::string SystemResolvConfPath();

// A refresh happens when this much time passed since the last one that found a listed server.
inline constexpr Duration kSystemDnsRefresh = std::chrono::seconds(300);
// A server missing at this many refreshes in a row is still kept; one more and it goes.
inline constexpr uint32_t kSystemDnsRetireAfter = 12;

class systemClient final : public dnsClient {
 public:
  // `resolv_conf`: the file read; `defaultNS`: used when no listed server is active.
  explicit systemClient(std::string resolv_conf, DnsClients defaultNS = {})
      : resolv_conf_(std::move(resolv_conf)), defaultNS_(std::move(defaultNS)) {}

  std::string Address() override;
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  void ResetConnection() override {}

  // The active clients, or the error of a failed read when there are none.
  Result<DnsClients> getDnsClients();

 private:
  struct systemDnsClient {
    uint32_t disableTimes = 0;
    DnsClientPtr client;
  };

  std::string resolv_conf_;
  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  Time lastFlush_;
  bool flushed_ = false;
  DnsClients defaultNS_;
};

// The server addresses of a resolv.conf, in order, without repeats; fec0::/16 addresses skipped.
// Windows (system_config_windows.cpp) reads the servers of its network adapters instead, by the
// same rules, and ignores `path`.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path);

// Builds the start-up system resolver (its only client a system client that falls back to two
// public resolvers), installs it into the system-resolver slot and lets "system" name servers
// build system clients. Idempotent.
void InitSystemResolver();

}  // namespace ferrox::dns
