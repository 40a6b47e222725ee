#include "dns/client.hpp"

namespace ferrox::dns {

bool ParamSwitch(const std::map<std::string, std::string>& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it != params.end() && it->second == "true";
}

bool NameServer::Equal(const NameServer& other) const {
  return Net == other.Net && Addr == other.Addr && ProxyAdapter == other.ProxyAdapter &&
         ProxyName == other.ProxyName && Params == other.Params && PreferH3 == other.PreferH3;
}

DnsClients domainTriePolicy::Match(std::string_view domain) const {
  if (!trie_) return {};
  const auto* node = trie_->Search(domain);
  if (!node) return {};
  return node->Data();
}

DnsClients domainMatcherPolicy::Match(std::string_view domain) const {
  if (matcher_ && matcher_->MatchDomain(domain)) return dnsClients_;
  return {};
}

}  // namespace ferrox::dns
