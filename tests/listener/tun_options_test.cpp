// The TUN listener's settings: the hijack list and its matching, the range texts, the record's
// sort and equality that decide whether a running device is kept, and the registry's handling of
// a device that cannot start.
#include <gtest/gtest.h>

#include "common/yaml/value.hpp"
#include "listener/config/tun.hpp"
#include "listener/inbound/option.hpp"
#include "listener/fixture.hpp"
#include "listener/registry.hpp"
#include "listener/tun/tun.hpp"
#include "support/log_capture.hpp"

namespace ferrox::listener::tun {
namespace tun_options_test {

using common::net::IPAddr;
using common::net::Prefix;

// Takes only literals that parse, since the result is unwrapped without a check; an IPv6 address
// needs brackets around it before the port.
AddrPort AP(std::string_view text) { return AddrPort::Parse(text).value(); }

TEST(TunHijack, EntriesAndMatching) {
  struct Case {
    std::vector<std::string> entries;
    const char* destination;
    bool hijacked;
  };
  const Case cases[] = {
      {{"0.0.0.0:53"}, "1.1.1.1:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:5353"}, "9.9.9.9:53", true},
      {{"0.0.0.0:5353"}, "9.9.9.9:5353", false},
      {{"0.0.0.0:5353"}, "0.0.0.0:5353", true},
      {{"8.8.8.8:53"}, "8.8.8.8:53", true},
      {{"8.8.8.8:53"}, "1.1.1.1:53", false},
      {{"8.8.8.8:53"}, "8.8.8.8:54", false},
      {{"any:53"}, "203.0.113.9:53", true},
      {{"tcp://8.8.8.8:53"}, "8.8.8.8:53", true},
      {{"udp://[2001:4860::8888]:53"}, "[2001:4860::8888]:53", true},
      {{}, "8.8.8.8:53", false},
  };
  for (const Case& c : cases) {
    std::vector<AddrPort> list;
    for (const auto& e : c.entries) list.push_back(ParseHijackEntry(e).value());
    TunHandler h(nullptr, list, {}, {}, false);
    EXPECT_EQ(h.ShouldHijackDns(AP(c.destination)), c.hijacked)
        << (c.entries.empty() ? "" : c.entries[0]) << " " << c.destination;
  }
  // An entry without a port is refused with an error instead of being given a default port.
  auto bad = ParseHijackEntry("8.8.8.8");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse dns-hijack url error: ")) << bad.error().Message();
}

// Each bound picks its base by prefix, and a bare leading zero means octal: 0b11:010 gives 3 and
// 8. A bound too wide for the bit count is cut to its low bits, not refused: with 16 bits, 70000
// becomes 70000 - 65536 = 4464. A reversed range keeps its order, and a prefix without digits,
// such as 0x, is an error.
TEST(TunOptions, RangeTexts) {
  struct Case {
    const char* text;
    int bits;
    std::pair<uint32_t, uint32_t> range;
    const char* error;  // the start of the error text, or nullptr
  };
  const Case cases[] = {
      {"1000:2000", 16, {1000, 2000}, nullptr},
      {"0x10:0x20", 16, {16, 32}, nullptr},
      {"0b11:010", 16, {3, 8}, nullptr},
      {"0o17:20", 32, {15, 20}, nullptr},
      {"70000:70001", 16, {70000 & 0xffff, 70001 & 0xffff}, nullptr},
      {"2000:1000", 32, {2000, 1000}, nullptr},
      {"1000", 16, {}, "missing ':' in range: 1000"},
      {":5", 16, {}, "missing range start: :5"},
      {"5:", 16, {}, "missing range end: 5:"},
      {"x:5", 16, {}, "parse range start: "},
      {"5:0x", 16, {}, "parse range end: "},
  };
  for (const Case& c : cases) {
    auto r = ParseRanges({c.text}, c.bits);
    // A null error marks a text that must parse; otherwise only the start of the message is
    // compared, as the rest may carry parser detail.
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0], c.range) << c.text;
    }
  }
}

TEST(TunRecord, SortThenEqualDecideWhatRestarts) {
  config::Tun a;
  a.Options.Enable = true;
  a.Options.DNSHijack = {"8.8.8.8:53", "0.0.0.0:53"};
  a.Options.RouteAddress = std::vector<Prefix>{Prefix::Parse("2001:db8::/32").value(), Prefix::Parse("10.0.0.0/8").value(),
                                               Prefix::Parse("10.1.0.0/16").value(), Prefix::Parse("1.0.0.0/8").value()};
  a.Options.ExcludeSrcPort = std::vector<uint16_t>{9, 1};
  a.Options.LoopbackAddress = std::vector<IPAddr>{IPAddr::Parse("10.0.0.2").value(), IPAddr::Parse("10.0.0.1").value()};
  // Copied before either record is sorted, so the two differ just in the three fields changed
  // below.
  config::Tun b = a;
  b.Options.DNSHijack = {"0.0.0.0:53", "8.8.8.8:53"};
  b.Options.ExcludeSrcPort = std::vector<uint16_t>{5};
  b.Options.LoopbackAddress.reset();
  // Both records are sorted before the comparison, which brings the two hijack lists into the same
  // order.
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b)) << "hijack order, source ports and loopback addresses alone restart nothing";
  EXPECT_EQ(a.Options.DNSHijack, (std::vector<std::string>{"0.0.0.0:53", "8.8.8.8:53"}));
  std::vector<std::string> routes;
  for (const auto& p : *a.Options.RouteAddress) routes.push_back(p.String());
  EXPECT_EQ(routes, (std::vector<std::string>{"1.0.0.0/8", "10.0.0.0/8", "10.1.0.0/16", "2001:db8::/32"}));
  EXPECT_EQ(*a.Options.ExcludeSrcPort, (std::vector<uint16_t>{9, 1})) << "exclude-port lists keep their order";
  EXPECT_EQ(a.Options.LoopbackAddress->front().String(), "10.0.0.2");

  // Each change is made to a fresh copy of the sorted record, so each one alone must be enough to
  // break equality.
  for (auto change : std::initializer_list<void (*)(config::Tun&)>{
           [](config::Tun& t) { t.Options.MTU = 1500; },
           [](config::Tun& t) { t.Options.Device = "other"; },
           [](config::Tun& t) { t.Options.DNSHijack.pop_back(); },
           [](config::Tun& t) { t.Inet4Address = {Prefix::Parse("198.18.0.1/30").value()}; },
       }) {
    config::Tun c = a;
    change(c);
    EXPECT_FALSE(a.Equal(c));
  }
}

TEST(TunRegistry, FailedStartIsLoggedAndRememberedDisabled) {
  ::ferrox::testing::LogCapture logs;
  auto t = std::make_shared<listener::testing::RecordingTunnel>();
  config::Tun rec;
  rec.Options.Enable = true;
  // At 36 characters this is well over the 15 that Linux allows for an interface name, so the
  // start fails at the device.
  rec.Options.Device = "a-name-longer-than-the-kernel-allows";
  rec.Options.AutoRoute = false;
  rec.Options.AutoDetectInterface = false;
  rec.Options.DNSHijack = {"any:53", "1.1.1.1:53"};
  ReCreateTun(rec, t);
  EXPECT_EQ(logs.Count("Start TUN listening error: configure tun interface"), 1) << logs.Text();
  // What is remembered differs from what was asked for: Enable is off although the caller set it,
  // and no running options are reported.
  const config::Tun last = LastTunConf();
  EXPECT_FALSE(last.Options.Enable);
  EXPECT_EQ(last.Options.DNSHijack, (std::vector<std::string>{"1.1.1.1:53", "any:53"})) << "remembered sorted";
  EXPECT_FALSE(RunningTunOptions());

  // The device name is still too long, yet the error logged is about the hijack list, so that list
  // is parsed before the device is configured.
  rec.Options.DNSHijack = {"8.8.8.8"};
  ReCreateTun(rec, t);
  EXPECT_EQ(logs.Count("Start TUN listening error: parse dns-hijack url error: "), 1) << logs.Text();
}

// A missing hijack key gives the default entry, while an explicit empty list stays empty. The key
// is accepted with an underscore as well as a dash.
TEST(TunEntry, ParsedWithItsDefaultsAndCheckedBaseKeys) {
  struct Case {
    const char* yaml;
    std::vector<std::string> hijack;  // expected, when the entry parses
    const char* error;                // the start of the error, or nullptr
  };
  const Case cases[] = {
      {"{name: t1, type: tun, device: ftun1}", {"0.0.0.0:53"}, nullptr},
      {"{name: t2, type: tun, dns-hijack: []}", {}, nullptr},
      {"{name: t3, type: tun, dns_hijack: [tcp://8.8.8.8:53], inet4-address: [198.18.0.1/30]}",
       {"tcp://8.8.8.8:53"}, nullptr},
      {"{name: t4, type: tun, listen: localhost.test}", {}, ""},
  };
  for (const Case& c : cases) {
    auto l = ParseListener(*common::yaml::Parse(c.yaml));
    // The empty string in the last case is not null, so it still means that parsing must fail; the
    // message itself is not compared.
    if (c.error) {
      EXPECT_FALSE(l) << c.yaml;
      continue;
    }
    ASSERT_TRUE(l) << c.yaml << ": " << l.error().Message();
    // The cast is unchecked and relies on every case that parses having type tun.
    const auto& cfg = static_cast<const inbound::TypedConfig<inbound::TunOption>&>(*(*l)->Config());
    EXPECT_EQ(cfg.Record().Tun.DNSHijack, c.hijack) << c.yaml;
    EXPECT_FALSE(cfg.Record().Tun.AutoRoute) << "TUN keys start off in an entry";
    EXPECT_FALSE((*l)->Close()) << "closing an entry that never listened succeeds";
  }
  // Parsing does not check the length of the device name. The failure appears at Listen, which
  // returns it to the caller.
  auto l = ParseListener(*common::yaml::Parse("{name: t5, type: tun, device: a-name-longer-than-the-kernel-allows}"));
  ASSERT_TRUE(l);
  Error e = (*l)->Listen(std::make_shared<listener::testing::RecordingTunnel>());
  EXPECT_TRUE(e.Message().starts_with("configure tun interface")) << e.Message();
}

}  // namespace tun_options_test
}  // namespace ferrox::listener::tun
