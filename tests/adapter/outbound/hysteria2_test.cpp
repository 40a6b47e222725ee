// The Hysteria2 adapter's option checks: what it refuses, with which words, and what it accepts.
#include <gtest/gtest.h>

#include "adapter/outbound/hysteria2.hpp"

namespace ferrox::adapter::outbound {
namespace {

// The cases also pin the order of the checks: with an unknown obfs name and no password the
// expected error is the missing password, so the name is judged only once a password is present.
// The name is matched by exact case.
TEST(Hysteria2Adapter, OptionChecks) {
  struct Case {
    const char* name;
    std::function<void(Hysteria2Option&)> set;
    // A non-empty text must match the whole message; an empty one asks for a refusal with any
    // wording.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"plain", [](auto&) {}, nullptr},
      {"salamander", [](auto& o) { o.Obfs = "salamander", o.ObfsPassword = "pw"; }, nullptr},
      {"obfs without password", [](auto& o) { o.Obfs = "salamander"; }, "missing obfs password"},
      {"obfs of another name without password", [](auto& o) { o.Obfs = "other"; }, "missing obfs password"},
      {"obfs in capitals", [](auto& o) { o.Obfs = "Salamander", o.ObfsPassword = "pw"; },
       "unknown obfs type: Salamander"},
      {"hopping without a port", [](auto& o) { o.Port = 0, o.Ports = "20000-20010,443"; }, nullptr},
      {"hopping with a short interval", [](auto& o) { o.Ports = "443", o.HopInterval = 1; }, nullptr},
      {"neither port nor ports", [](auto& o) { o.Port = 0; }, "invalid port"},
      {"port list not a list", [](auto& o) { o.Ports = "a-b"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2Option o;
    o.Name = "hy2";
    o.Server = "127.0.0.1";
    o.Port = 443;
    o.Password = "pw";
    // Runs after the defaults, so a case states just what differs, and Port = 0 replaces the 443
    // set above.
    c.set(o);
    auto a = NewHysteria2(o);
    if (!c.error) {
      EXPECT_TRUE(a) << a.error().Message();
      if (a) (*a)->Close();
    } else if (*c.error) {
      // Stops the test on an unexpected success, because the next line reads error().
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
    } else {
      EXPECT_FALSE(a);
    }
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
