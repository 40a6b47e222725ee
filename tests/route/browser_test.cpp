// A real browser against the controller: headless Chromium loads a page from the UI folder that
// reads /version, /proxies and /configs, switches a selector with PUT and reads two messages of the
// /traffic WebSocket; pages of other origins call the controller as the CORS settings allow or
// refuse. The results are read through the DevTools protocol (browser_driver.py).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "component/http/peers.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "hub/executor/executor.hpp"
#include "hub/wiring.hpp"
#include "route_fixture.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::hub::route::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChromium = "/usr/bin/chromium";

// The page reports through window.result, a JSON string set on success and on failure alike; a
// failure carries an "error" key. Its fetches use relative paths, so they are same-origin and need
// no CORS grant. The selector is read before and after the PUT, so the order of the awaits
// matters. A browser's WebSocket constructor cannot set an Authorization header, hence the token
// in the query.
constexpr std::string_view kIndexPage = R"(<!doctype html><title>dash</title><script>
const auth = {Authorization: 'Bearer s3cret'};
async function main() {
  const out = {};
  out.version = await (await fetch('/version', {headers: auth})).text();
  const proxies = await fetch('/proxies', {headers: auth});
  out.proxies = proxies.status;
  out.before = (await proxies.json()).proxies.sel.now;
  const configs = await fetch('/configs', {headers: auth});
  out.configs = configs.status;
  out.mode = (await configs.json()).mode;
  const put = await fetch('/proxies/sel', {method: 'PUT', headers: {...auth, 'Content-Type': 'application/json'},
                                           body: JSON.stringify({name: 'REJECT'})});
  out.put = put.status;
  out.after = (await (await fetch('/proxies/sel', {headers: auth})).json()).now;
  out.traffic = await new Promise(resolve => {
    const ws = new WebSocket('ws://' + location.host + '/traffic?token=s3cret');
    const messages = [];
    ws.onmessage = e => { messages.push(e.data); if (messages.length === 2) { ws.close(); resolve(messages); } };
    ws.onerror = () => resolve(['websocket error']);
  });
  return out;
}
main().then(o => { window.result = JSON.stringify(o); },
            e => { window.result = JSON.stringify({error: String(e)}); });
</script>)";

// Calls the controller named in ?target= from wherever the page is served.
constexpr std::string_view kCorsPage = R"(<!doctype html><title>other</title><script>
const target = new URLSearchParams(location.search).get('target');
fetch(target + '/version', {headers: {Authorization: 'Bearer s3cret'}})
  .then(r => r.text())
  .then(t => { window.result = JSON.stringify({ok: t}); },
        e => { window.result = JSON.stringify({refused: String(e)}); });
</script>)";

// Runs the controller with the process-wide home directory pointed at a temporary one, and puts
// the old value back afterwards.
class BrowserTest : public RouteFixture {
 protected:
  static void SetUpTestSuite() { hub::InstallEngineWiring(EngineTunnel()); }
  void SetUp() override {
    // This check comes before saved_home_ is filled. If it leaves SetUp early, gtest still calls
    // TearDown, which then finds saved_home_ empty and leaves the home directory alone.
    FERROX_REQUIRE_PEER(fs::exists(kChromium), kChromium << " (scripts/install-deps installs it)");
    saved_home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(home_.Path());
  }
  void TearDown() override {
    // The server is stopped first, so the home directory does not change under a running
    // controller.
    RouteFixture::TearDown();
    if (!saved_home_.empty()) constant::path().SetHomeDir(saved_home_);
  }
  ferrox::test::TempDir home_;
  std::string saved_home_;
};

TEST_F(BrowserTest, DashboardPageAndOtherOrigins) {
  // DIRECT is listed first in the group, and the page expects it as the selection before its PUT;
  // REJECT is the one it switches to.
  auto cfg = config::Parse(
      "mode: rule\nlog-level: warning\nproxy-groups:\n  - {name: sel, type: select, proxies: [DIRECT, REJECT]}\n"
      "rules:\n  - MATCH,sel\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  executor::ConfigPtr applied = *cfg;
  // Applied to the same tunnel that ServeController hands to the router, so the page sees this
  // config's group and mode.
  RunOnEngine(executor::ApplyConfig(applied, EngineTunnel()));

  fs::path ui = fs::path(home_.Path()) / "ui";
  fs::path other = fs::path(home_.Path()) / "other";
  fs::create_directories(ui);
  fs::create_directories(other);
  std::ofstream(ui / "index.html") << kIndexPage;
  std::ofstream(ui / "cors.html") << kCorsPage;
  std::ofstream(other / "cors.html") << kCorsPage;
  // Set just for the time the router is built and cleared again below; the page is still expected
  // under /ui/ after that.
  SetUIPath(ui.string());
  Cors cors;
  // The port is picked at run time, so the pattern leaves it open.
  cors.AllowOrigins = {"http://localhost:*"};
  ServeController({.secret = "s3cret", .cors = cors});
  SetUIPath("");

  const std::string controller = BaseURL();
  const std::string by_name = "http://localhost:" + std::to_string(Port());
  // The last three arguments are the pages to load, and their results are read back below as one
  // line each, in that order. "{local}" is passed as it stands.
  auto run = ferrox::testing::http::RunCommand(
      {"/usr/bin/python3", FERROX_TEST_DATA_DIR "/route/browser_driver.py", std::string(kChromium),
       (fs::path(home_.Path()) / "profile").string(), other.string(), controller + "/ui/",
       by_name + "/ui/cors.html?target=" + controller, "{local}/cors.html?target=" + controller},
      std::chrono::seconds(90));
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << run.out;

  auto page = boost::json::parse(lines[0]).as_object();
  // Checked before the at() calls, which throw on a missing key.
  ASSERT_FALSE(page.contains("error")) << lines[0];
  EXPECT_EQ(page.at("version").as_string(), "{\"zuna\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(page.at("proxies").as_int64(), 200);
  EXPECT_EQ(page.at("before").as_string(), "DIRECT");
  EXPECT_EQ(page.at("configs").as_int64(), 200);
  EXPECT_EQ(page.at("mode").as_string(), "rule");
  EXPECT_EQ(page.at("put").as_int64(), 204);
  EXPECT_EQ(page.at("after").as_string(), "REJECT");
  const auto& traffic = page.at("traffic").as_array();
  ASSERT_EQ(traffic.size(), 2u) << lines[0];
  // The counters vary from run to run, so the shape alone is compared; regex_match must cover the
  // whole message, final newline included.
  for (const auto& m : traffic) {
    std::string text(m.as_string());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"re(\{"up":\d+,"down":\d+,"upTotal":\d+,"downTotal":\d+\}\n)re")))
        << text;
  }

  // http://localhost:<port> matches the allowed "http://localhost:*"; the file server's origin
  // (http://127.0.0.1:<other port>) does not, so the browser refuses after the preflight.
  auto allowed = boost::json::parse(lines[1]).as_object();
  // Without an "ok" key the raw line is compared instead, so the failure output shows the
  // browser's reason.
  EXPECT_EQ(allowed.contains("ok") ? std::string(allowed.at("ok").as_string()) : lines[1],
            "{\"zuna\":true,\"version\":\"1.10.0\"}\n");
  auto refused = boost::json::parse(lines[2]).as_object();
  EXPECT_TRUE(refused.contains("refused")) << lines[2];
}

}  // namespace
}  // namespace ferrox::hub::route::testing
