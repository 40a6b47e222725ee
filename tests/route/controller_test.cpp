// The controller's router as curl meets it: authentication, CORS, the small routes, the debug
// switch and the UI files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "route_fixture.hpp"

namespace ferrox::hub::route::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnauthorized = "{\"message\":\"Unauthorized\"}\n";
constexpr std::string_view kVersion = "{\"zuna\":true,\"version\":\"1.10.0\"}\n";
// The headers of a WebSocket handshake that lacks its key: passing authentication shows as the
// handshake's own refusal.
const std::vector<std::string> kUpgradeNoKey = {"Upgrade: websocket", "Connection: Upgrade"};
constexpr std::string_view kBadKey = "handshake error: bad Sec-WebSocket-Key header";

// One curl request and what its reply must look like.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // curl -H values
  unsigned status;
  // With nullopt the body is not compared, while "" demands an empty one.
  std::optional<std::string> body;
  // Response headers that must have these values; "" means the header must be absent.
  std::vector<std::pair<std::string, std::string>> want_headers = {};
};

class ControllerTest : public RouteFixture {
 protected:
  // Sends the cases one after another to the server that is already running, so an earlier case
  // can affect a later one. A curl failure ends the whole table, since ASSERT_EQ returns from this
  // method; a wrong status, body or header is recorded and the next case still runs.
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args = {"-X", c.method};
      for (const auto& h : c.headers) {
        args.push_back("-H");
        args.push_back(h);
      }
      args.push_back(BaseURL() + c.path);
      CurlReply r = Curl(args);
      // This is about transport: without its fail option curl exits with 0 for a 401 or 404 too,
      // so refusals reach the status check below.
      ASSERT_EQ(r.exit, 0);
      EXPECT_EQ(r.status, c.status);
      if (c.body) EXPECT_EQ(r.body, *c.body);
      for (const auto& [name, value] : c.want_headers) {
        if (value.empty()) {
          EXPECT_FALSE(r.headers.Has(name)) << name;
        } else {
          EXPECT_EQ(r.Header(name), value) << name;
        }
      }
    }
  }
};

// Takes the first list by value and extends the copy, so shared lists such as kUpgradeNoKey stay
// as they are.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ControllerTest, Authentication) {
  ServeController({.secret = "s3cret"});
  const std::string json = "application/json";
  // A 401 means the request stopped at authentication. For upgrades, passing it shows as a 400
  // with kBadKey, because the handshake is looked at afterwards. The scheme is matched by case and
  // exactly one space is taken off: "Bearer  s3cret" yields the token " s3cret", which differs
  // from the secret. "Upgrade: WebSocket" does not count as an upgrade here, so its token query is
  // ignored and the missing header gives 401. An unknown path answers 404 even without
  // credentials.
  Check({
      {"no header", "GET", "/version", {}, 401, std::string(kUnauthorized), {{"Content-Type", json}}},
      {"lower-case scheme", "GET", "/version", {"Authorization: bearer s3cret"}, 401, std::string(kUnauthorized)},
      {"scheme alone", "GET", "/version", {"Authorization: Bearer"}, 401, std::string(kUnauthorized)},
      {"second space belongs to the token", "GET", "/version", {"Authorization: Bearer  s3cret"}, 401, std::nullopt},
      {"wrong secret", "GET", "/version", {"Authorization: Bearer s3creT"}, 401, std::nullopt},
      {"right header", "GET", "/version", {"Authorization: Bearer s3cret"}, 200, std::string(kVersion),
       {{"Content-Type", json}}},
      {"greeting", "GET", "/", {"Authorization: Bearer s3cret"}, 200, "{\"hello\":\"ferrox\"}\n"},
      // The token query counts for WebSocket upgrades only, and then alone.
      {"upgrade with token", "GET", "/traffic?token=s3cret", kUpgradeNoKey, 400, std::string(kBadKey),
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"upgrade with wrong token and right header", "GET", "/traffic?token=nope",
       With(kUpgradeNoKey, {"Authorization: Bearer s3cret"}), 401, std::string(kUnauthorized)},
      {"token without upgrade", "GET", "/version?token=s3cret", {}, 401, std::string(kUnauthorized)},
      {"token with WebSocket in other case", "GET", "/traffic?token=s3cret",
       {"Upgrade: WebSocket", "Connection: Upgrade"}, 401, std::string(kUnauthorized)},
      {"routes of the group need it too", "GET", "/proxies/x", {}, 401, std::nullopt},
      {"unknown path is outside the group", "GET", "/nothing", {}, 404, std::nullopt},
      {"debug routes off", "PUT", "/debug/gc", {"Authorization: Bearer s3cret"}, 404, std::nullopt},
  });
}

TEST_F(ControllerTest, CorsWithListedOrigins) {
  Cors cors;
  cors.AllowOrigins = {"http://allowed.example", "https://*.Example.org"};
  cors.AllowPrivateNetwork = true;
  ServeController({.secret = "s3cret", .cors = cors});
  // Compared as one string, so the order of the names counts. Preflights carry it whether or not
  // the origin is allowed, which keeps a cache from giving one origin's answer to another; plain
  // requests carry "Origin" alone.
  const std::string vary_preflight = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  const std::vector<std::string> auth = {"Authorization: Bearer s3cret"};
  // A refused preflight also answers 200 with an empty body; the refusal shows in the missing
  // Access-Control-Allow-Origin. A granted one returns the method in upper case ("put" becomes
  // "PUT") and the header names as they were sent. The private network header appears when the
  // request asks for it, so the second case expects none although the setting is on. A request
  // from another origin with the right secret still gets its 200 and body, since withholding the
  // reply from the page is the browser's part.
  Check({
      {"preflight allowed, no authentication needed",
       "OPTIONS",
       "/configs",
       {"Origin: http://allowed.example", "Access-Control-Request-Method: put",
        "Access-Control-Request-Headers: Content-Type, authorization", "Access-Control-Request-Private-Network: true"},
       200,
       "",
       {{"Access-Control-Allow-Origin", "http://allowed.example"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "Content-Type, authorization"},
        {"Access-Control-Allow-Private-Network", "true"},
        {"Access-Control-Max-Age", "300"},
        {"Vary", vary_preflight}}},
      {"preflight to a path no route serves",
       "OPTIONS",
       "/nothing",
       {"Origin: https://dash.example.org", "Access-Control-Request-Method: GET"},
       200,
       "",
       {{"Access-Control-Allow-Origin", "https://dash.example.org"}, {"Access-Control-Allow-Private-Network", ""}}},
      {"preflight from another origin",
       "OPTIONS",
       "/version",
       {"Origin: http://evil.example", "Access-Control-Request-Method: GET"},
       200,
       "",
       {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Max-Age", ""}, {"Vary", vary_preflight}}},
      {"preflight asking for a header not allowed",
       "OPTIONS",
       "/version",
       {"Origin: http://allowed.example", "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: X-Other"},
       200,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"preflight for a method not allowed",
       "OPTIONS",
       "/version",
       {"Origin: http://allowed.example", "Access-Control-Request-Method: TRACE"},
       200,
       "",
       {{"Access-Control-Allow-Origin", ""}}},
      {"request from an allowed origin",
       "GET",
       "/version",
       With(auth, {"Origin: http://allowed.example"}),
       200,
       std::string(kVersion),
       {{"Access-Control-Allow-Origin", "http://allowed.example"}, {"Vary", "Origin"}}},
      {"refused request still gets the header",
       "GET",
       "/version",
       {"Origin: http://allowed.example"},
       401,
       std::string(kUnauthorized),
       {{"Access-Control-Allow-Origin", "http://allowed.example"}}},
      {"request from another origin",
       "GET",
       "/version",
       With(auth, {"Origin: http://evil.example"}),
       200,
       std::string(kVersion),
       {{"Access-Control-Allow-Origin", ""}, {"Vary", "Origin"}}},
  });
}

TEST_F(ControllerTest, CorsDefaultsAllowEveryOrigin) {
  Cors cors;  // "*"
  // Turned off so that the preflight below, which does ask for private network access, must get no
  // such header back.
  cors.AllowPrivateNetwork = false;
  ServeController({.cors = cors});
  // With "*" the reply carries the literal star and does not echo the caller's origin. No secret
  // is set on this server, so requests without an Authorization header pass.
  Check({
      {"preflight",
       "OPTIONS",
       "/version",
       {"Origin: http://any.example", "Access-Control-Request-Method: DELETE",
        "Access-Control-Request-Private-Network: true"},
       200,
       "",
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Private-Network", ""}}},
      {"request", "GET", "/version", {"Origin: http://any.example"}, 200, std::string(kVersion),
       {{"Access-Control-Allow-Origin", "*"}}},
      {"no secret, no authentication", "GET", "/", {}, 200, "{\"hello\":\"ferrox\"}\n"},
  });
}

TEST_F(ControllerTest, DebugRoutesAndUiFiles) {
  fs::path ui = fs::path(::testing::TempDir()) / "route-ui";
  // The path is fixed, so files left by an earlier run would still be there.
  fs::remove_all(ui);
  fs::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<p>dash</p>";
  std::ofstream(ui / "assets" / "app.js") << "let x = 1;";
  // Placed beside the UI folder, not in it. It is reachable just by climbing one level, which the
  // dot-dot case tries.
  std::ofstream(ui.parent_path() / "route-ui-secret.txt") << "outside";
  SetUIPath(ui.string());
  // With the debug switch on, /debug/gc exists but still asks for the secret: 401 without it,
  // where the Authentication test sees 404 with the switch off.
  ServeController({.is_debug = true, .secret = "s3cret"});
  SetUIPath("");
  const std::vector<std::string> auth = {"Authorization: Bearer s3cret"};
  // The UI cases send no Authorization header, because the files are served outside
  // authentication: a browser has to load the page before it can send a token. A folder without
  // its final slash is redirected, with 307 at /ui and 301 further down. curl collapses a literal
  // "../" before sending, so the escape case writes the dots as %2e.
  Check({
      {"gc", "PUT", "/debug/gc", auth, 200, ""},
      {"gc needs the secret", "PUT", "/debug/gc", {}, 401, std::nullopt},
      {"ui redirect", "GET", "/ui", {}, 307, std::nullopt, {{"Location", "/ui/"}}},
      {"ui index without authentication", "GET", "/ui/", {}, 200, "<p>dash</p>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"ui file", "GET", "/ui/assets/app.js", {}, 200, "let x = 1;", {{"Content-Type", "text/javascript; charset=utf-8"}}},
      {"ui directory without slash", "GET", "/ui/assets", {}, 301, std::nullopt, {{"Location", "/ui/assets/"}}},
      {"ui missing file", "GET", "/ui/none.js", {}, 404, std::nullopt},
      {"ui escape by dot-dot", "GET", "/ui/%2e%2e/route-ui-secret.txt", {}, 404, std::nullopt},
      {"ui only GET", "POST", "/ui/index.html", {}, 405, std::nullopt},
  });
}

}  // namespace
}  // namespace ferrox::hub::route::testing
