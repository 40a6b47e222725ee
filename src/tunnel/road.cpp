#include "tunnel/road.hpp"

#include "base/text.hpp"
#include "component/loopback/detector.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "log/enabled.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {

namespace resolver = component::resolver;

namespace {

std::string_view NetworkUpper(constant::NetWork n) {
  switch (n) {
    case constant::NetWork::kTCP:
      return "TCP";
    case constant::NetWork::kUDP:
      return "UDP";
    case constant::NetWork::kAll:
      return "ALL";
  }
  return "INVALID";
}

std::string AddrText(const common::net::IPAddr& ip) { return ip.IsValid() ? ip.String() : "invalid IP"; }

std::string OptionalList(const constant::SparseList& v) {
  if (!v) return "nil";
  return FormatList(*v);
}

}  // namespace

void FixMetadata(constant::Metadata& m) {
  if (m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  // No host, nothing to parse (and no error text to build for it).
  if (m.Host.empty()) return;
  if (auto ip = common::net::IPAddr::TryParse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

Error PreHandleMetadata(constant::Metadata& m) {
  auto enhancer = resolver::CurrentDns()->enhancer;
  const bool lookup = enhancer && enhancer->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
  if (lookup) {
    auto [host, found] = enhancer->FindHostByIP(m.DstIP);
    if (!found) {
      // A fake address without its record leads nowhere, so this is an error; a real address can
      // still be dialed as it is and passes unchanged.
      if (enhancer->IsFakeIP(m.DstIP)) return Error::Format("fake DNS record {} missing", m.DstIP.String());
      return {};
    }
    m.Host = host;
    m.DNSMode = constant::DNSMode::kMapping;
    if (enhancer->IsFakeIP(m.DstIP)) {
      // The fake address cannot be dialed, so it is dropped and Host alone identifies the
      // destination from here on.
      m.DstIP = {};
      m.DNSMode = constant::DNSMode::kFakeIP;
    } else {
      // For a real address the hosts table may override the recorded destination: an entry with
      // addresses supplies one of them as DstIP, and a domain entry renames Host while DstIP
      // stays.
      auto hit = resolver::CurrentDns()->hosts.Search(m.Host, false);
      if (hit.found) {
        if (auto ip = hit.value->RandIP()) m.DstIP = *ip;
      } else if (hit.value && hit.value->IsDomain) {
        m.Host = hit.value->Domain;
      }
    }
    return {};
  }
  // Reached when no reverse lookup applies, such as for a record that came with a name; here a
  // hosts entry only renames the host and never sets DstIP.
  if (!m.Host.empty()) {
    auto alias = resolver::CurrentDns()->hosts.Search(m.Host, true);
    if (alias.found) m.Host = alias.value->Domain;
  }
  return {};
}

// Retry calls on_failure before asking this, so a final error is still reported once.
bool ShouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrIPNotFound()) || err.Is(resolver::ErrIPVersion()) ||
         err.Is(resolver::ErrIPv6Disabled()) || err.Is(component::loopback::ErrReject());
}

void LogMetadata(const Tunnel& tunnel, const constant::Metadata& m, const constant::Rule* rule,
                 const constant::Connection& conn) {
  // Checked first so that a quieter log level costs no text building.
  if (!log::Enabled(log::LogLevel::kInfo)) return;
  const std::string_view net = NetworkUpper(m.NetWork);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  // The order matters: a special proxy hides the rule, and a matched rule hides the mode, so
  // GLOBAL and DIRECT appear only when neither is set.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, conn.Chains().String());
  } else if (rule != nullptr) {
    const std::string payload = rule->Payload();
    // A payload of example.com is shown in parentheses after the rule type; without a payload the
    // type stands alone, with no empty parentheses.
    const std::string text = payload.empty() ? std::string(constant::String(rule->RuleType()))
                                             : fmt::format("{}({})", constant::String(rule->RuleType()), payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, text, conn.Chains().String());
  } else if (tunnel.Mode() == TunnelMode::kGlobal) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (tunnel.Mode() == TunnelMode::kDirect) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, conn.Chains().String());
  }
}

void LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  const std::string_view net = NetworkUpper(m.NetWork);
  if (rule != nullptr) {
    // There is no connection and so no chain to print after a failed dial; the adapter's own name
    // is given instead.
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(), constant::String(rule->RuleType()),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err.Message());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  }
}

std::string MetadataDebugText(const constant::Metadata& m) {
  // Doubled braces print as single ones. The arguments are matched by position, so a new field
  // needs its name and its argument at the same place in both lists.
  return fmt::format(
      "&Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcGeoIP:{}, DstGeoIP:{}, SrcIPASN:{}, "
      "DstIPASN:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, InName:{}, InUser:{}, Host:{}, "
      "DNSMode:{}, Uid:{}, Process:{}, ProcessPath:{}, SpecialProxy:{}, SpecialRules:{}, "
      "RemoteDst:{}, DSCP:{}, RawSrcAddr:{}, RawDstAddr:{}, SniffHost:{}}}",
      constant::String(m.NetWork), constant::String(m.Type), AddrText(m.SrcIP), AddrText(m.DstIP),
      OptionalList(m.SrcGeoIP), OptionalList(m.DstGeoIP), Quote(m.SrcIPASN), Quote(m.DstIPASN), m.SrcPort,
      m.DstPort, AddrText(m.InIP), m.InPort, Quote(m.InName), Quote(m.InUser), Quote(m.Host),
      static_cast<int>(m.DNSMode), m.Uid, Quote(m.Process), Quote(m.ProcessPath), Quote(m.SpecialProxy),
      Quote(m.SpecialRules), Quote(m.RemoteDst), m.DSCP, Quote(m.RawSrcAddr.String()),
      Quote(m.RawDstAddr.String()), Quote(m.SniffHost));
}

}  // namespace ferrox::tunnel
