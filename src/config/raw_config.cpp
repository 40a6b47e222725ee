#include "config/raw_config.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "component/geodata/geodata.hpp"
#include "constant/settings.hpp"

namespace ferrox::config {

namespace {

// Defaults that are host names or addresses of public services. The default-nameserver addresses
// and the DNS-over-TLS server are fixed; the others are our own choice.
constexpr std::string_view kDefaultDohServer = "https://doh.pub/dns-query";
constexpr std::string_view kDefaultDotServer = "tls://223.5.5.5:853";
constexpr std::string_view kDefaultNtpServer = "pool.ntp.org";
constexpr std::string_view kDefaultUIURL = "https://github.com/ferrox-project/dashboard/archive/refs/heads/gh-pages.zip";
constexpr std::string_view kGeoRelease = "https://github.com/ferrox-project/geo/releases/download/latest/";
// The host names the operating system's network connectivity probe asks for: answering them with
// fake addresses would make the system believe it is offline.
constexpr std::string_view kConnectivityProbeHosts[] = {"dns.msftncsi.com", "www.msftncsi.com",
                                                        "www.msftconnecttest.com"};

}  // namespace

RawConfig DefaultRawConfig() {
  RawConfig raw;
  raw.Authentication = {};
  raw.LanAllowedIPs = {Prefix::Parse("0.0.0.0/0").value(), Prefix::Parse("::/0").value()};
  raw.ExternalControllerCors.AllowOrigins = {"*"};
  raw.ExternalUIURL = kDefaultUIURL;
  raw.GeodataMode = constant::CurrentSettings()->geodata_mode;
  raw.GlobalUA = fmt::format("kelvo.zuna/{}", kVersion);

  raw.DNS.NameServer = {std::string(kDefaultDohServer), std::string(kDefaultDotServer)};
  for (std::string_view host : kConnectivityProbeHosts) raw.DNS.FakeIPFilter.emplace_back(host);
  raw.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  raw.NTP.Server = kDefaultNtpServer;

  raw.Tun.DNSHijack = {"0.0.0.0:53"};
  raw.Tun.Inet6Address = std::vector<Prefix>{Prefix::Parse("fdfe:dcba:9876::1/126").value()};

  raw.TuicServer.ALPN = {"h3"};

  raw.GeoXUrl.GeoIp = fmt::format("{}geoip.dat", kGeoRelease);
  raw.GeoXUrl.Mmdb = fmt::format("{}geoip.zunadb", kGeoRelease);
  raw.GeoXUrl.ASN = fmt::format("{}GeoLite2-ASN.mmdb", kGeoRelease);
  raw.GeoXUrl.GeoSite = fmt::format("{}geosite.dat", kGeoRelease);
  return raw;
}

namespace {

const common::structure::Decoder& FileDecoder() {
  // Scalars of any kind are read as text where the record wants text (ports: [443] in a list of
  // texts), as YAML readers commonly allow.
  static const common::structure::Decoder kDecoder({.TagKey = "yaml", .WeakTypes = true, .KeyRewriter = nullptr});
  return kDecoder;
}

}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view bytes) {
  RawConfig raw = DefaultRawConfig();
  Value doc = TRY(common::yaml::Parse(bytes));
  if (doc.IsNull()) return raw;
  TRY_VOID(FileDecoder().Decode(doc, &raw));
  return raw;
}

std::string MarshalRawConfigJSON(const RawConfig& raw) {
  common::json::Writer w;
  w.Value(raw);
  return w.Take();
}

}  // namespace ferrox::config
