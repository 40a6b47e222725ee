// The proxy wrapper: health state, the URL test against a local nginx (through a minimal HEAD
// client standing in for the engine's HTTP layer behind the wrapper's seam), the unified-delay
// second request with its log lines, and the JSON form byte for byte.
#include "adapter/adapter.hpp"

#include <cstdlib>
#include <ctime>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/http.hpp"
#include "adapter/peers.hpp"
#include "base/clock.hpp"
#include "log/log.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::adapter {
namespace {

// HEAD over the dialed connection, plain HTTP/1.1 with keep-alive; counts its requests.
class MiniHeadClient final : public URLTestClient {
 public:
  MiniHeadClient(common::net::ConnPtr conn, const std::string& url, int* requests) : conn_(std::move(conn)), requests_(requests) {
    auto u = boost::urls::parse_uri(url);
    host_ = std::string(u->encoded_host_and_port());
    path_ = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  }
  Task<Result<int>> Head(context::ContextPtr) override {
    ++*requests_;
    std::string req = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n", path_, host_);
    if (IoResult w = co_await conn_->Write(req); w.err) co_return w.err;
    std::string head;
    std::array<std::byte, 1024> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      IoResult r = co_await conn_->Read(buf);
      head.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err && head.find("\r\n\r\n") == std::string::npos) co_return r.err;
    }
    co_return std::stoi(head.substr(9, 3));
  }

 private:
  common::net::ConnPtr conn_;
  int* requests_;
  std::string host_, path_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    SetURLTestClientFactory([this](common::net::ConnPtr conn, const std::string& url) {
      return std::make_unique<MiniHeadClient>(std::move(conn), url, &requests_);
    });
    SetDelayHook([this](const std::string& url, const std::string& name, uint16_t delay) {
      hooks_.push_back(fmt::format("{} {} {}", url, name, delay));
    });
  }
  void TearDown() override {
    SetURLTestClientFactory(NewHTTPURLTestClient);
    SetDelayHook(nullptr);
    ferrox::testing::SetSetting(&constant::Settings::unified_delay, false);
  }
  Result<uint16_t> Test(const std::shared_ptr<Proxy>& p, const std::string& url,
                        common::utils::IntRanges<uint16_t> expected = {}) {
    return run_.Run([](std::shared_ptr<Proxy> p, std::string url,
                       common::utils::IntRanges<uint16_t> expected) -> Task<Result<uint16_t>> {
      co_return co_await p->URLTest(context::Context::Background(), url, expected);
    }(p, url, expected));
  }

  testing::CoRunner run_;
  int requests_ = 0;
  std::vector<std::string> hooks_;
};

std::string Id(const std::shared_ptr<Proxy>& p) {
  return std::dynamic_pointer_cast<outbound::Base>(p->Adapter())->Id();
}

TEST_F(ProxyTest, NewProxyAndDirectJson) {
  auto p = NewProxy(outbound::NewDirect());
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl("https://any/"));
  EXPECT_EQ(p->LastDelayForTestUrl("https://any/"), 65535);
  EXPECT_EQ(*p->MarshalJSON(),
            R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":")" + Id(p) +
                R"(","interface":"","mptcp":false,"name":"DIRECT","provider-name":"","routing-mark":0,)"
                R"("smux":false,"tfo":false,"type":"Direct","udp":true,"uot":false,"xudp":false})");
}

TEST_F(ProxyTest, UrlTestThroughTheHttpLayer) {
  FERROX_REQUIRE_PROGRAM("nginx");
  auto nginx = test::StartNginx("location = /204 { return 204; } location = /301 { return 301 /; }");
  ASSERT_TRUE(nginx->Ok());
  SetURLTestClientFactory(NewHTTPURLTestClient);
  auto p = NewProxy(outbound::NewDirect());
  const std::string u204 = fmt::format("http://127.0.0.1:{}/204", nginx->port);
  common::utils::IntRanges<uint16_t> only204({common::utils::Range<uint16_t>(204, 204)});
  for (bool unified : {false, true}) {
    ferrox::testing::SetSetting(&constant::Settings::unified_delay, unified);
    auto r = Test(p, u204, only204);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(p->AliveForTestUrl(u204));
  }
  auto redirect = Test(p, fmt::format("http://127.0.0.1:{}/301", nginx->port), only204);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(p->LastDelayForTestUrl(fmt::format("http://127.0.0.1:{}/301", nginx->port)), 65535);
}

TEST_F(ProxyTest, UrlTestsAgainstNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  auto nginx = test::StartNginx("location = /204 { return 204; } location = /301 { return 301 /; }");
  ASSERT_TRUE(nginx->Ok());
  auto p = NewProxy(outbound::NewDirect());
  const std::string u204 = fmt::format("http://127.0.0.1:{}/204", nginx->port);
  const std::string u301 = fmt::format("http://127.0.0.1:{}/301", nginx->port);

  auto r = Test(p, u204);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(p->Alive());
  EXPECT_TRUE(p->AliveForTestUrl(u204));
  EXPECT_EQ(p->ExtraDelayHistories().at(u204).History.back().Delay, *r);
  EXPECT_EQ(hooks_.back(), fmt::format("{} DIRECT {}", u204, *r));

  // A redirect is an answer like any other when no status is expected.
  ASSERT_TRUE(Test(p, u301));
  EXPECT_TRUE(p->AliveForTestUrl(u301));

  // A status outside the expected list: the proxy stays alive with the delay, dead for the URL.
  common::utils::IntRanges<uint16_t> only200({common::utils::Range<uint16_t>(200, 200)});
  auto unexpected = Test(p, u301, only200);
  ASSERT_TRUE(unexpected) << unexpected.error().Message();
  EXPECT_TRUE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(u301));
  EXPECT_EQ(p->LastDelayForTestUrl(u301), 65535);
  EXPECT_EQ(p->DelayHistory().back().Delay, *unexpected);
  EXPECT_EQ(p->ExtraDelayHistories().at(u301).History.back().Delay, 0);

  // Unreachable: an error, delay 0 everywhere, the proxy and the URL dead.
  const std::string closed = fmt::format("http://127.0.0.1:{}/", test::FreePort());
  auto down = Test(p, closed);
  ASSERT_FALSE(down);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(closed));
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
  EXPECT_EQ(hooks_.back(), closed + " DIRECT 0");

  auto ftp = Test(p, "ftp://127.0.0.1/file");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "ftp://127.0.0.1/file scheme not Support");

  // Ten results are kept, overall and per URL.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(Test(p, u204));
  EXPECT_TRUE(p->Alive());
  EXPECT_EQ(p->DelayHistory().size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories().at(u204).History.size(), 10u);
  EXPECT_EQ(p->ExtraDelayHistories().size(), 4u);
}

TEST_F(ProxyTest, UnifiedDelaySecondRequest) {
  FERROX_REQUIRE_PROGRAM("nginx");
  auto nginx = test::StartNginx("location = /204 { return 204; }");
  ASSERT_TRUE(nginx->Ok());
  ferrox::testing::LogCapture logs(log::LogLevel::kInfo);
  ferrox::testing::SetSetting(&constant::Settings::unified_delay, true);
  auto p = NewProxy(outbound::NewDirect());

  // Keep-alive: the second request travels on the same connection and is the one measured.
  requests_ = 0;
  ASSERT_TRUE(Test(p, fmt::format("http://127.0.0.1:{}/204", nginx->port)));
  EXPECT_EQ(requests_, 2);
  EXPECT_TRUE(logs.Lines().empty());

  // A server that closes after one response: the second request fails, the test still succeeds.
  const std::string closing = fmt::format("http://127.0.0.1:{}/204", nginx->second_port);
  requests_ = 0;
  auto r = Test(p, closing);
  const auto lines = logs.Lines();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(requests_, 2);
  EXPECT_TRUE(p->AliveForTestUrl(closing));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=error msg=\"DIRECT failed to get the second response from " + closing + ": "),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=warning msg=\"It is recommended to use HTTPS for provider.health-check.url"),
            std::string::npos) << lines[1];
}

// Answers with a fixed status after moving the manual clock by 42 ms.
class FixedClient final : public URLTestClient {
 public:
  explicit FixedClient(ManualClock& clock) : clock_(clock) {}
  Task<Result<int>> Head(context::ContextPtr) override {
    clock_.Advance(std::chrono::milliseconds(42));
    co_return 204;
  }

 private:
  ManualClock& clock_;
};

TEST_F(ProxyTest, HttpProxyJsonWithHistory) {
  test::ScriptedProxy upstream("HTTP/1.1 200 Connection established\r\n\r\n");
  outbound::HttpOption o;
  o.Name = "up";
  o.Server = "127.0.0.1";
  o.Port = upstream.server->Port();
  o.Basic.Interface = "";
  auto p = NewProxy(*outbound::NewHttp(o));
  ScopedManualClock clock;  // 2023-11-14T22:13:20Z
  SetURLTestClientFactory([&clock](common::net::ConnPtr, const std::string&) {
    return std::make_unique<FixedClient>(*clock);
  });
  auto r = Test(p, "http://t.test/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 42);
  const std::string entry = R"([{"time":"2023-11-14T22:13:20.042Z","delay":42}])";
  EXPECT_EQ(*p->MarshalJSON(),
            R"({"alive":true,"dialer-proxy":"","extra":{"http://t.test/":{"alive":true,"history":)" + entry +
                R"(}},"history":)" + entry + R"(,"id":")" + Id(p) +
                R"(","interface":"","mptcp":false,"name":"up","provider-name":"","routing-mark":0,)"
                R"("smux":false,"tfo":false,"type":"Http","udp":false,"uot":false,"xudp":false})");
}

}  // namespace
}  // namespace ferrox::adapter
