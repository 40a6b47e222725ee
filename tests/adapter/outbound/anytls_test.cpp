// The `anytls` proxy entry as the parser reads it: type, address and UDP, and the idle settings it
// hands to the session pool (5 seconds or less become 30). Traffic is covered by the server tests.
#include <gtest/gtest.h>

#include "adapter/outbound/anytls.hpp"
#include "adapter/outbound/auto_close.hpp"
#include "adapter/parser.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter {
namespace {

TEST(AnyTLSEntry, ParsedKeysAndIdleSettings) {
  using std::chrono::seconds;
  struct Case {
    std::string extra;
    seconds interval, timeout;
  } cases[] = {
      {"", seconds(30), seconds(30)},
      {", idle-session-check-interval: 5, idle-session-timeout: 5", seconds(30), seconds(30)},
      {", idle-session-check-interval: 6, idle-session-timeout: 6, min-idle-session: 2", seconds(6), seconds(6)},
  };
  for (const auto& c : cases) {
    auto yaml = common::yaml::Parse("{name: a, type: anytls, server: '::1', port: 8443, password: pw" + c.extra + "}");
    ASSERT_TRUE(yaml);
    auto p = ParseProxy(*yaml, {});
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->Type(), constant::AdapterType::kAnyTLS);
    EXPECT_EQ((*p)->Addr(), "[::1]:8443");
    EXPECT_FALSE((*p)->SupportUDP());
    EXPECT_TRUE((*p)->SupportUOT());
    auto wrapper = std::dynamic_pointer_cast<outbound::autoCloseProxyAdapter>((*p)->Adapter());
    ASSERT_TRUE(wrapper);
    auto a = std::dynamic_pointer_cast<outbound::AnyTLS>(wrapper->Wrapped());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->client().pool()->IdleCheckInterval(), c.interval) << c.extra;
    EXPECT_EQ(a->client().pool()->IdleTimeout(), c.timeout) << c.extra;
    a->Close();
  }
}

}  // namespace
}  // namespace ferrox::adapter
