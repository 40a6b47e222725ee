// The engine end to end: `core` driven through the action channel, a local nginx as the origin,
// tinyproxy as the HTTP upstream and microsocks as the SOCKS5 upstream; curl through the mixed port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "support/front_end.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Through the mixed port as an HTTP proxy, or with `via` (such as "--socks5 127.0.0.1:<port>") in its
// place: curl's exit status, and the body followed by the HTTP code on the last line.
ShellResult Curl(uint16_t proxy_port, const std::string& url, const std::string& via = "") {
  return Shell(fmt::format("curl -s --max-time 10 {} -w '\n%{{http_code}}' {} 2>&1",
                           via.empty() ? fmt::format("-x http://127.0.0.1:{}", proxy_port) : via, url));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    nginx_ = std::make_unique<Nginx>(dir_);
    for (auto& p : origin_) p = nginx_->NewPort();
    tls_origin_ = nginx_->NewPort();
    LeafOptions leaf_options;
    leaf_options.dns_names = {"hidden-tls.test"};
    const IssuedCert leaf = TestCA().IssueLeaf(leaf_options);
    std::ofstream(dir_ + "/leaf.pem") << leaf.cert_pem;
    std::ofstream(dir_ + "/leaf.key") << leaf.key_pem;
    ASSERT_TRUE(nginx_->Start(fmt::format(
        "  server {{ listen 127.0.0.1:{1}; listen 127.0.0.1:{2}; listen 127.0.0.1:{3}; listen 127.0.0.1:{4};\n"
        "    location / {{ return 200 \"origin $server_port\\n\"; }} }}\n"
        "  server {{ listen 127.0.0.1:{5} ssl; ssl_certificate {0}/leaf.pem; ssl_certificate_key {0}/leaf.key;\n"
        "    location / {{ return 200 \"tls origin\\n\"; }} }}\n",
        dir_, origin_[0], origin_[1], origin_[2], origin_[3], tls_origin_)));
    http_up_ = FreePort();
    std::ofstream(dir_ + "/tinyproxy.conf") << fmt::format(
        "Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Critical\n", http_up_);
    tinyproxy_ = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    socks_up_ = FreePort();
    microsocks_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_up_)});
    ASSERT_TRUE(tinyproxy_->WaitForPort(http_up_));
    ASSERT_TRUE(microsocks_->WaitForPort(socks_up_));
    mixed_ = FreePort();
  }
  void TearDown() override {
    fe_.reset();
    nginx_.reset();
    tinyproxy_.reset();
    microsocks_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Config() const {
    return fmt::format(R"(mixed-port: {mixed}
bind-address: 127.0.0.1
mode: rule
log-level: info
proxies:
  - {{name: http-up, type: http, server: 127.0.0.1, port: {http}}}
  - {{name: socks-up, type: socks5, server: 127.0.0.1, port: {socks}}}
proxy-groups:
  - {{name: sel, type: select, proxies: [socks-up, http-up]}}
proxy-providers:
  local:
    type: file
    path: ./local.yaml
    health-check: {{enable: false}}
rule-providers:
  blocked: {{type: file, behavior: domain, path: ./blocked.yaml}}
rules:
  - RULE-SET,blocked,REJECT
  - DST-PORT,{o0},DIRECT
  - DST-PORT,{o1},http-up
  - DST-PORT,{o2},sel
  - DST-PORT,{o3},REJECT
  - MATCH,DIRECT
)",
                       fmt::arg("mixed", mixed_), fmt::arg("http", http_up_), fmt::arg("socks", socks_up_),
                       fmt::arg("o0", origin_[0]), fmt::arg("o1", origin_[1]), fmt::arg("o2", origin_[2]),
                       fmt::arg("o3", origin_[3]));
  }
  // Starts `core` on the home directory's config.yaml with the listeners on.
  void StartEngine() {
    fe_ = std::make_unique<FrontEnd>();
    ASSERT_TRUE(fe_->Accept());
    ASSERT_EQ(fe_->Start(dir_), "");
  }
  std::string Url(int i) const { return fmt::format("http://127.0.0.1:{}/", origin_[i]); }
  json::value Data(const std::string& id, const std::string& method, const json::value& data = nullptr) {
    auto r = fe_->Call(id, method, data);
    EXPECT_TRUE(r) << method;
    return r ? (*r)["data"] : json::value();
  }
  // The request push for a connection to `port`, with its chain.
  std::optional<json::value> RequestTo(uint16_t port) {
    return fe_->WaitPush("request", [port](const json::value& v) {
      return v.as_object().at("metadata").as_object().at("destinationPort") == std::to_string(port).c_str();
    });
  }

  std::string dir_;
  uint16_t origin_[4] = {};
  uint16_t tls_origin_ = 0;
  uint16_t http_up_ = 0, socks_up_ = 0, mixed_ = 0;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<PeerProcess> tinyproxy_, microsocks_;
  std::unique_ptr<FrontEnd> fe_;
};

TEST_F(EndToEnd, RulesUpstreamsPushesAndQueries) {
  std::ofstream(dir_ + "/config.yaml") << Config();
  std::ofstream(dir_ + "/blocked.yaml") << "payload:\n  - blocked.test\n";
  std::ofstream(dir_ + "/local.yaml") << fmt::format(
      "proxies:\n  - {{name: from-provider, type: socks5, server: 127.0.0.1, port: {}}}\n", socks_up_);
  StartEngine();
  if (HasFatalFailure()) return;
  // Each file provider's initial load pushes its name; they load side by side.
  EXPECT_TRUE(fe_->WaitPush("loaded", [](const json::value& v) { return v == "local"; }));
  EXPECT_TRUE(fe_->WaitPush("loaded", [](const json::value& v) { return v == "blocked"; }));

  // Both file providers, sorted by name, with every key in its order; a side load replaces the
  // rule set's content.
  auto providers = json::parse(Data("p1", "getExternalProviders").as_string());
  ASSERT_TRUE(providers.is_array());
  ASSERT_EQ(providers.as_array().size(), 2u);
  const std::vector<std::string> keys = {"name", "type", "vehicle-type", "count", "path", "update-at",
                                         "subscription-info"};
  struct WantProvider {
    std::string name, type;
    int count;
    std::string file;
  };
  for (size_t i = 0; i < 2; ++i) {
    const WantProvider w = i == 0 ? WantProvider{"blocked", "Rule", 1, "blocked.yaml"}
                                  : WantProvider{"local", "Proxy", 1, "local.yaml"};
    const json::object& entry = providers.as_array()[i].as_object();
    std::vector<std::string> got_keys;
    for (const auto& kv : entry) got_keys.emplace_back(kv.key());
    EXPECT_EQ(got_keys, keys);
    EXPECT_EQ(entry.at("name"), w.name.c_str());
    EXPECT_EQ(entry.at("type"), w.type.c_str());
    EXPECT_EQ(entry.at("vehicle-type"), "File");
    EXPECT_EQ(entry.at("count"), w.count);
    EXPECT_EQ(fs::path(std::string(entry.at("path").as_string())), fs::path(dir_) / w.file);
    EXPECT_NE(entry.at("update-at"), "0001-01-01T00:00:00Z");  // loaded at start
    EXPECT_TRUE(entry.at("subscription-info").is_null());
  }
  EXPECT_EQ(Data("p2", "sideLoadExternalProvider",
                 R"({"providerName":"blocked","data":"payload:\n  - a.test\n  - b.test\n"})"),
            "");
  EXPECT_EQ(json::parse(Data("p3", "getExternalProvider", "blocked").as_string()).as_object()["count"], 2);

  // Each destination through its route.
  EXPECT_EQ(Curl(mixed_, Url(0)).out, fmt::format("origin {}\n\n200", origin_[0]));
  EXPECT_EQ(Curl(mixed_, Url(1)).out, fmt::format("origin {}\n\n200", origin_[1]));
  EXPECT_EQ(Curl(mixed_, Url(2)).out, fmt::format("origin {}\n\n200", origin_[2]));
  EXPECT_NE(Curl(mixed_, Url(3)).out, fmt::format("origin {}\n\n200", origin_[3]));
  struct Want {
    int origin;
    std::string chain;
  };
  for (const Want& w : {Want{0, R"(["DIRECT"])"}, Want{1, R"(["http-up"])"}, Want{2, R"(["socks-up","sel"])"},
                        Want{3, R"(["REJECT"])"}}) {
    auto req = RequestTo(origin_[w.origin]);
    ASSERT_TRUE(req) << w.origin;
    EXPECT_EQ(json::serialize(req->as_object().at("chains")), w.chain);
  }

  // Choosing the other member of the selector.
  EXPECT_EQ(Data("4", "changeProxy", R"({"group-name":"sel","proxy-name":"http-up"})"), "");
  EXPECT_EQ(Data("5", "changeProxy", R"({"group-name":"sel","proxy-name":"nope"})").as_string().empty(), false);
  EXPECT_EQ(Curl(mixed_, Url(2)).status, 0);
  auto via_http = RequestTo(origin_[2]);
  ASSERT_TRUE(via_http);
  EXPECT_EQ(json::serialize(via_http->as_object().at("chains")), R"(["http-up","sel"])");

  // Proxies: the groups listed in `all`, GLOBAL first.
  auto proxies = Data("6", "getProxies");
  ASSERT_TRUE(proxies.is_object());
  EXPECT_EQ(json::serialize(proxies.as_object()["all"]), R"(["GLOBAL","sel"])");
  EXPECT_EQ(proxies.as_object()["proxies"].as_object()["sel"].as_object()["now"], "http-up");
  EXPECT_TRUE(proxies.as_object()["proxies"].as_object().contains("from-provider"));

  // A delay test pushes "delay" and replies with the same figure.
  const std::string test = json::serialize(json::object{{"proxy-name", "socks-up"}, {"test-url", Url(0)}, {"timeout", 5000}});
  auto delay = json::parse(Data("7", "asyncTestDelay", json::value(json::string(test))).as_string());
  EXPECT_GT(delay.as_object()["value"].as_int64(), 0);
  auto pushed = fe_->WaitPush("delay", [](const json::value& v) { return v.as_object().at("name") == "socks-up"; });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->as_object().at("url"), Url(0).c_str());

  // Traffic counters and the connection list.
  auto total = json::parse(Data("8", "getTotalTraffic", false).as_string()).as_object();
  EXPECT_GT(total["down"].as_int64(), 0);
  auto proxied = json::parse(Data("9", "getTotalTraffic", true).as_string()).as_object();
  EXPECT_GT(proxied["down"].as_int64(), 0);
  EXPECT_LT(proxied["down"].as_int64(), total["down"].as_int64());
  EXPECT_TRUE(json::parse(Data("10", "getTraffic", true).as_string()).as_object().contains("up"));

  // A held connection is listed and can be closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(mixed_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin_[0]);
  ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
  auto held = RequestTo(origin_[0]);
  ASSERT_TRUE(held);
  const std::string id(held->as_object().at("id").as_string());
  auto conns = json::parse(Data("11", "getConnections").as_string()).as_object();
  bool listed = false;
  for (const auto& c : conns["connections"].as_array()) listed |= c.as_object().at("id") == id.c_str();
  EXPECT_TRUE(listed);
  EXPECT_EQ(Data("12", "closeConnection", json::value(json::string(id))), true);
  EXPECT_EQ(Data("13", "closeConnection", json::value(json::string(id))), false);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);  // closed by the engine, not timed out
  ::close(fd);

  // Mode and log level through updateConfig: direct mode lets the rejected port through.
  EXPECT_EQ(Data("14", "updateConfig", R"({"mode":"direct","log-level":"warning"})"), "");
  EXPECT_EQ(Curl(mixed_, Url(3)).out, fmt::format("origin {}\n\n200", origin_[3]));
  EXPECT_EQ(Data("15", "updateConfig", R"({"mode":"rule"})"), "");
  EXPECT_NE(Curl(mixed_, Url(3)).out, fmt::format("origin {}\n\n200", origin_[3]));

  // Listeners off and on again.
  EXPECT_EQ(Data("16", "stopListener"), true);
  EXPECT_NE(Curl(mixed_, Url(0)).status, 0);
  EXPECT_EQ(Data("17", "startListener"), true);
  EXPECT_EQ(Curl(mixed_, Url(0)).status, 0);
}

// Connections made to an IP whose host name only the HTTP Host header or the TLS SNI reveals: the
// sniffed name routes them, and the destination stays the IP (override off).
TEST_F(EndToEnd, SniffedNamesRouteConnectionsMadeByIP) {
  std::ofstream(dir_ + "/config.yaml") << fmt::format(R"(mixed-port: {mixed}
bind-address: 127.0.0.1
mode: rule
sniffer:
  enable: true
  override-destination: false
  sniff:
    HTTP: {{ports: ["{o0}"]}}
    TLS: {{ports: ["{tls}"]}}
rules:
  - DOMAIN,hidden.test,DIRECT
  - DOMAIN,hidden-tls.test,DIRECT
  - MATCH,REJECT
)",
                                                      fmt::arg("mixed", mixed_), fmt::arg("o0", origin_[0]),
                                                      fmt::arg("tls", tls_origin_));
  StartEngine();
  if (HasFatalFailure()) return;

  // SOCKS5 with the name resolved by curl: the engine sees only 127.0.0.1.
  const std::string socks = fmt::format("--socks5 127.0.0.1:{}", mixed_);
  const std::string tls = fmt::format("{} -k --resolve hidden-tls.test:{}:127.0.0.1", socks, tls_origin_);
  const std::string tls_url = fmt::format("https://hidden-tls.test:{}/", tls_origin_);
  const std::string hidden_host = socks + " -H 'Host: hidden.test'";
  EXPECT_EQ(Curl(mixed_, Url(0), hidden_host).out, fmt::format("origin {}\n\n200", origin_[0]));
  auto req = RequestTo(origin_[0]);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->as_object().at("metadata").as_object().at("sniffHost"), "hidden.test");
  EXPECT_EQ(req->as_object().at("metadata").as_object().at("destinationIP"), "127.0.0.1");
  EXPECT_EQ(json::serialize(req->as_object().at("chains")), R"(["DIRECT"])");
  EXPECT_EQ(Curl(mixed_, tls_url, tls).out, "tls origin\n\n200");

  // A Host header that names no rule's domain falls to REJECT.
  EXPECT_NE(Curl(mixed_, Url(0), socks + " -H 'Host: other.test'").status, 0);

  // Sniffing switched off: the same request is only an IP and is rejected.
  EXPECT_EQ(Data("5", "updateConfig", R"({"sniffing":false})"), "");
  EXPECT_NE(Curl(mixed_, Url(0), hidden_host).status, 0);
  EXPECT_NE(Curl(mixed_, tls_url, tls).status, 0);
}

}  // namespace
}  // namespace ferrox::test
