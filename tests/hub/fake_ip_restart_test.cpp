// The fake-IP pool kept in the cache file across a restart of `core`: the `shutdown` action stores
// the cursor, the next engine reads it back and goes on from there.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/front_end.hpp"
#include "support/peer_process.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The A record the engine's DNS server answers for `name`; empty when none.
std::string QueryA(uint16_t port, const std::string& name) {
  const std::string cmd = fmt::format("dig +short +tries=3 +time=2 -p {} @127.0.0.1 {} A 2>&1", port, name);
  std::string out = test::Shell(cmd).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Starts `core` on `home`, applies its config.yaml and returns the front end.
std::unique_ptr<FrontEnd> Start(const std::string& home) {
  auto fe = std::make_unique<FrontEnd>();
  if (!fe->Accept()) return nullptr;
  auto init = fe->Call("1", "initKelvo", json::value(json::string(json::serialize(json::object{{"home-dir", home}}))));
  auto setup = fe->Call("2", "setupConfig", "{}");
  if (!init || !setup || (*setup)["data"] != "") return nullptr;
  return fe;
}

TEST(FakeIpPool, CursorSurvivesShutdownAndRestart) {
  std::string tmpl = (fs::temp_directory_path() / "ferrox-fakeip-XXXXXX").string();
  const std::string home = ::mkdtemp(tmpl.data());
  const uint16_t dns_port = FreePort();
  std::ofstream(home + "/config.yaml") << fmt::format(R"(mode: rule
profile: {{store-fake-ip: true}}
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [127.0.0.1:1]
rules:
  - MATCH,DIRECT
)",
                                                      dns_port);
  {
    auto fe = Start(home);
    ASSERT_TRUE(fe);
    EXPECT_EQ(QueryA(dns_port, "one.test"), "198.18.0.4");
    EXPECT_EQ(QueryA(dns_port, "two.test"), "198.18.0.5");
    ASSERT_TRUE(fe->Call("3", "shutdown"));
    fe->CloseWrite();
    EXPECT_EQ(fe->WaitExit(), 0);
  }
  {
    auto fe = Start(home);
    ASSERT_TRUE(fe);
    // Known names keep their addresses; a new one takes the next address, not the first.
    EXPECT_EQ(QueryA(dns_port, "two.test"), "198.18.0.5");
    EXPECT_EQ(QueryA(dns_port, "three.test"), "198.18.0.6");
    EXPECT_EQ(QueryA(dns_port, "one.test"), "198.18.0.4");
    fe->CloseWrite();
    EXPECT_EQ(fe->WaitExit(), 0);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace ferrox::test
