// The general settings of the applied configuration as one immutable record. The executor (from
// the configuration) and the control channel's patches change it through EditSettings, which
// publishes a new record whole; every part reads the record live at the time through
// CurrentSettings(), so a reader never sees half of one configuration and half of the next.
//
// CurrentSettings() takes a small lock (common::atomic::Slot) and a reference; ReadSettings, for the
// reads of every dial, takes neither.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

namespace detail {
// The record this thread last took, renewed when a newer one was published since; a reference
// handed out stays valid until this thread's last ReadSettings call under way returns.
const Settings& PinSettings();
void UnpinSettings();
}  // namespace detail

// `read(record)` on the record live now (as CurrentSettings() would return it), with no lock and
// no reference count: each thread keeps the record it last read until a newer one is published.
// A record published before the call began is the one read. `read` must not keep the reference.
template <typename F>
decltype(auto) ReadSettings(F&& read) {
  struct Unpin {
    ~Unpin() { detail::UnpinSettings(); }
  } unpin;
  return std::forward<F>(read)(detail::PinSettings());
}
// Copies the live record, lets `edit` change the copy and publishes it, with no other edit in
// between.
void EditSettings(const std::function<void(Settings&)>& edit);

}  // namespace ferrox::constant
