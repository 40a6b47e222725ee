// The sniffer dispatcher: learns the host name of a connection from its first bytes (TCP) or of a
// UDP session from its first datagrams, and records it in the connection's Metadata; with the
// protocol's override switch on, the name replaces the destination.
//
// Built once per configuration and then read-only, apart from the failure cache (which has its own
// lock); TCPSniff and UDPSniff run in many connection and session tasks at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lru/lrucache.hpp"
#include "common/net/buffered_conn.hpp"
#include "component/sniffer/sniffers.hpp"
#include "constant/rule.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::component::sniffer {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Config {
  bool Enable = false;
  std::map<Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;   // sniffed although the connection has a host name
  std::vector<IpMatcherPtr> SkipSrcAddress;     // clients never sniffed
  std::vector<IpMatcherPtr> SkipDstAddress;     // destinations never sniffed
  std::vector<DomainMatcherPtr> SkipDomain;     // sniffed names never used
  bool ForceDnsMapping = false;                 // sniff records of the mapping DNS mode
  bool ParsePureIp = false;                     // sniff records that have only an IP
};

// "all sniffer failed".
const Error& ErrAllSnifferFailed();

class Dispatcher {
 public:
  // The failure cache: a destination with more than kMaxFailures failed sniffs is not sniffed
  // until its entry expires, kFailureLife after it was last written.
  static constexpr int kFailureCacheSize = 128;
  static constexpr int64_t kFailureLifeSeconds = 600;
  static constexpr uint8_t kMaxFailures = 5;
  static constexpr uint8_t kFailureCap = 6;
  // How long a sniffed TCP connection may take to send its first byte, and to send the rest of a
  // message once a sniffer asked for more.
  static constexpr Duration kPeekWait = 1s;

  Dispatcher();

  bool Enable() const { return enable_; }

  // Sniffs a client connection; true when a sniffed name was accepted and recorded in `metadata`.
  // A client that sends nothing within kPeekWait on a sniffed port is closed. Runs in the
  // connection's task.
  Task<bool> TCPSniff(std::shared_ptr<common::net::BufferedConn> conn, constant::Metadata& metadata);

  // For the first datagram of a UDP session: the sender the session uses from now on (`sender`
  // itself, or a sniffing wrapper around it). The record is the datagram's.
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet, constant::PacketSenderPtr sender);

  // The failed-sniff count recorded for a destination ("ip:port", "[v6]:port"); 0 when none.
  uint8_t FailureCount(const common::net::AddrPort& destination);

 private:
  friend std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& config);

  struct Entry {
    constant::sniffer::SnifferPtr sniffer;
    SnifferConfig config;
  };

  bool ShouldOverride(const constant::Metadata& metadata) const;
  bool ForceSniff(const constant::Metadata& metadata) const;
  static bool DomainCanReplace(const std::string& host, const std::vector<DomainMatcherPtr>& skip_domain);
  void CacheSniffFailed(const std::string& key);
  Task<Result<std::string>> SniffDomain(const std::shared_ptr<common::net::BufferedConn>& conn,
                                        const constant::Metadata& metadata);

  bool enable_ = false;
  std::vector<Entry> sniffers_;  // in Type order
  std::vector<DomainMatcherPtr> force_domain_;
  std::vector<IpMatcherPtr> skip_src_address_;
  std::vector<IpMatcherPtr> skip_dst_address_;
  std::vector<DomainMatcherPtr> skip_domain_;
  bool force_dns_mapping_ = false;
  bool parse_pure_ip_ = false;
  std::unique_ptr<common::lru::LruCache<std::string, uint8_t>> skip_list_;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// The dispatcher of `config`. When a sniffer cannot be built: an empty dispatcher that is not
// enabled, together with the error (the caller installs it all the same, and sniffing stays off).
std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config);

// Records a sniffed host: SniffHost always; with `override` also Host, clearing DstIP so that the
// destination is resolved again from the name; DNSMode becomes normal.
void ReplaceDomain(constant::Metadata& metadata, const std::string& host, bool override_dest);

}  // namespace ferrox::component::sniffer
