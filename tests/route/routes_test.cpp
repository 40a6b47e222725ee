// The controller's configuration, control, proxy, group, rule, connection and provider routes,
// called with curl against a controller on loopback over an engine with a fixed configuration
// applied in this process: status codes and bodies byte for byte where the state is fixed.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "adapter/inbound/auth.hpp"
#include "common/runtime/runtime.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/updater/core.hpp"
#include "component/updater/geo.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "hub/executor/executor.hpp"
#include "hub/route/process.hpp"
#include "hub/wiring.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "route_fixture.hpp"
#include "support/archive_writer.hpp"
#include "support/nginx.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"
#include "support/digest.hpp"

namespace ferrox::hub::route::testing::routes_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Replaces the whole file and writes the bytes unchanged, so digests and exact sizes hold. The
// directory must exist already, because the stream does not create it.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that can't be opened reads as "", so a comparison with the wanted content fails instead
// of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hides the fixture's type of the same name inside this nested namespace. The status stays 0 when
// curl printed no status line, and is also 0 when curl reports "000" for a request without an
// answer.
struct CurlReply {
  int status = 0;
  std::string body;
};

// Wraps `s` in single quotes so that the shell leaves JSON, "&" and "?" alone. A quote inside
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// One request with curl (bounded at 10 s); the body is sent from a file when not empty.
CurlReply Curl(const std::string& dir, std::string_view method, const std::string& url, std::string_view body = {},
               const std::vector<std::string>& headers = {}) {
  // The -w format puts a line break and the status code after the body, so there is a separator to
  // split at even when the body is empty.
  std::string cmd = fmt::format("curl -s --max-time 30 -X {} -w '\\n%{{http_code}}'", method);
  for (const auto& h : headers) cmd += " -H " + ShellQuote(h);
  if (!body.empty()) {
    WriteFile(dir + "/curl-body", body);
    // --data-binary sends the file as it is, where plain -d would drop its line breaks. The file
    // name is fixed, so two calls with a body must not overlap in one directory.
    cmd += " --data-binary @" + ShellQuote(dir + "/curl-body");
  }
  cmd += " " + ShellQuote(url);
  const std::string out = test::Shell(cmd).out;
  CurlReply r;
  // Splits at the last line break, because bodies often end in one themselves: for "{}\n\n200" the
  // status is 200 and the body keeps its own break as "{}\n".
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  return r;
}

using test::Sha256Hex;

// A TCP server that accepts and holds every connection, so that relayed connections stay open.
class HoldServer {
 public:
  // Binds to port 0 so that the kernel picks a free port. Nothing here calls accept: the kernel
  // completes the handshakes for the listen queue, and the connections stay open and unread until
  // the socket is closed.
  HoldServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The address still holds port 0 after bind, so the chosen port has to be read back from the
    // socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HoldServer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client connection through the HTTP proxy port with CONNECT to `target`; -1 on failure.
int ConnectThrough(uint16_t proxy, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The timeout stays on the socket, so it bounds the reads of the CONNECT answer here and the
  // later read in ClosedByPeer.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  (void)::write(fd, req.data(), req.size());
  std::string head;
  // Reading one byte at a time stops right after the blank line and takes nothing from the
  // tunnelled stream. A close or a timeout ends the loop early with an incomplete head.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  // The spaces around 200 make it match the status field of the answer line and not digits inside
  // a longer number.
  if (head.find(" 200 ") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor from here on and has to close it.
  return fd;
}

// True when the peer closed `fd` (a read returns 0 or fails) within the socket's read timeout.
bool ClosedByPeer(int fd) {
  char c;
  return ::read(fd, &c, 1) <= 0;
}

// Gives each test its own home directory, controller and freshly applied configuration. The
// tunnel, the home path, the process hooks and the downloaders are shared by the whole process, so
// whatever a test changes there must be put back before the next one runs.
class RoutesTest : public RouteFixture {
 protected:
  // Runs once before the first test of the suite, because the wiring and the downloaders belong to
  // the process and not to a single test.
  static void SetUpTestSuite() {
    hub::InstallEngineWiring(EngineTunnel());
    // No download leaves the machine: the tests that download install their own downloader.
    component::updater::SetDownloader({});
    component::geodata::SetDownloader({});
  }

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable string and not
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "ferrox-routes-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    old_home_ = constant::path().HomeDir();
    // Must come before the configuration is applied: the providers are given as ./pp.yaml and
    // ./rp.yaml, and those are looked up under the home directory.
    constant::path().SetHomeDir(dir_);
    // Must come before Config(), which writes the controller's port into the test URLs of the
    // groups.
    ServeController();
    // Apply waits until this provider holds exactly two proxies, so a change in their number needs
    // a change there. The second name equals a path segment of the provider routes on purpose:
    // RulesAndProviders checks which of the two wins.
    WriteFile(dir_ + "/pp.yaml",
              "proxies:\n  - {name: p1, type: socks5, server: 127.0.0.1, port: 1}\n"
              "  - {name: healthcheck, type: socks5, server: 127.0.0.1, port: 1}\n");
    WriteFile(dir_ + "/rp.yaml", "payload:\n  - example.org\n");
    Apply(Config());
  }
  void TearDown() override {
    // The hooks may refer to local variables of the test that has just ended, so they go before
    // anything else is taken down.
    SetProcessHooks({});
    RouteFixture::TearDown();
    RunOnEngine(common::runtime::RunBlocking([] {
      listener::ReCreateMixed(0, EngineTunnel());
      return 0;
    }));
    // Restored before the directory is removed, so that the process does not keep a home path that
    // no longer exists.
    constant::path().SetHomeDir(old_home_);
    std::error_code ec;
    // The error_code form does not throw, so a leftover file can't turn a passed test into a
    // failed one.
    fs::remove_all(dir_, ec);
  }

  // The text goes through fmt, so literal YAML braces are doubled and {url} is the one
  // placeholder. Tests rely on the details: the slash in "a/b" needs escaping in paths, `dead`
  // points at a port where connections are expected to fail, and the order of the rules gives the
  // indexes 0 to 2 seen in /rules.
  std::string Config() const {
    return fmt::format(R"(mode: rule
log-level: warning
proxies:
  - {{name: "a/b", type: socks5, server: 127.0.0.1, port: 1}}
  - {{name: dead, type: http, server: 127.0.0.1, port: 1}}
proxy-groups:
  - {{name: sel, type: select, proxies: [DIRECT, "a/b"]}}
  - {{name: auto, type: url-test, proxies: [DIRECT, dead], url: "{url}", interval: 0}}
  - {{name: fb, type: fallback, proxies: [dead, DIRECT], url: "{url}", interval: 0}}
proxy-providers:
  pp: {{type: file, path: ./pp.yaml, health-check: {{enable: false}}}}
rule-providers:
  rp: {{type: file, behavior: domain, format: yaml, path: ./rp.yaml}}
rules:
  - DOMAIN,example.com,sel
  - RULE-SET,rp,auto
  - MATCH,DIRECT
)",
                       fmt::arg("url", TestURL()));
  }
  // A URL that answers 204 at once: the controller's own flush-free route.
  std::string TestURL() const { return BaseURL() + "/version"; }

  // Parses and applies `yaml` on the engine, then waits until its provider pp is loaded, so each
  // configuration passed here must define pp with two proxies. The ASSERT and FAIL leave this
  // method only; the calling test goes on with the failure recorded.
  void Apply(const std::string& yaml) {
    auto cfg = config::Parse(yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    executor::ConfigPtr c = *cfg;
    RunOnEngine(executor::ApplyConfig(c, EngineTunnel()));
    // The providers load in the background.
    for (int i = 0; i < 200; ++i) {
      // Asks for the table again in each round rather than keeping the first one. With 200 rounds
      // of 25 ms the wait ends after about 5 s.
      auto providers = EngineTunnel()->ProxyProviders();
      auto it = providers->find("pp");
      if (it != providers->end() && it->second->Count() == 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "provider pp did not load";
  }

  // `path` is appended as it stands, so names and query values must already be escaped by the
  // caller, as in /proxies/a%2Fb.
  CurlReply Call(std::string_view method, std::string_view path, std::string_view body = {},
                 const std::vector<std::string>& headers = {}) {
    return Curl(dir_, method, BaseURL() + std::string(path), body, headers);
  }

  std::string dir_, old_home_;
};

// One request and its exact answer. `path` carries the query too, and an empty `body` sends the
// request without one.
struct Case {
  std::string method, path, body;
  int status;
  std::string want;  // the body byte for byte ("" with 204)
};

// Runs the cases in the given order against the same controller, so a case sees what the earlier
// ones changed. The request itself is left to `call`, which lets a test rewrite parts of the body
// that differ between runs. A mismatch is recorded with its request and the remaining cases still
// run.
void RunCases(RoutesTest& t, const std::vector<Case>& cases, std::function<CurlReply(const Case&)> call) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    CurlReply r = call(c);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
}

// The line break is part of the answer: the controller ends its JSON bodies with one, and the
// comparison is exact.
const std::string kNotFound = "{\"message\":\"Resource not found\"}\n";
const std::string kBodyInvalid = "{\"message\":\"Body invalid\"}\n";

TEST_F(RoutesTest, ProxiesAndGroups) {
  // These cases run before any choice is made below. For a single proxy a timeout of 40000 is
  // refused as invalid, while -1 is accepted and ends in 504. A proxy that can't connect gives 503
  // instead. DELETE frees a fixed choice, so the selector refuses it and the fallback group
  // accepts it even with nothing fixed.
  const std::vector<Case> cases = {
      {"GET", "/proxies/a%2Fb", "", 200,
       R"({"alive":true,"dialer-proxy":"","extra":{},"history":[],"id":"<uuid>","interface":"","mptcp":false,"name":"a/b","provider-name":"","routing-mark":0,"smux":false,"tfo":false,"type":"Socks5","udp":false,"uot":false,"xudp":false})"
       "\n"},
      {"GET", "/proxies/none", "", 404, kNotFound},
      {"GET", "/proxies/a%2Fb/delay?timeout=40000", "", 400, kBodyInvalid},
      {"GET", "/proxies/a%2Fb/delay?timeout=", "", 400, kBodyInvalid},
      {"GET", "/proxies/a%2Fb/delay?timeout=100&expected=x", "", 400, kBodyInvalid},
      {"GET", "/proxies/a%2Fb/delay?timeout=-1&url=" + TestURL(), "", 504, "{\"message\":\"Timeout\"}\n"},
      {"GET", "/proxies/dead/delay?timeout=5000&url=" + TestURL(), "", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"PUT", "/proxies/a%2Fb", R"({"name":"x"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
      {"PUT", "/proxies/sel", R"({"name":"nope"})", 400, "{\"message\":\"Selector update error: proxy not exist\"}\n"},
      {"PUT", "/proxies/sel", "{", 400, kBodyInvalid},
      {"PUT", "/proxies/none", R"({"name":"DIRECT"})", 404, kNotFound},
      {"DELETE", "/proxies/sel", "", 400, kBodyInvalid},
      {"DELETE", "/proxies/fb", "", 204, ""},
      {"GET", "/group/a%2Fb", "", 404, kNotFound},
      {"GET", "/group/none/delay", "", 404, kNotFound},
      {"GET", "/group/fb/delay", "", 400, kBodyInvalid},
      {"PATCH", "/proxies/sel", "", 405, ""},
  };
  // Proxy ids are random: compared as a placeholder.
  RunCases(*this, cases, [this](const Case& c) {
    CurlReply r = Call(c.method, c.path, c.body);
    // Only an id of 36 lower-case hex digits and dashes is replaced. One of another form stays in
    // the body and fails the comparison, so the shape of the id is still checked.
    r.body = std::regex_replace(r.body, std::regex(R"("id":"[0-9a-f-]{36}")"), R"("id":"<uuid>")");
    return r;
  });

  // A selection sticks and shows as the group's choice.
  EXPECT_EQ(Call("PUT", "/proxies/sel", R"({"name":"a/b"})").status, 204);
  auto group = json::parse(Call("GET", "/group/sel").body).as_object();
  EXPECT_EQ(group.at("now"), "a/b");
  EXPECT_EQ(group.at("type"), "Selector");
  // On a url-test group the choice is fixed; DELETE frees it again.
  EXPECT_EQ(Call("PUT", "/proxies/auto", R"({"name":"dead"})").status, 204);
  // The choice is taken although `dead` can't connect: fixing a member does not depend on its
  // passing a test.
  EXPECT_EQ(json::parse(Call("GET", "/proxies/auto").body).at("fixed"), "dead");
  EXPECT_EQ(Call("DELETE", "/proxies/auto").status, 204);
  EXPECT_EQ(json::parse(Call("GET", "/proxies/auto").body).at("fixed"), "");

  // A group delay test frees a fallback group's fixed choice even when its query is refused.
  EXPECT_EQ(Call("PUT", "/proxies/fb", R"({"name":"DIRECT"})").status, 204);
  EXPECT_EQ(json::parse(Call("GET", "/proxies/fb").body).at("fixed"), "DIRECT");
  EXPECT_EQ(Call("GET", "/group/fb/delay?timeout=x").status, 400);
  EXPECT_EQ(json::parse(Call("GET", "/proxies/fb").body).at("fixed"), "");

  // A working test: the delay and the history both show it; a timeout above 32767 is fine for groups.
  CurlReply delay = Call("GET", "/proxies/DIRECT/delay?timeout=5000&url=" + TestURL());
  EXPECT_EQ(delay.status, 200);
  // The measured time differs from run to run, so only its form is checked. The first digit must
  // not be 0, as a delay of 0 would not show a successful test.
  EXPECT_TRUE(std::regex_match(delay.body, std::regex(R"(\{"delay":[1-9][0-9]*\}\n)"))) << delay.body;
  CurlReply members = Call("GET", "/group/auto/delay?timeout=40000&url=" + TestURL());
  EXPECT_EQ(members.status, 200);
  // The group has two members, DIRECT and dead. The one that fails is left out of the answer and
  // not listed with a delay of 0.
  EXPECT_TRUE(std::regex_match(members.body, std::regex(R"(\{"DIRECT":[1-9][0-9]*\}\n)"))) << members.body;

  // Every proxy, provider proxies included; every group of the table.
  auto all = json::parse(Call("GET", "/proxies").body).as_object().at("proxies").as_object();
  // DIRECT, REJECT and GLOBAL are not in the configuration and come from the engine; p1 and
  // healthcheck come from the provider file. Checking for presence leaves room for further
  // built-in entries.
  for (const char* name : {"a/b", "dead", "sel", "auto", "fb", "DIRECT", "REJECT", "GLOBAL", "p1", "healthcheck"}) {
    EXPECT_TRUE(all.contains(name)) << name;
  }
  std::set<std::string> groups;
  // Kept in a named value because the loop walks a reference into it; a temporary would be
  // destroyed before the first step.
  const json::value group_list = json::parse(Call("GET", "/group").body);
  for (const auto& g : group_list.at("proxies").as_array()) {
    groups.insert(std::string(g.at("name").as_string()));
  }
  // Compared as a set, so the order of the list does not matter, but a plain proxy such as "dead"
  // showing up among the groups would fail.
  EXPECT_EQ(groups, (std::set<std::string>{"GLOBAL", "auto", "fb", "sel"}));
}

TEST_F(RoutesTest, RulesAndProviders) {
  // The time reported for a rule that has not been hit or missed. No connection goes through the
  // rules in this test, so the counters stay 0 as well.
  const std::string never = "1970-01-01T00:00:00Z";
  // Builds one entry of /rules with its keys in the order the controller writes them, since the
  // whole body is compared as text.
  auto rule = [&](int i, const char* type, const char* payload, const char* proxy, bool disabled) {
    return fmt::format(
        R"({{"index":{},"type":"{}","payload":"{}","proxy":"{}","size":-1,"extra":{{"disabled":{},"hitCount":0,"hitAt":"{}","missCount":0,"missAt":"{}"}}}})",
        i, type, payload, proxy, disabled, never, never);
  };
  const std::string rules_before = "{\"rules\":[" + rule(0, "Domain", "example.com", "sel", false) + "," +
                                   rule(1, "RuleSet", "rp", "auto", false) + "," +
                                   rule(2, "Match", "", "DIRECT", false) + "]}\n";
  // The expected list after the patch {"0":true,"999":true,"1":false}: rule 0 is disabled, rule 1
  // stays enabled, and 999, which is past the three rules, is ignored without an error.
  const std::string rules_after = "{\"rules\":[" + rule(0, "Domain", "example.com", "sel", true) + "," +
                                  rule(1, "RuleSet", "rp", "auto", false) + "," +
                                  rule(2, "Match", "", "DIRECT", false) + "]}\n";
  // The order matters: /rules is read before and after the patch. With one "healthcheck" segment
  // the path runs the check of the provider and gives 204; with two, the first is the proxy's
  // name, and its test fails with 503.
  const std::vector<Case> cases = {
      {"GET", "/rules", "", 200, rules_before},
      {"PATCH", "/rules/disable", R"({"0":true,"999":true,"1":false})", 204, ""},
      {"GET", "/rules", "", 200, rules_after},
      {"PATCH", "/rules/disable", "[1]", 400, kBodyInvalid},
      {"PATCH", "/rules/disable", R"({"x":true})", 400, kBodyInvalid},
      {"GET", "/providers/proxies/none", "", 404, kNotFound},
      {"PUT", "/providers/proxies/none", "", 404, kNotFound},
      {"GET", "/providers/proxies/pp/none", "", 404, kNotFound},
      {"PUT", "/providers/proxies/pp", "", 204, ""},
      // The fixed segment wins over the provider proxy named "healthcheck".
      {"GET", "/providers/proxies/pp/healthcheck", "", 204, ""},
      {"GET", "/providers/proxies/pp/healthcheck/healthcheck?timeout=2000&url=" + TestURL(), "", 503,
       "{\"message\":\"An error occurred in the delay test\"}\n"},
      {"GET", "/providers/proxies/pp/p1/healthcheck?timeout=99999", "", 400, kBodyInvalid},
      {"PUT", "/providers/rules/rp", "", 204, ""},
      {"PUT", "/providers/rules/none", "", 404, kNotFound},
  };
  RunCases(*this, cases, [this](const Case& c) { return Call(c.method, c.path, c.body); });

  auto p1 = json::parse(Call("GET", "/providers/proxies/pp/p1").body).as_object();
  EXPECT_EQ(p1.at("name"), "p1");
  auto providers = json::parse(Call("GET", "/providers/proxies").body).as_object().at("providers").as_object();
  ASSERT_TRUE(providers.contains("pp"));
  EXPECT_EQ(providers.at("pp").at("vehicleType"), "File");
  EXPECT_EQ(providers.at("pp").at("proxies").as_array().size(), 2u);
  // Both answers are compared as parsed values, so the order of the keys plays no part, but every
  // field of the provider must agree between the list and the single route.
  EXPECT_EQ(json::parse(Call("GET", "/providers/proxies/pp").body), providers.at("pp"));
  auto rule_providers = json::parse(Call("GET", "/providers/rules").body).as_object().at("providers").as_object();
  ASSERT_TRUE(rule_providers.contains("rp"));
  // The one entry, example.org, that SetUp wrote to rp.yaml.
  EXPECT_EQ(rule_providers.at("rp").at("ruleCount"), 1);
}

TEST_F(RoutesTest, ConfigsGetPatchAndPut) {
  // Asks the controller anew on each call, so `before` and `after` are separate readings.
  auto configs = [this] { return json::parse(Call("GET", "/configs").body).as_object(); };
  auto before = configs();
  EXPECT_EQ(before.at("mode"), "rule");
  EXPECT_EQ(before.at("log-level"), "warning");
  // One patch here is valid: it takes "Global" and "ERROR" in mixed case and skips the unknown
  // key. The PUT requests after it are all refused, so the values read afterwards also show that a
  // refused configuration leaves the running one in place. The text for the path outside the
  // allowed directories is asked from constant::path() at run time.
  const std::vector<Case> cases = {
      {"PATCH", "/configs", R"({"mode":"fast"})", 400, kBodyInvalid},
      {"PATCH", "/configs", R"({"lan-allowed-ips":["nope"]})", 400, kBodyInvalid},
      {"PATCH", "/configs", R"({"ipv6":"yes"})", 400, kBodyInvalid},
      {"PATCH", "/configs", "{", 400, kBodyInvalid},
      {"PATCH", "/configs", R"({"mode":"Global","log-level":"ERROR","find-process-mode":"off","ipv6":true,"unknown":1})",
       204, ""},
      {"PUT", "/configs", R"({"path":"relative.yaml"})", 400, "{\"message\":\"path is not a absolute path\"}\n"},
      {"PUT", "/configs", R"({"path":"/etc/ferrox-none.yaml"})", 400,
       json::serialize(json::object{{"message", constant::path().ErrNotSafePath("/etc/ferrox-none.yaml").Message()}}) +
           "\n"},
      {"PUT", "/configs", R"({"payload":"proxies: 1"})", 400, ""},  // body checked below
      {"PUT", "/configs", "[]", 400, kBodyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    CurlReply r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    // An empty `want` means the body is not compared, except with 204, where it must really be
    // empty.
    if (!c.want.empty() || c.status == 204) EXPECT_EQ(r.body, c.want);
  }
  auto after = configs();
  EXPECT_EQ(after.at("mode"), "global");
  EXPECT_EQ(after.at("log-level"), "error");
  EXPECT_EQ(after.at("find-process-mode"), "off");
  EXPECT_EQ(after.at("ipv6"), true);

  // {} reads config.yaml of the home directory; without one it answers the file error.
  CurlReply missing = Call("PUT", "/configs", "{}");
  EXPECT_EQ(missing.status, 400);
  // Only the path is looked for, as the rest of the message is not fixed here. It shows that the
  // file was sought in this test's home directory.
  EXPECT_NE(missing.body.find(dir_ + "/config.yaml"), std::string::npos) << missing.body;
  WriteFile(dir_ + "/config.yaml", Config());
  EXPECT_EQ(Call("PUT", "/configs", "{}").status, 204);
  // The patch above had set the mode to global, so "rule" shows that the file was read and
  // applied.
  EXPECT_EQ(configs().at("mode"), "rule");
  // A payload replaces the configuration as a whole.
  const std::string payload = json::serialize(json::object{{"payload", "mode: direct\nrules:\n  - MATCH,DIRECT\n"}});
  CurlReply put = Call("PUT", "/configs", payload);
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(configs().at("mode"), "direct");
  // The payload has no groups, so `sel` from the configuration before it must be gone and not
  // merged in.
  EXPECT_EQ(Call("GET", "/proxies/sel").status, 404);
}

// Every general key off its default reads back as it was applied, in the fixed key order.
TEST_F(RoutesTest, ConfigsReportTheGeneralSection) {
  // The text is appended to Config(), so it must not repeat a top-level key used there. It does
  // not go through fmt, hence the single braces.
  Apply(Config() + R"(
unified-delay: true
ipv6: false
interface-name: lo
routing-mark: 31
geox-url: {geoip: "http://g/ip", mmdb: "http://g/mmdb", asn: "http://g/asn", geosite: "http://g/site"}
geo-update-interval: 12
geodata-mode: true
geodata-loader: standard
geosite-matcher: mph
tcp-concurrent: true
find-process-mode: off
global-client-fingerprint: chrome
global-ua: probe/1
etag-support: false
keep-alive-idle: 40
keep-alive-interval: 7
disable-keep-alive: true
)");
  const std::string body = Call("GET", "/configs").body;
  // The comparison starts at this key and runs to the end of the body, final line break included;
  // the keys before it are not checked. Some names differ from the input: geoip reads back as
  // geo-ip and geosite as geo-site. Keys not set above, such as sniffing, are still reported.
  const size_t at = body.find(R"("inbound-tfo")");
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_EQ(body.substr(at),
            R"("inbound-tfo":false,"inbound-mptcp":false,"mode":"rule","unified-delay":true,"log-level":"warning",)"
            R"("ipv6":false,"interface-name":"lo","routing-mark":31,"geox-url":{"geo-ip":"http://g/ip",)"
            R"("mmdb":"http://g/mmdb","asn":"http://g/asn","geo-site":"http://g/site"},"geo-auto-update":false,)"
            R"("geo-update-interval":12,"geodata-mode":true,"geodata-loader":"standard","geosite-matcher":"mph",)"
            R"("tcp-concurrent":true,"find-process-mode":"off","sniffing":false,"global-client-fingerprint":"chrome",)"
            R"("global-ua":"probe/1","etag-support":false,"keep-alive-idle":40,"keep-alive-interval":7,)"
            R"("disable-keep-alive":true})"
            "\n");
}

TEST_F(RoutesTest, ConnectionsAreListedAndClosed) {
  HoldServer target;
  // The patch starts the HTTP proxy port with the LAN lists it needs.
  const uint16_t http = test::FreePort();
  const std::string patch = fmt::format(R"({{"port":{},"lan-allowed-ips":["127.0.0.0/8"],"bind-address":"127.0.0.1"}})", http);
  ASSERT_EQ(Call("PATCH", "/configs", patch).status, 204);
  EXPECT_EQ(json::parse(Call("GET", "/configs").body).at("port"), http);
  // The top-level Shadowsocks server follows "ss-config" too.
  const uint16_t ss = test::FreePort();
  ASSERT_EQ(Call("PATCH", "/configs", fmt::format(R"({{"ss-config":"ss://aes-128-gcm:pw@127.0.0.1:{}"}})", ss)).status,
            204);
  EXPECT_NE(json::parse(Call("GET", "/configs").body).at("ss-config"), "");
  // An empty string clears the setting again, and the configuration then reads back as "".
  ASSERT_EQ(Call("PATCH", "/configs", R"({"ss-config":""})").status, 204);
  EXPECT_EQ(json::parse(Call("GET", "/configs").body).at("ss-config"), "");
  // Two connections are needed: one is closed by its id, and the other must survive that and be
  // closed by the request for the whole list.
  int a = ConnectThrough(http, target.Port());
  int b = ConnectThrough(http, target.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  // The proxy answers CONNECT before the tunnel has dialed and tracks the connection.
  json::object snapshot;
  ferrox::testing::WaitFor([&] {
    snapshot = json::parse(Call("GET", "/connections").body).as_object();
    return snapshot.at("connections").as_array().size() >= 2;
  }, std::chrono::seconds(20));
  auto conns = snapshot.at("connections").as_array();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(std::string(conns[0].at("metadata").at("destinationPort").as_string()), std::to_string(target.Port()));
  // The target is a loopback address, which matches neither the domain rule nor the rule set, so
  // the last rule sends it to DIRECT.
  EXPECT_EQ(conns[0].at("chains").as_array().back(), "DIRECT");

  // The stream: a snapshot at once, then one per interval, each one text frame ending in a line break.
  const std::string script = dir_ + "/ws.py";
  // Prints two frames exactly as received and adds no line break, so the split into lines below
  // works only if each frame ends in one. A frame that takes longer than 10 s raises an error, and
  // the script then exits with a non-zero status.
  WriteFile(script, R"(import asyncio, sys, websockets
async def main(url):
    async with websockets.connect(url, open_timeout=5, close_timeout=1) as ws:
        for _ in range(2):
            sys.stdout.write(await asyncio.wait_for(ws.recv(), 10))
asyncio.run(main(sys.argv[1]))
)");
  const std::string ws_cmd = fmt::format("timeout 20 /usr/bin/python3 {} ws://127.0.0.1:{}/connections?interval=100",
                                         ShellQuote(script), Port());
  FILE* ws = ::popen(ws_cmd.c_str(), "r");
  std::string frames;
  char buf[4096];
  // Reads to the end of the output before pclose, so the script is not cut off while it is still
  // writing. The status from pclose is 0 only when the command itself exited with 0.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, ws)) > 0;) frames.append(buf, n);
  EXPECT_EQ(::pclose(ws), 0);
  std::istringstream lines(frames);
  int seen = 0;
  for (std::string line; std::getline(lines, line); ++seen) {
    auto frame = json::parse(line).as_object();
    EXPECT_EQ(frame.at("connections").as_array().size(), 2u) << line;
  }
  EXPECT_EQ(seen, 2) << frames;

  const std::string first = std::string(conns[0].at("id").as_string());
  EXPECT_EQ(Call("DELETE", "/connections/" + first).status, 204);
  // An unknown id is answered like a known one, so closing a connection that has just ended is not
  // an error.
  EXPECT_EQ(Call("DELETE", "/connections/not-tracked").status, 204);
  auto left = json::parse(Call("GET", "/connections").body).as_object().at("connections");
  ASSERT_TRUE(left.is_array());
  EXPECT_EQ(left.as_array().size(), 1u);

  EXPECT_EQ(Call("DELETE", "/connections").status, 204);
  // The list does not tell which socket belongs to the id closed above, so both are checked only
  // now, when both must be closed.
  EXPECT_TRUE(ClosedByPeer(a));
  EXPECT_TRUE(ClosedByPeer(b));
  // With no connection left the list is null and not an empty array, which is why the earlier
  // answer was checked with is_array before its size was read.
  EXPECT_TRUE(json::parse(Call("GET", "/connections").body).at("connections").is_null());
  ::close(a);
  ::close(b);

  // The headers ask for a WebSocket, yet the invalid interval is answered with a plain HTTP 400
  // and no switch of protocol takes place.
  CurlReply bad = Call("GET", "/connections?interval=abc", "", {"Upgrade: websocket", "Connection: Upgrade"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kBodyInvalid);
}

TEST_F(RoutesTest, RestartUpgradeUIAndGeoThroughSeams) {
  // A geo refresh that fails, then succeeds.
  int geo_calls = 0;
  // Carries the path from the engine's restart hook to this test. A promise takes one value only,
  // so each later restart in this test gets a new promise and a new hook.
  std::promise<std::string> restarted;
  const std::string exe = dir_ + "/bin/core";
  fs::create_directories(dir_ + "/bin");
  WriteFile(exe, "old program");
  ::chmod(exe.c_str(), 0755);
  ProcessHooks hooks;
  hooks.executable = [exe]() -> Result<std::string> { return exe; };
  hooks.restart = [&restarted](std::string path) { restarted.set_value(std::move(path)); };
  hooks.update_geo_databases = [&geo_calls]() -> Task<Error> {
    // The first call returns an error and later ones succeed. Both geo routes use this hook, so
    // the first case gets 500 and the second 204.
    co_return ++geo_calls == 1 ? Error::New("GEO database is updating, skip") : Error();
  };
  SetProcessHooks(hooks);
  // /configs/geo has to come first to receive the failing call. The UI upgrade fails because the
  // suite installed an empty downloader, and the GET refused with 405 must not trigger the restart
  // hook.
  const std::vector<Case> cases = {
      {"POST", "/configs/geo", "", 500, "{\"message\":\"GEO database is updating, skip\"}\n"},
      {"POST", "/upgrade/geo", "", 204, ""},
      {"POST", "/upgrade/ui", "", 500, "{\"message\":\"can't download file: no downloader is installed\"}\n"},
      {"GET", "/restart", "", 405, ""},
      {"POST", "/restart", "", 200, "{\"status\":\"ok\"}\n"},
  };
  RunCases(*this, cases, [this](const Case& c) { return Call(c.method, c.path, c.body); });
  auto fut = restarted.get_future();
  // The restart may run after its answer was sent, so it is waited for. The limit lets a missing
  // restart fail the test, where get() alone would block forever.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), exe);

  // The upgrade through a local release server: a package with its digest replaces the program.
  const std::string www = dir_ + "/www/release/";
  fs::create_directories(www);
  // The entry must have the name the updater looks for inside the package.
  const std::string package = test::ZipOf({{component::updater::CoreUpdateExeName(), "new program", test::ArchiveEntry::kFile, 0755}});
  // The file ends in a line break but the package name below does not contain one, so the version
  // has to be trimmed before the name is built from it.
  WriteFile(www + "version.txt", "1.10.1\n");
  WriteFile(www + component::updater::CorePackageName("1.10.1"), package);
  // The digest is that of the whole archive, not of the program inside it.
  WriteFile(www + component::updater::CorePackageName("1.10.1") + ".sha256", Sha256Hex(package));
  test::Nginx nginx(dir_);
  const uint16_t port = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format("  server {{ listen 127.0.0.1:{}; root {}/www; }}", port, dir_)));
  component::updater::SetDownloader(component::http::Downloader());
  auto& updater = component::updater::DefaultCoreUpdater();
  // The URLs follow the server's root: /release/ is the www/release directory filled above.
  // Nothing is created for alpha.
  updater.SetChannels({fmt::format("http://127.0.0.1:{}/release/", port), fmt::format("http://127.0.0.1:{}/alpha/", port)});
  std::promise<std::string> again;
  hooks.restart = [&again](std::string path) { again.set_value(std::move(path)); };
  SetProcessHooks(hooks);
  CurlReply up = Call("POST", "/upgrade?channel=release");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{\"status\":\"ok\"}\n");
  auto fut2 = again.get_future();
  ASSERT_EQ(fut2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The new program must be in place by the time the restart hook is called, so the files can be
  // read as soon as the future is ready. The old one is kept in a backup directory beside it.
  EXPECT_EQ(ReadFile(exe), "new program");
  EXPECT_EQ(ReadFile(dir_ + "/bin/zuna-backup/core"), "old program");
  // Now current: the same version is refused without force.
  WriteFile(www + "version.txt", "1.10.0\n");
  // The version is compared with that of the running process, which is still 1.10.0 although the
  // file on disk was replaced by the 1.10.1 package. Without a channel in the query the release
  // directory is still the one read.
  CurlReply same = Call("POST", "/upgrade");
  EXPECT_EQ(same.status, 500);
  EXPECT_EQ(same.body, "{\"message\":\"update error: already using latest version 1.10.0\"}\n");
  // Both settings belong to the process and the server ends with this test, so they are put back
  // here.
  component::updater::SetDownloader({});
  updater.SetChannels(component::updater::DefaultCoreChannels());

  // Run from a checked copy (the helper starts it so), the engine restarts that copy and refuses an
  // upgrade: the file the copy came from may hold other bytes by now.
  std::promise<std::string> copy;
  hooks.executable = []() -> Result<std::string> { return std::string(kCheckedCopy); };
  hooks.restart = [&copy](std::string path) { copy.set_value(std::move(path)); };
  SetProcessHooks(hooks);
  // The downloader is gone by now, yet the answer names the checked copy and not a missing
  // downloader: the refusal comes before any download is tried.
  CurlReply refused = Call("POST", "/upgrade?channel=release");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, fmt::format("{{\"message\":\"{}\"}}\n", kErrCheckedCopy));
  CurlReply restart = Call("POST", "/restart");
  EXPECT_EQ(restart.status, 200);
  auto fut3 = copy.get_future();
  ASSERT_EQ(fut3.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut3.get(), kCheckedCopy);
}

}  // namespace
}  // namespace ferrox::hub::route::testing::routes_test
