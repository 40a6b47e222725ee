/*
 * Decides whether a connection or UDP session should be sniffed, picks sniffers by network and
 * destination port, and writes an accepted name into the Metadata. TCP bytes are only peeked, so
 * whoever reads the connection next still gets them. Both paths pass the same gates:
 * ShouldOverride before sniffing and DomainCanReplace before a name is recorded. Only the TCP path
 * uses the failure cache, which stops repeated waits on destinations that yield no name.
 */
#include "component/sniffer/dispatcher.hpp"

#include "common/net/domain_name.hpp"
#include "component/sniffer/sniff.hpp"
#include "log/log.hpp"

namespace ferrox::component::sniffer {
namespace {

std::span<const uint8_t> AsBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// A socket read that failed (for instance by running into the deadline), as opposed to a client
// that closed its side cleanly.
bool IsNetworkOperationError(const Error& err) {
  return !err.IsEOF() && !err.IsKind(ErrorKind::kUnexpectedEOF);
}

std::string FailureKey(const constant::Metadata& m) {
  return common::net::AddrPort{m.DstIP.Unmap(), m.DstPort}.String();
}

std::string IPText(const common::net::IPAddr& ip) { return ip.IsValid() ? ip.String() : "invalid IP"; }

}  // namespace

const Error& ErrAllSnifferFailed() {
  static const Error e = Error::Sentinel("all sniffer failed");
  return e;
}

Dispatcher::Dispatcher()
    : skip_list_(std::make_unique<common::lru::LruCache<std::string, uint8_t>>(
          common::lru::WithSize(kFailureCacheSize), common::lru::WithAge(kFailureLifeSeconds))) {}

std::pair<DispatcherPtr, Error> NewDispatcher(const Config& config) {
  auto d = std::make_shared<Dispatcher>();
  d->enable_ = config.Enable;
  d->force_domain_ = config.ForceDomain;
  d->skip_src_address_ = config.SkipSrcAddress;
  d->skip_dst_address_ = config.SkipDstAddress;
  d->skip_domain_ = config.SkipDomain;
  d->force_dns_mapping_ = config.ForceDnsMapping;
  d->parse_pure_ip_ = config.ParsePureIp;
  for (const auto& [type, sniffer_config] : config.Sniffers) {
    auto sniffer = NewSniffer(type, sniffer_config);
    if (!sniffer) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(type));
      // A fresh object, because `d` may already be enabled and partly filled at this point.
      return {std::make_shared<Dispatcher>(), sniffer.error()};
    }
    d->sniffers_.push_back({std::move(*sniffer), sniffer_config});
  }
  return {d, Error{}};
}

bool Dispatcher::ForceSniff(const constant::Metadata& m) const {
  for (const auto& matcher : force_domain_) {
    if (matcher->MatchDomain(m.Host)) return true;
  }
  return false;
}

// The skip lists are tested first and beat every reason to sniff, a forced domain included. A
// connection that already has a host name is otherwise sniffed only through DNS mapping or the
// forced domains.
bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& matcher : skip_dst_address_) {
    if (matcher->MatchIp(m.DstIP)) return false;
  }
  for (const auto& matcher : skip_src_address_) {
    if (matcher->MatchIp(m.SrcIP)) return false;
  }
  if (m.Host.empty() && parse_pure_ip_) return true;
  if (m.DNSMode == constant::DNSMode::kMapping && force_dns_mapping_) return true;
  return ForceSniff(m);
}

bool Dispatcher::DomainCanReplace(const std::string& host, const std::vector<DomainMatcherPtr>& skip_domain) {
  // Keeps the bare root and anything that is not a domain name out of the Metadata, whatever the
  // skip list says.
  if (host == "." || !common::net::IsDomainName(host)) return false;
  for (const auto& matcher : skip_domain) {
    if (matcher->MatchDomain(host)) return false;
  }
  return true;
}

// The count stops at kFailureCap (6), one above kMaxFailures (5). That is just enough for the `>`
// test in TCPSniff and keeps the uint8_t from wrapping: 5 becomes 6, and 6 stays 6.
void Dispatcher::CacheSniffFailed(const std::string& key) {
  skip_list_->Compute(key, [](const uint8_t& old, bool loaded) {
    const uint8_t count = loaded ? old : 0;
    return std::pair<uint8_t, bool>{static_cast<uint8_t>(std::min<int>(count + 1, kFailureCap)), false};
  });
}

uint8_t Dispatcher::FailureCount(const common::net::AddrPort& destination) {
  auto [count, ok] = skip_list_->Get(common::net::AddrPort{destination.addr.Unmap(), destination.port}.String());
  return ok ? count : 0;
}

void ReplaceDomain(constant::Metadata& m, const std::string& host, bool override_dest) {
  m.SniffHost = host;
  if (override_dest) {
    // Logged before the assignments, while Host and the address still show the old destination.
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", m.NetWork, m.SourceDetail(),
                 m.RemoteAddress(), m.Host, host);
    m.Host = host;
    m.DstIP = {};
  }
  m.DNSMode = constant::DNSMode::kNormal;
}

Task<bool> Dispatcher::TCPSniff(std::shared_ptr<common::net::BufferedConn> conn, constant::Metadata& metadata) {
  if (!ShouldOverride(metadata)) co_return false;
  // Without a match nothing is read from the connection. The first match also supplies the
  // override switch used at the end.
  const Entry* chosen = nullptr;
  for (const auto& e : sniffers_) {
    const NetWork n = e.sniffer->SupportNetwork();
    if ((n == NetWork::kTCP || n == NetWork::kAll) && e.sniffer->SupportPort(metadata.DstPort)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen) co_return false;
  const bool forced = ForceSniff(metadata);
  const std::string key = FailureKey(metadata);
  // Hosts on the force list are sniffed however often the destination has failed.
  if (!forced) {
    auto [count, ok] = skip_list_->Get(key);
    if (ok && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key);
      co_return false;
    }
  }
  auto host = co_await SniffDomain(conn, metadata);
  if (!host) {
    if (!forced) CacheSniffFailed(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", IPText(metadata.SrcIP),
                 metadata.SrcPort, metadata.String(), metadata.DstPort);
    co_return false;
  }
  // A refused name is no failed sniff: the count neither grows nor is cleared.
  if (!DomainCanReplace(*host, skip_domain_)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    co_return false;
  }
  skip_list_->Delete(key);
  ReplaceDomain(metadata, *host, chosen->config.OverrideDest);
  co_return true;
}

Task<Result<std::string>> Dispatcher::SniffDomain(const std::shared_ptr<common::net::BufferedConn>& conn,
                                                  const constant::Metadata& metadata) {
  const std::string dst = IPText(metadata.DstIP);
  for (const auto& e : sniffers_) {
    if (e.sniffer->SupportNetwork() != NetWork::kTCP || !e.sniffer->SupportPort(metadata.DstPort)) continue;
    const std::string protocol = e.sniffer->Protocol();

    (void)conn->SetReadDeadline(common::net::DeadlineAfter(kPeekWait));
    // Waits for the first byte only; the deadline is lifted right after so that it does not hit
    // later reads.
    auto [first, first_err] = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(common::net::kNoDeadline);
    // Without a first byte the other sniffers would have no data either, so the loop ends here. A
    // network error such as a timeout also closes the connection, while a clean end by the client
    // is just returned.
    if (first_err) {
      if (IsNetworkOperationError(first_err)) {
        CacheSniffFailed(FailureKey(metadata));
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip", dst, protocol);
        (void)conn->Close();
      }
      co_return first_err;
    }

    // Takes what has already arrived, without waiting for more.
    auto [bytes, err] = co_await conn->Peek(conn->Buffered());
    if (err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", dst, protocol, err);
      continue;
    }
    auto host = e.sniffer->SniffData(AsBytes(bytes));
    if (!host) {
      // A sniffer that sees a cut message names the total length it needs, for instance 600 bytes
      // when 200 have come. It gets one more try; asking again counts as a miss.
      if (const auto* need = host.error().Payload<NeedAtLeastData>()) {
        (void)conn->SetReadDeadline(common::net::DeadlineAfter(kPeekWait));
        auto [more, more_err] = co_await conn->Peek(need->length);
        (void)conn->SetReadDeadline(common::net::kNoDeadline);
        if (more_err) {
          log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", dst, protocol, more_err);
          continue;
        }
        host = e.sniffer->SniffData(AsBytes(more));
      }
    }
    // An IP literal is not accepted as a host name, so the next sniffer is tried.
    if (host && !common::net::IPAddr::TryParse(*host)) co_return std::move(*host);
  }
  co_return ErrAllSnifferFailed();
}

// Runs without waiting: a single-packet sniffer gets this one datagram, and the session keeps its
// sender whether or not a name is found.
constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  constant::Metadata& metadata = *packet->Metadata();
  if (!ShouldOverride(metadata)) return sender;
  for (const auto& e : sniffers_) {
    const NetWork n = e.sniffer->SupportNetwork();
    if ((n != NetWork::kUDP && n != NetWork::kAll) || !e.sniffer->SupportPort(metadata.DstPort)) continue;
    const bool override_dest = e.config.OverrideDest;
    // The wrapper may outlive this dispatcher (a new configuration replaces it): it keeps what it
    // needs itself.
    constant::sniffer::ReplaceDomain replace = [skip = skip_domain_, override_dest](constant::Metadata& m,
                                                                                     const std::string& host) {
      if (DomainCanReplace(host, skip)) ReplaceDomain(m, host, override_dest);
      else log::Debugln("[Sniffer] Skip sni[{}]", host);
    };
    // Capability query: only some sniffers read a name spread over several packets.
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(e.sniffer.get())) {
      // From here on the wrapper does the sniffing, and sniffers further down the list are not
      // tried.
      return multi->WrapperSender(std::move(sender), std::move(replace));
    }
    auto data = packet->Data();
    auto host = e.sniffer->SniffData({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    if (!host) continue;
    replace(metadata, *host);
    return sender;
  }
  return sender;
}

}  // namespace ferrox::component::sniffer
