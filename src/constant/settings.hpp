// The general settings of the applied configuration as one immutable record. The executor (from
// the configuration) and the control channel's patches change it through EditSettings, which
// publishes a new record whole; every part reads the record live at the time through
// CurrentSettings(), so a reader never sees half of one configuration and half of the next.
//
// Reads take a small lock (common::atomic::Slot): once per dial, lookup or listen, never per packet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/time.hpp"

namespace ferrox::constant {

// The download addresses of the four geo files.
struct GeoXUrl {
  std::string GeoIp;    // the GeoIP list file
  std::string Mmdb;     // the country database
  std::string ASN;      // the ASN database
  std::string GeoSite;  // the GeoSite list file
};

struct Settings {
  // Resolver: AAAA answers and IPv6 destinations; IP4P addresses unfolded into IPv4 and port.
  bool ipv6 = false;
  bool ip4p_conversion = false;
  // Dialer: both families raced; the interface and routing mark of every dial without its own.
  bool tcp_concurrent = false;
  std::string interface_name;
  int32_t routing_mark = 0;
  // Inbound listeners: fast open and multipath TCP.
  bool inbound_tfo = false;
  bool inbound_mptcp = false;
  // TCP keep-alive of every socket; 0 means the socket default of 15 seconds.
  Duration keep_alive_idle{0};
  Duration keep_alive_interval{0};
  bool disable_keep_alive = false;
  // Delay tests leave the handshake out of the figure.
  bool unified_delay = false;
  // Geo data: the list files instead of the databases, the list loader ("memconservative" or
  // "standard"), the site matcher ("succinct" or "mph"), the download addresses and the updater.
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher = "succinct";
  GeoXUrl geox_url;
  bool geo_auto_update = false;
  int64_t geo_update_interval = 0;
  // The user agent of the engine's own HTTP requests.
  std::string global_ua = DefaultUserAgent();
  // Resource downloads ask with the stored ETag.
  bool etag_support = true;
  // The client fingerprint of TLS dials that name none.
  std::string global_client_fingerprint;
  // The groups' selections are kept in the cache file.
  bool store_selected = true;

  static std::string DefaultUserAgent();
};

// The record live now; a default record before the first publish.
std::shared_ptr<const Settings> CurrentSettings();
// Copies the live record, lets `edit` change the copy and publishes it, with no other edit in
// between.
void EditSettings(const std::function<void(Settings&)>& edit);

}  // namespace ferrox::constant
