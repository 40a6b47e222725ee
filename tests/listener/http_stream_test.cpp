// Plain (non-CONNECT) requests through the HTTP proxy with curl against a local nginx: bodies
// larger than any buffer the proxy may hold stream whole both ways, the upstream connection ends
// with its client, and a client that never finishes a request head is cut.
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "base/clock.hpp"
#include "listener/auth/auth.hpp"
#include "listener/fixture.hpp"
#include "listener/http/server.hpp"
#include "support/log_capture.hpp"
#include "support/dns_edit.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::listener {
namespace {

using testing::RawClient;

// Larger than the 64 MiB the proxy once held a body to, and not a multiple of any buffer size.
constexpr size_t kBigSize = 65 * 1024 * 1024 + 12345;

// A body whose every 8-byte word differs, so that a lost, doubled or moved piece shows.
std::string BigBody() {
  std::string s(kBigSize, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

// nginx on loopback: "/big" serves the body, "/big.gz" the same compressed on the fly (chunked),
// "/upload" keeps each request body in a file of `kept/` before answering "stored", "/hello"
// answers "hello". Idle connections stay far longer than any wait of these tests.
class BodyNginx {
 public:
  BodyNginx() {
    if (!test::HaveProgram("nginx")) return;
    const std::string& d = dir_.Path();
    dir_.Write("big", BigBody());
    ::symlink((d + "/big").c_str(), (d + "/big.gz").c_str());
    ::mkdir((d + "/kept").c_str(), 0700);
    // A port taken by another test's server between choosing and binding still accepts: "/whoami"
    // tells our nginx from another, and a few fresh ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Start(d)) break;
    }
  }
  uint16_t Port() const { return port_; }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::string Dir() const { return dir_.Path(); }
  // The bodies nginx kept, largest first.
  std::vector<std::string> Kept() const {
    auto r = test::Shell(fmt::format("ls -S {}/kept", dir_.Path()));
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      out.push_back(dir_.Path() + "/kept/" + r.out.substr(pos, nl - pos));
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return out;
  }

 private:
  bool Start(const std::string& d) {
    process_.reset();
    port_ = test::FreePort();
    std::string conf = dir_.Write(
        "nginx.conf",
        fmt::format("daemon off;\nmaster_process off;\npid {d}/nginx.pid;\nerror_log stderr;\nevents {{}}\n"
                    "http {{\n access_log off;\n keepalive_timeout 600s;\n client_max_body_size 0;\n"
                    " proxy_temp_path {d}/proxy;\n fastcgi_temp_path {d}/fastcgi;\n uwsgi_temp_path {d}/uwsgi;\n"
                    " scgi_temp_path {d}/scgi;\n client_body_temp_path {d}/kept;\n"
                    " server {{ listen 127.0.0.1:{p}; default_type application/octet-stream;\n"
                    "  location = /hello {{ return 200 \"hello\"; }}\n"
                    "  location = /whoami {{ return 200 \"{d}\"; }}\n"
                    "  location = /big {{ root {d}; }}\n"
                    "  location = /big.gz {{ root {d}; gzip on; gzip_types *; gzip_min_length 0; }}\n"
                    "  location = /upload {{ client_body_in_file_only on; proxy_pass http://127.0.0.1:{p}/stored; }}\n"
                    "  location = /stored {{ return 200 \"stored\"; }}\n }}\n}}\n",
                    fmt::arg("d", d), fmt::arg("p", port_)));
    process_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{"nginx", "-c", conf, "-p", d});
    if (process_->WaitForPort(port_) &&
        test::Shell(fmt::format("curl -sS --max-time 10 {}", Url("/whoami"))).out == d) {
      return true;
    }
    port_ = 0;
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> process_;
  uint16_t port_ = 0;
};

// The routing core going DIRECT, with a connections listing of its own (which lives as long as the
// process: its statistics task holds it).
tunnel::statistic::Manager& ImmortalManager() {
  // Kept in a global so that the leak check sees it held.
  static std::vector<std::unique_ptr<tunnel::statistic::Manager>> managers;
  static std::mutex mu;
  std::lock_guard lock(mu);
  return *managers.emplace_back(std::make_unique<tunnel::statistic::Manager>());
}

struct ListedTunnel {
  ListedTunnel() : manager(ImmortalManager()) {
    ferrox::testing::EditDns([](component::resolver::DnsState& s) {
      s.hosts = component::resolver::Hosts(s.hosts.Trie(), true);
    });
    tunnel = std::make_shared<tunnel::Tunnel>(manager);
    auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
    tunnel->SetMode(tunnel::TunnelMode::kDirect);
    tunnel->OnRunning();
  }
  size_t Listed() { return manager.GetSnapshot().Connections.size(); }

  tunnel::statistic::Manager& manager;
  std::shared_ptr<tunnel::Tunnel> tunnel;
};

config::AuthServer Open() {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.AuthStore = auth::NilAuthStore();
  return s;
}

class HttpStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new BodyNginx(); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("nginx");
    FERROX_REQUIRE_PROGRAM("curl");
    ASSERT_NE(nginx_->Port(), 0) << "nginx did not start";
    auto l = http::NewWithConfig(tunnel_.tunnel, {adapter::inbound::WithInName("test")}, Open());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = *l;
  }
  void TearDown() override {
    if (listener_) testing::CloseAndWait(listener_);
  }
  std::string Curl(std::string_view args) {
    return fmt::format("curl -sS --max-time 120 --proxy http://{} {}", listener_->Address(), args);
  }

  ListedTunnel tunnel_;
  StreamServerPtr listener_;
  static BodyNginx* nginx_;
};
BodyNginx* HttpStreamTest::nginx_ = nullptr;

TEST_F(HttpStreamTest, DownloadsStreamWhole) {
  struct Case {
    std::string what;
    std::string flags;
    std::string path;
  };
  // A length-framed body, a chunked one (compressed on the fly, uncompressed by curl) and one an
  // HTTP/1.0 client gets until the connection closes.
  const std::vector<Case> cases = {
      {"length", "", "/big"},
      {"chunked", "--compressed", "/big.gz"},
      {"until close", "--compressed -0", "/big.gz"},
  };
  const std::string got = nginx_->Dir() + "/got";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(got.c_str());
    auto r = test::Shell(Curl(fmt::format("{} -o {} {}", c.flags, got, nginx_->Url(c.path))));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::Shell(fmt::format("cmp {}/big {}", nginx_->Dir(), got)).status, 0);
  }
}

TEST_F(HttpStreamTest, UploadsStreamWhole) {
  // With its length (curl then asks for "100 Continue" first) and chunked.
  for (std::string flags : {"", "-H 'Transfer-Encoding: chunked'"}) {
    SCOPED_TRACE(flags);
    auto r = test::Shell(
        Curl(fmt::format("{} --data-binary @{}/big {}", flags, nginx_->Dir(), nginx_->Url("/upload"))));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "stored");
    auto kept = nginx_->Kept();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(test::Shell(fmt::format("cmp {}/big {}", nginx_->Dir(), kept.front())).status, 0);
    ::unlink(kept.front().c_str());
  }
}

TEST_F(HttpStreamTest, UpstreamLeavesTheListingWithItsClient) {
  // curl asks to keep its connection.
  auto r = test::Shell(Curl(nginx_->Url("/hello")));
  EXPECT_EQ(r.out, "hello");
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return tunnel_.Listed() == 0; }, std::chrono::seconds(20)));

  for (std::string_view keep : {"Proxy-Connection: keep-alive\r\n", ""}) {
    SCOPED_TRACE(keep);
    {
      RawClient c(testing::PortOf(listener_->Address()));
      ASSERT_TRUE(c.ok());
      c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", nginx_->Url("/hello"), keep));
      EXPECT_TRUE(c.ReadUntil("hello").ends_with("hello"));
      // While a keep-alive client stays, so does its pooled upstream connection.
      if (!keep.empty()) {
        EXPECT_EQ(tunnel_.Listed(), 1u);
      }
    }
    EXPECT_TRUE(ferrox::testing::WaitFor([&] { return tunnel_.Listed() == 0; }, std::chrono::seconds(20)));
  }
}

TEST(HttpHeadBound, SilentAndTricklingClientsAreCut) {
  testing::OpenLan lan;
  ScopedManualClock clock;
  auto recording = std::make_shared<testing::RecordingTunnel>();
  auto l = http::NewWithConfig(recording, {}, Open());
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t port = testing::PortOf((*l)->Address());
  RawClient silent(port);
  RawClient trickling(port);
  ASSERT_TRUE(silent.ok() && trickling.ok());
  trickling.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  // Both wait for their head under the bound.
  const Duration due = clock->Monotonic() + std::chrono::seconds(30);
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() >= 2 && clock->HasWaitUntil(due); }));
  clock->Advance(std::chrono::seconds(31));
  bool closed = false;
  EXPECT_EQ(silent.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  closed = false;
  EXPECT_EQ(trickling.ReadAll(&closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(recording->Records().empty());
  testing::CloseAndWait(*l);
}

}  // namespace
}  // namespace ferrox::listener
