/*
 * Tests the client that takes its upstream servers from a resolv.conf-style file: parsing,
 * periodic re-reading, the skip list, default servers and a real exchange. Each test writes its
 * own temporary file and, where refreshes matter, moves a manual clock past the re-read interval.
 * The exchange needs a server on port 53, so one test starts dnsmasq in a network namespace and
 * runs this same binary there, filtered to the test that sends the query.
 */
#include "dns/system.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "component/resolver/dns_blacklist.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"

namespace ferrox::dns::system_test {
namespace {

namespace fs = std::filesystem;
namespace dnsmsg = component::dnsmsg;

class SystemClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart. They also give the child process
    // started below a path of its own, so its teardown does not delete the parent's file.
    path_ = (fs::temp_directory_path() /
             ("ferrox-resolv-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
  }
  void TearDown() override { fs::remove(path_); }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // client reads it.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::vector<std::string> Addresses(systemClient& c) {
    std::vector<std::string> out;
    // This call may itself re-read the file when the interval has passed, so calling Addresses can
    // change the client's state.
    auto clients = c.getDnsClients();
    if (clients) {
      for (const auto& cl : *clients) out.push_back(cl->Address());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path_;
};

TEST_F(SystemClient, ReadsNameserverLines) {
  Write("# a comment\nsearch lan\nnameserver 10.0.0.1\nnameserver fec0::1\nnameserver fe80::1%eth0\n"
        "nameserver 10.0.0.1 ; again\nnameserver not-an-ip\n  nameserver 10.0.0.2\n");
  auto list = dnsReadConfig(path_);
  ASSERT_TRUE(list.has_value());
  // The site-local fec0::1, the repeated address and the non-address are dropped, while the zone
  // on fe80::1 is kept. File order is preserved, and indentation or text after the address does no
  // harm.
  EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.1", "fe80::1%eth0", "10.0.0.2"}));
  EXPECT_FALSE(dnsReadConfig(path_ + ".missing").has_value());
}

TEST_F(SystemClient, RefreshesAndRetiresServers) {
  ScopedManualClock clock;
  Write("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
  systemClient c(path_);
  auto first = c.getDnsClients();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(Addresses(c).size(), 2u);

  Write("nameserver 10.0.0.1\n");
  clock->Advance(std::chrono::seconds(299));
  EXPECT_EQ(Addresses(c).size(), 2u);  // not read again within 300 s
  clock->Advance(std::chrono::seconds(2));
  auto one = Addresses(c);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("10.0.0.1"), std::string::npos);

  // Back before its removal: the same client serves again.
  DnsClientPtr kept;
  for (const auto& cl : *first)
    if (cl->Address().find("10.0.0.2") != std::string::npos) kept = cl;
  Write("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
  clock->Advance(std::chrono::seconds(301));
  auto back = c.getDnsClients();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(std::find(back->begin(), back->end(), kept) != back->end());

  // Missing at 14 refreshes in a row: forgotten, so a return makes a new client.
  Write("nameserver 10.0.0.1\n");
  for (int i = 0; i < 14; ++i) {
    // Each step exceeds 300 s, so every call re-reads the file and counts one more absence.
    clock->Advance(std::chrono::seconds(301));
    (void)c.getDnsClients();  // only the refresh counts here
  }
  Write("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
  clock->Advance(std::chrono::seconds(301));
  auto fresh = c.getDnsClients();
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_TRUE(std::find(fresh->begin(), fresh->end(), kept) == fresh->end());
}

TEST_F(SystemClient, SkipListAndDefaultServers) {
  Write("nameserver 10.0.0.7\n");
  component::resolver::AddSystemDnsBlacklist({"10.0.0.7"});
  systemClient plain(path_);
  // Both results are taken before the skip list is restored, and checked only afterwards: a failed
  // ASSERT returns at once and would leave the entry in place for later tests.
  auto none = plain.getDnsClients();
  auto addr_none = plain.Address();
  component::resolver::RemoveSystemDnsBlacklist({"10.0.0.7"});
  ASSERT_TRUE(none.has_value());
  // A file whose servers are all skipped gives an empty list, not an error.
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(addr_none, "system()");

  NameServer d;
  d.Addr = "192.0.2.1:53";
  systemClient with_default(path_ + ".missing", transform({d}, nullptr));
  auto addr = with_default.Address();
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(addr.rfind("system[defaultNS](", 0), 0u) << addr;
  EXPECT_NE(addr.find("192.0.2.1"), std::string::npos) << addr;
}

// A server listed in the resolv.conf answers on port 53: inside a namespace of the test's own, which
// the whole exchange must run in, so the test runs itself there.
TEST_F(SystemClient, ExchangesWithTheListedServer) {
  auto ns = ferrox::testing::NetNs::Create("sysdns");
  FERROX_REQUIRE_NETNS(ns);
  FERROX_REQUIRE_PROGRAM("dnsmasq");
  test::PeerProcess dnsmasq({"ip", "netns", "exec", ns->Name(), "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                             "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                             "--address=/sys.test/10.0.0.5", "--local-ttl=60", "--user=root", "--pid-file="});
  ASSERT_FALSE(dnsmasq.WaitForLine("", std::chrono::seconds(5)).empty());
  Write("nameserver 127.0.0.1\n");
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the zero written below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The variable tells the child which file to read. Without it InsideNamespace would skip itself,
  // and a skipped test still exits with success.
  EXPECT_TRUE(ferrox::testing::Sh("ip netns exec " + ns->Name() + " env FERROX_SYSDNS_RESOLV=" + path_ + " timeout 30 " +
                          self + " --gtest_filter=SystemClient.InsideNamespace"));
}

TEST_F(SystemClient, InsideNamespace) {
  const char* resolv = std::getenv("FERROX_SYSDNS_RESOLV");
  if (!resolv) GTEST_SKIP() << "run by ExchangesWithTheListedServer";
  ferrox::testing::CoRunner runner;
  auto c = std::make_shared<systemClient>(resolv);
  auto reply = runner.Run(c->ExchangeContext(context::Context::Background(), dnsmsg::NewQuery("sys.test.", dnsmsg::type::kA, 3)));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(msgToIP(*reply), std::vector<common::net::IPAddr>{*common::net::IPAddr::Parse("10.0.0.5")});
}

}  // namespace
}  // namespace ferrox::dns::system_test
