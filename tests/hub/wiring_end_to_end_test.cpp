// The engine's parts connected, seen from outside: `core` driven through the action channel with a
// file and an http rule provider (served by a local nginx), a process rule caught on curl, a
// url-test group whose own provider checks its member at start, and a delay test whose deadline
// has already passed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/front_end.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// What a command printed (standard error included).
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A plain-HTTP proxy request for `url` sent by this test process itself (not curl) through the
// mixed port; the whole answer until the engine closes (bounded by a receive timeout).
std::string ProxyGet(uint16_t mixed, const std::string& host_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(mixed);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host_port);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

class WiringEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-wiring-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ + "/www");
    www_ = FreePort();
    origin_ = FreePort();
    blocked_port_ = FreePort();
    mixed_ = FreePort();
    controller_ = FreePort();
    std::ofstream(dir_ + "/nginx.conf") << fmt::format(
        "daemon off; master_process off; worker_processes 1;\nerror_log {0}/error.log;\npid {0}/nginx.pid;\n"
        "events {{}}\nhttp {{\n  access_log off;\n  client_body_temp_path {0};\n  proxy_temp_path {0};\n"
        "  fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n  scgi_temp_path {0};\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n"
        "  server {{ listen 127.0.0.1:{2}; listen 127.0.0.1:{3}; location / {{ return 200 \"origin\\n\"; }} }}\n}}\n",
        dir_, www_, origin_, blocked_port_);
    nginx_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
    ASSERT_TRUE(nginx_->WaitForPort(www_));
    ASSERT_TRUE(nginx_->WaitForPort(origin_));
  }
  void TearDown() override {
    fe_.reset();
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartEngine() {
    std::ofstream(dir_ + "/config.yaml") << fmt::format(
        R"(mixed-port: {mixed}
bind-address: 127.0.0.1
external-controller: 127.0.0.1:{ctl}
mode: rule
log-level: info
hosts: {{blocked.test: 127.0.0.1}}
proxies:
  - {{name: never-ready, type: socks5, server: 127.0.0.1, port: {origin}}}
proxy-groups:
  - {{name: auto, type: url-test, proxies: [DIRECT], url: "http://127.0.0.1:{origin}/", interval: 300}}
rule-providers:
  by-file: {{type: file, behavior: classical, path: ./by-file.yaml}}
  by-http: {{type: http, behavior: classical, url: "http://127.0.0.1:{www}/by-http.yaml", path: ./by-http.yaml, interval: 600}}
rules:
  - RULE-SET,by-file,REJECT
  - RULE-SET,by-http,REJECT
  - PROCESS-NAME,curl,REJECT
  - MATCH,auto
)",
        fmt::arg("mixed", mixed_), fmt::arg("ctl", controller_), fmt::arg("origin", origin_), fmt::arg("www", www_));
    std::ofstream(dir_ + "/by-file.yaml") << fmt::format("payload:\n  - DST-PORT,{}\n", blocked_port_);
    std::ofstream(dir_ + "/www/by-http.yaml") << "payload:\n  - DOMAIN,blocked.test\n";

    fe_ = std::make_unique<FrontEnd>();
    ASSERT_TRUE(fe_->Accept());
    ASSERT_EQ(fe_->Start(dir_), "");
    ASSERT_TRUE(fe_->WaitPush("loaded", [](const json::value& v) { return v == "by-file"; }));
    ASSERT_TRUE(fe_->WaitPush("loaded", [](const json::value& v) { return v == "by-http"; }));
  }
  void CheckRoutes();
  json::value Data(const std::string& id, const std::string& method, const json::value& data = nullptr) {
    auto r = fe_->Call(id, method, data);
    EXPECT_TRUE(r) << method;
    return r ? (*r)["data"] : json::value();
  }
  // The "request" push of the connection to `host`:`port`.
  std::optional<json::object> Request(const std::string& host, uint16_t port) {
    auto push = fe_->WaitPush("request", [&](const json::value& v) {
      const json::object& m = v.as_object().at("metadata").as_object();
      const std::string dst = m.at("host").as_string().empty() ? std::string(m.at("destinationIP").as_string())
                                                              : std::string(m.at("host").as_string());
      return dst == host && m.at("destinationPort") == std::to_string(port).c_str();
    });
    if (!push) return std::nullopt;
    return push->as_object();
  }

  std::string dir_;
  uint16_t www_ = 0, origin_ = 0, blocked_port_ = 0, mixed_ = 0, controller_ = 0;
  std::unique_ptr<PeerProcess> nginx_;
  std::unique_ptr<FrontEnd> fe_;
};

// Each request's route through the started engine: its answer, and the rule its push names.
void WiringEndToEnd::CheckRoutes() {
  // Each request's route: its answer, and the rule the "request" push names.
  struct Case {
    std::string what, host;
    uint16_t port;
    bool by_curl;
    std::string rule, payload, chain;
  };
  const Case cases[] = {
      {"unlisted, from this test", "127.0.0.1", origin_, false, "Match", "", R"(["DIRECT","auto"])"},
      {"port in the file provider", "127.0.0.1", blocked_port_, false, "RuleSet", "by-file", R"(["REJECT"])"},
      {"domain in the http provider", "blocked.test", origin_, false, "RuleSet", "by-http", R"(["REJECT"])"},
      {"unlisted, from curl", "127.0.0.1", origin_, true, "ProcessName", "curl", R"(["REJECT"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string host_port = fmt::format("{}:{}", c.host, c.port);
    std::string answer;
    if (c.by_curl) {
      answer = Shell(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://{}/", mixed_, host_port));
    } else {
      answer = ProxyGet(mixed_, host_port);
    }
    EXPECT_EQ(answer.find("origin\n") != std::string::npos, c.rule == "Match") << answer;
    auto req = Request(c.host, c.port);
    if (!req) {
      ADD_FAILURE() << "no request push";
      continue;
    }
    EXPECT_EQ(req->at("rule"), c.rule.c_str());
    EXPECT_EQ(req->at("rulePayload"), c.payload.c_str());
    EXPECT_EQ(json::serialize(req->at("chains")), c.chain);
    if (c.by_curl) {
      EXPECT_EQ(req->at("metadata").as_object().at("process"), "curl");
    }
  }
}

TEST_F(WiringEndToEnd, RuleProvidersAndProcessRulesRoute) {
  StartEngine();
  if (HasFatalFailure()) return;
  CheckRoutes();
}

// The same in a namespace whose ephemeral range holds two ports, one of them taken by the front
// end's listener: every outgoing connection, the engine's and curl's alike, leaves from the other,
// so the engine's own sockets share curl's local address and port. The process is still curl.
class WiringInTwoPorts : public WiringEndToEnd {
 protected:
  void SetUp() override {
    ns_ = ferrox::testing::NetNs::Create("wire");
    FERROX_REQUIRE_NETNS(ns_);
    scope_ = std::make_unique<ferrox::testing::NetNs::Scope>(*ns_);
    ASSERT_TRUE(scope_->ok());
    // The peers' ports are chosen from the full range first.
    WiringEndToEnd::SetUp();
    held_from_ = FreePort();
    ASSERT_TRUE(ns_->Exec("sysctl -qw net.ipv4.ip_local_port_range=\"40000 40001\""));
  }
  void TearDown() override {
    WiringEndToEnd::TearDown();
    scope_.reset();
    ns_.reset();
  }

  // A CONNECT to the provider server held open from a port outside the range: the engine's
  // connection for it leaves from the range's free port too (the cases dial another server).
  int HoldConnect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(held_from_);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    addr.sin_port = htons(mixed_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", www_);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_GT(n, 0);
    EXPECT_TRUE(Request("127.0.0.1", www_));
    return fd;
  }

  uint16_t held_from_ = 0;
  std::unique_ptr<ferrox::testing::NetNs> ns_;
  std::unique_ptr<ferrox::testing::NetNs::Scope> scope_;
};

TEST_F(WiringInTwoPorts, ProcessRuleNamesTheClientNotTheEngine) {
  StartEngine();
  if (HasFatalFailure()) return;
  ASSERT_GE(fe_->Port(), 40000);
  ASSERT_LE(fe_->Port(), 40001);
  const int held = HoldConnect();
  CheckRoutes();
  ::close(held);
}

// The url-test group's own provider is listed, and it checked its member at start.
TEST_F(WiringEndToEnd, AUrlTestGroupsOwnProviderChecksAtStart) {
  StartEngine();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fe_->WaitPush("delay", [](const json::value& v) { return v.as_object().at("name") == "DIRECT"; }));
  json::value listed;
  // The listed member histories of the group's provider, or null while it is not listed.
  auto histories = [&listed]() -> const json::object* {
    if (!listed.is_object()) return nullptr;
    const json::value* providers = listed.as_object().if_contains("providers");
    const json::value* own = providers && providers->is_object() ? providers->as_object().if_contains("auto") : nullptr;
    return own && own->is_object() ? &own->as_object() : nullptr;
  };
  const bool checked = ferrox::testing::WaitFor([&] {
    const std::string out =
        Shell(fmt::format("curl -s --max-time 5 http://127.0.0.1:{}/providers/proxies", controller_));
    boost::system::error_code ec;
    listed = json::parse(out, ec);
    if (const json::object* own = histories(); own && !own->at("proxies").as_array().empty() &&
                                                !own->at("proxies").as_array()[0].as_object().at("history").as_array().empty()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  });
  ASSERT_TRUE(checked) << json::serialize(listed);
  const json::object& own = *histories();
  EXPECT_EQ(own.at("vehicleType"), "Compatible");
  EXPECT_EQ(own.at("proxies").as_array()[0].as_object().at("alive"), true);

}

// A delay test whose timeout is 0 has expired at once, yet it runs: the proxy is marked dead with a
// delay of 0, and the push and the reply both say -1.
TEST_F(WiringEndToEnd, ADelayTestPastItsDeadlineStillRuns) {
  StartEngine();
  if (HasFatalFailure()) return;
  const std::string test = json::serialize(
      json::object{{"proxy-name", "never-ready"}, {"test-url", fmt::format("http://127.0.0.1:{}/", origin_)}, {"timeout", 0}});
  auto reply = json::parse(Data("4", "asyncTestDelay", json::value(json::string(test))).as_string());
  EXPECT_EQ(reply.as_object().at("value"), -1);
  auto pushed = fe_->WaitPush("delay", [](const json::value& v) { return v.as_object().at("name") == "never-ready"; });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->as_object().at("value"), -1);
  auto proxies = Data("5", "getProxies");
  ASSERT_TRUE(proxies.is_object());
  const json::object& tested = proxies.as_object()["proxies"].as_object()["never-ready"].as_object();
  EXPECT_EQ(tested.at("alive"), false);
  ASSERT_EQ(tested.at("history").as_array().size(), 1u);
  EXPECT_EQ(tested.at("history").as_array()[0].as_object().at("delay"), 0);
}

}  // namespace
}  // namespace ferrox::test
