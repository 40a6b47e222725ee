/*
 * Keeps one DNS client per server the system lists and sends queries through the active ones. Both
 * the exchange and the address text go through getDnsClients, which refreshes the set under a
 * mutex when due and returns its own list, so that mutex is not held while an exchange runs. The
 * fallback clients step in only when that list is empty or an error.
 */
#include "dns/system.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "common/net/netip.hpp"
#include "component/resolver/dns_blacklist.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace {

// Any two well-known public resolvers over UDP port 53 will do.
const std::vector<std::string>& DefaultServers() {
  static const std::vector<std::string> kServers{"9.9.9.9:53", "1.1.1.1:53"};
  return kServers;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

std::string SystemResolvConfPath() { return "/etc/resolv.conf"; }

Result<DnsClients> systemClient::getDnsClients() {
  std::lock_guard lock(mu_);
  Error read_err;
  Time now = GetClock().Now();
  if (!flushed_ || now.Sub(lastFlush_) > kSystemDnsRefresh) {
    auto servers = dnsReadConfig(resolv_conf_);
    if (!servers) {
      // A failed read leaves the entries and their miss counts alone, so clients active before
      // stay in use and the error surfaces only when none is active.
      read_err = servers.error();
    } else {
      log::Debugln("[DNS] system dns update to {}", JoinList(*servers));
      for (const auto& s : *servers) {
        // A server already known keeps its existing client, even one that was inactive until now.
        if (component::resolver::IsSystemDnsBlacklisted({s}) || dnsClients_.contains(s)) continue;
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = common::net::JoinHostPort(s, "53");
        dnsClients_.emplace(s, systemDnsClient{0, transform({ns}, nullptr).front()});
      }
      bool any_listed = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        bool listed = std::find(servers->begin(), servers->end(), it->first) != servers->end();
        if (listed) {
          it->second.disableTimes = 0;
          any_listed = true;
          ++it;
        } else if (it->second.disableTimes > kSystemDnsRetireAfter) {
          // With the limit at 12, the thirteenth miss in a row raises the count to 13 and the
          // fourteenth erases the entry.
          it = dnsClients_.erase(it);
        } else {
          // One miss already makes the entry inactive, but its client is kept in case the server
          // returns.
          ++it->second.disableTimes;
          ++it;
        }
      }
      // Without a usable listed server the refresh does not count as done, so the next call reads
      // again at once.
      if (any_listed) {
        lastFlush_ = now;
        flushed_ = true;
      }
    }
  }
  DnsClients active;
  for (const auto& [addr, c] : dnsClients_) {
    if (c.disableTimes == 0) active.push_back(c.client);
  }
  if (!active.empty()) return active;
  if (read_err) return read_err;
  return DnsClients{};
}

Task<Result<Message>> systemClient::ExchangeContext(ContextPtr ctx, Message msg) {
  auto clients = getDnsClients();
  if ((!clients || clients->empty()) && !defaultNS_.empty()) clients = defaultNS_;
  if (!clients) co_return clients.error();
  auto ans = co_await batchExchange(std::move(ctx), std::move(*clients), std::move(msg));
  if (!ans) co_return ans.error();
  co_return std::move(ans->msg);
}

std::string systemClient::Address() {
  auto clients = getDnsClients();
  std::string tag;
  if ((!clients || clients->empty()) && !defaultNS_.empty()) {
    clients = defaultNS_;
    tag = "[defaultNS]";
  }
  std::string list;
  if (clients) {
    for (const auto& c : *clients) {
      if (!list.empty()) list += ',';
      list += c->Address();
    }
  }
  return fmt::format("system{}({})", tag, list);
}

void InitSystemResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetSystemClientFactory([] { return std::make_shared<systemClient>(SystemResolvConfPath()); });
    auto set = NewResolver(Config{});
    std::vector<NameServer> defaults;
    for (const auto& addr : DefaultServers()) {
      NameServer ns;
      ns.Addr = addr;
      defaults.push_back(ns);
    }
    // Only this client gets the fallback; those built by the factory above have none.
    auto client = std::make_shared<systemClient>(SystemResolvConfPath(), transform(defaults, nullptr));
    set->Resolver->SetMainForStartup({client});
    component::resolver::SystemResolver.Store(set);
  });
}

}  // namespace ferrox::dns
