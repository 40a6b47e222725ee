// The concrete upstream clients and their constructors, as `transform` builds them: the plain
// UDP/TCP client, the fixed-reply-code client, the two per-server wrappers (disabled record types,
// EDNS client subnet), DNS over TLS, DNS over HTTPS and the DHCP-discovered servers.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/net/netip.hpp"
#include "dns/client.hpp"
#include "tunnel/dns_dialer.hpp"

namespace ferrox::dns {

using Params = std::map<std::string, std::string>;
using UpstreamResolverPtr = std::shared_ptr<component::resolver::Resolver>;

// Plain DNS over UDP or TCP: one connection per exchange, no pool.
class client final : public dnsClient {
 public:
  client(std::string host, std::string port, tunnel::DNSDialerPtr dialer, std::string schema)
      : port_(std::move(port)), host_(std::move(host)), dialer_(std::move(dialer)), schema_(std::move(schema)) {}
  std::string Address() override;
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  void ResetConnection() override {}

 private:
  std::string port_;
  std::string host_;
  tunnel::DNSDialerPtr dialer_;
  std::string schema_;  // "udp" or "tcp"
};

// Answers every query with a fixed reply code and no records.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() override { return addr_; }
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  void ResetConnection() override {}
  bool AnswersLocally() const override { return true; }

 private:
  int rcode_;
  std::string addr_;  // "rcode://<name>"
};

class clientWithDisableTypes final : public dnsClient {
 public:
  clientWithDisableTypes(DnsClientPtr inner, std::set<uint16_t> types)
      : dnsClient_(std::move(inner)), disableTypes_(std::move(types)) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

 private:
  DnsClientPtr dnsClient_;
  std::set<uint16_t> disableTypes_;
};

class clientWithEdns0Subnet final : public dnsClient {
 public:
  clientWithEdns0Subnet(DnsClientPtr inner, common::net::Prefix prefix, bool override_)
      : dnsClient_(std::move(inner)), ecsPrefix_(std::move(prefix)), ecsOverride_(override_) {}
  std::string Address() override { return dnsClient_->Address(); }
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  void ResetConnection() override { dnsClient_->ResetConnection(); }

 private:
  DnsClientPtr dnsClient_;
  common::net::Prefix ecsPrefix_;
  bool ecsOverride_;
};

DnsClientPtr newClient(const std::string& addr, UpstreamResolverPtr r, const std::string& net, const Params& params,
                       constant::ProxyAdapterPtr adapter, const std::string& proxy_name);
// The reply code and the address text ("rcode://<name>") of a code name; any name but the six
// known ones is a fatal error "unsupported RCode type: <name>".
std::pair<int, std::string> newRCodeClient(const std::string& name);
DnsClientPtr warpClientWithDisableTypes(DnsClientPtr c, const Params& params);
DnsClientPtr warpClientWithEdns0Subnet(DnsClientPtr c, const Params& params);
// Puts the client subnet into the message's OPT record (adding both when missing); false when the
// message already carried one and `override_` is off.
bool setEdns0Subnet(Message& msg, const common::net::Prefix& prefix, bool override_);

DnsClientPtr newDoTClient(const std::string& addr, UpstreamResolverPtr r, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name);
DnsClientPtr newDoHClient(const std::string& url, UpstreamResolverPtr r, bool prefer_h3, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name);
DnsClientPtr NewDhcpClient(const std::string& iface);

}  // namespace ferrox::dns
