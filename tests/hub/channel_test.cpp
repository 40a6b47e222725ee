// The action channel end to end: `core` started by the test front end, actions as the front end
// sends them, replies and pushes as it reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/config.hpp"
#include "support/front_end.hpp"

namespace ferrox::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Makes a fresh directory under the system's temporary path. mkdtemp writes the unique suffix over
// the X's in place, so the template has to be a mutable string, and the path is copied into the
// returned string before that buffer goes.
std::string MakeHomeDir() {
  std::string tmpl = (fs::temp_directory_path() / "ferrox-hub-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Gives the parameters as JSON text, not as an object: initKelvo takes its data as a JSON string
// that holds JSON, so callers wrap this result in a json::string before sending it.
std::string InitParams(const std::string& home) {
  return json::serialize(json::object{{"home-dir", home}, {"version", 3}});
}

TEST(ActionChannel, EntryArgumentsAndConnection) {
  {
    // The explicit empty vector starts the program with no argument at all, unlike the plain
    // `FrontEnd fe` of the other tests, which goes on to accept a connection.
    FrontEnd fe(std::vector<std::string>{});
    EXPECT_EQ(fe.WaitExit(seconds(20)), 1);
    EXPECT_NE(fe.Output().find("Arguments error\n"), std::string::npos);
  }
  {
    // Nobody listens at this path: a fatal error with the connection's text, status 2.
    FrontEnd fe(std::vector<std::string>{"/nonexistent/ferrox.sock"});
    EXPECT_EQ(fe.WaitExit(seconds(20)), 2);
    EXPECT_NE(fe.Output().find("level=fatal"), std::string::npos) << fe.Output();
    EXPECT_NE(fe.Output().find("/nonexistent/ferrox.sock"), std::string::npos);
  }
}

TEST(ActionChannel, WireFormatAndEndOfStream) {
  FrontEnd fe;
  ASSERT_TRUE(fe.Accept());
  // The exact reply before any initKelvo.
  fe.SendRaw(R"({"id":"1","method":"getIsInit"})" "\n");
  // The line is compared as text rather than as parsed JSON, so the key order and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(fe.WaitReplyLine("1"), R"({"id":"1","method":"getIsInit","data":false,"code":0})");
  // An unknown method and the value null get no reply; the reader goes on.
  fe.SendRaw(R"({"id":"2","method":"nope"})" "\nnull\n");
  // This call also orders the test: its reply shows that the reader got past the two lines before
  // it, and only then is the absence of a reply to "2" checked.
  auto again = fe.Call("3", "getIsInit");
  ASSERT_TRUE(again);
  EXPECT_FALSE(fe.WaitReplyLine("2", std::chrono::milliseconds(200)));
  // Two actions with one id both get a reply.
  fe.Act("4", "forceGc");
  fe.Act("4", "forceGc");
  EXPECT_TRUE(fe.WaitReply("4"));
  EXPECT_TRUE(fe.WaitReply("4"));
  // A last line without its line feed is not run: crash would end with status 2.
  fe.SendRaw(R"({"id":"5","method":"crash"})");
  fe.CloseWrite();
  EXPECT_EQ(fe.WaitExit(), 0);
  // Checked after the exit, when the process can send nothing more, so a short wait is enough.
  EXPECT_FALSE(fe.WaitReplyLine("5", std::chrono::milliseconds(100)));
}

// Each of these lines ends the process with status 0, the same as a plain end of stream, and not
// with the 2 of a crash or a failed connection. Every case therefore needs a process of its own.
// The value null is the contrast: WireFormatAndEndOfStream shows it being skipped.
TEST(ActionChannel, LinesThatEndTheProcess) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"empty line", "\n"},
      {"not JSON", "{\n"},
      {"not an object", "[1]\n"},
      {"id of the wrong type", R"({"id":1,"method":"getIsInit"})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontEnd fe;
    ASSERT_TRUE(fe.Accept());
    fe.SendRaw(c.line);
    EXPECT_EQ(fe.WaitExit(), 0);
  }
}

TEST(ActionChannel, OverlongLineEndsTheProcess) {
  FrontEnd fe;
  ASSERT_TRUE(fe.Accept());
  // One byte over the bound, 16 * 1048576 + 1 = 16777217, and with no line feed: the length alone
  // has to end the reading, while the line is still incomplete.
  fe.SendRaw(std::string((16u << 20) + 1, 'x'));
  EXPECT_EQ(fe.WaitExit(), 0);
  EXPECT_NE(fe.Output().find("longer than 16777216 bytes"), std::string::npos) << fe.Output();
}

TEST(ActionChannel, CrashRepliesThenExitsTwo) {
  FrontEnd fe;
  ASSERT_TRUE(fe.Accept());
  fe.Act("c", "crash");
  // The reply has to be out before the process goes down, so a crash that exits without first
  // writing it fails here.
  EXPECT_EQ(fe.WaitReplyLine("c"), R"({"id":"c","method":"crash","data":true,"code":0})");
  EXPECT_EQ(fe.WaitExit(), 2);
  EXPECT_NE(fe.Output().find("handle invoke crash"), std::string::npos);
}

// The engine with a home directory and a configuration applied, shared by the method table.
class EngineFixture : public ::testing::Test {
 protected:
  // Only connects. initKelvo is left to each test, because the lifecycle test needs the state
  // before it. A failed ASSERT here makes gtest skip the test's body.
  void SetUp() override {
    home_ = MakeHomeDir();
    ASSERT_TRUE(fe_.Accept());
  }
  // Runs while fe_ still exists, as members are destroyed after TearDown. The error_code overload
  // keeps a failed removal from throwing, and the result is ignored, so leftover files do not fail
  // a test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Replaces the whole file. The stream is a temporary that is flushed and closed at the end of
  // the statement, so a setupConfig sent next finds the complete text.
  void WriteConfig(const std::string& text) { std::ofstream(home_ + "/config.yaml") << text; }
  // Sends one action and returns its reply's "data". Without a reply it records a failure and
  // returns JSON null, so the test goes on and a caller's comparison with a real value fails as
  // well.
  json::value Data(const std::string& id, const std::string& method, const json::value& data = nullptr) {
    auto r = fe_.Call(id, method, data);
    EXPECT_TRUE(r) << method;
    return r ? (*r)["data"] : json::value();
  }
  int64_t Code(const std::string& id, const std::string& method, const json::value& data = nullptr) {
    auto r = fe_.Call(id, method, data);
    EXPECT_TRUE(r) << method;
    return r ? (*r)["code"].as_int64() : -99;
  }

  std::string home_;
  // gtest builds a new fixture for each test, so every test talks to its own engine and no state
  // carries over from another.
  FrontEnd fe_;
};

// The steps build on each other: a refused initKelvo leaves the engine uninitialised, a good one
// enables it, and setupConfig then meets the file missing, unparsable, empty and valid in turn. It
// reports problems as text in "data".
TEST_F(EngineFixture, LifecycleAndBadConfiguration) {
  EXPECT_EQ(Data("a", "initKelvo", "not json"), false);
  EXPECT_EQ(Data("b", "getIsInit"), false);
  EXPECT_EQ(Data("c", "initKelvo", json::value(json::string(InitParams(home_)))), true);
  EXPECT_EQ(Data("d", "getIsInit"), true);

  // A missing file: the status error, and the defaults run.
  const std::string missing = Data("e", "setupConfig", "{}").as_string().c_str();
  EXPECT_EQ(missing, "stat " + home_ + "/config.yaml: no such file or directory");
  // A file that does not parse: the parse's own text.
  const std::string bad = "mixed-port: 0\nmode: sideways\n";
  WriteConfig(bad);
  // The expected text comes from running the same parser in the test, so a reworded message needs
  // no change here. The ASSERT makes sure there is an error to read.
  auto expected = config::Parse(bad);
  ASSERT_FALSE(expected);
  EXPECT_EQ(Data("f", "setupConfig", "{}"), expected.error().Message().c_str());
  // An empty file.
  WriteConfig("");
  EXPECT_EQ(Data("g", "setupConfig", "{}"), ("configuration file " + home_ + "/config.yaml is empty").c_str());
  // Undecodable parameters: the decode error, and the file is applied all the same.
  WriteConfig("mode: rule\nrules:\n  - MATCH,DIRECT\n");
  EXPECT_NE(Data("h", "setupConfig", "{\"selected-map\": 3}"), "");
  // The defaults serve: DIRECT and REJECT are there.
  auto proxies = Data("i", "getProxies");
  ASSERT_TRUE(proxies.is_object());
  EXPECT_TRUE(proxies.as_object()["proxies"].as_object().contains("DIRECT"));
  EXPECT_TRUE(proxies.as_object()["all"].is_array());

  EXPECT_EQ(Data("j", "shutdown"), true);
  // After shutdown the process still answers on the channel, but it counts as uninitialised again.
  EXPECT_EQ(Data("k", "getIsInit"), false);
}

// forceGc serves as the probe throughout: it logs one known record at info level, so whether that
// record is pushed shows the effect of the level and of the forwarder.
TEST_F(EngineFixture, UpdateConfigAndLogPushes) {
  ASSERT_EQ(Data("0", "initKelvo", json::value(json::string(InitParams(home_)))), true);
  WriteConfig("mode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(Data("1", "setupConfig", "{}"), "");
  EXPECT_EQ(Data("2", "startLog"), true);
  EXPECT_EQ(Data("3", "startLog"), true);  // one forwarder: each record is pushed once
  EXPECT_EQ(Data("4", "forceGc"), true);
  auto is_gc = [](const json::value& v) { return v.as_object().at("Payload") == "[APP] request force GC"; };
  auto gc = fe_.WaitPush("log", is_gc);
  ASSERT_TRUE(gc);
  EXPECT_EQ(json::serialize(*gc), R"({"LogLevel":"info","Payload":"[APP] request force GC"})");
  // The wait above took the one expected record, so a second match within 300 ms would be a
  // duplicate from a second forwarder.
  EXPECT_FALSE(fe_.WaitPush("log", is_gc, std::chrono::milliseconds(300)));

  // Decode failures change nothing.
  EXPECT_NE(Data("5", "updateConfig", R"({"mode":"sideways"})"), "");
  EXPECT_NE(Data("6", "updateConfig", R"({"mixed-port":"x"})"), "");
  EXPECT_EQ(Data("7", "updateConfig", R"({"allow-lan":true})"), "");
  // At "silent" nothing is pushed; back at "info" it is.
  EXPECT_EQ(Data("8", "updateConfig", R"({"log-level":"silent","mode":"global"})"), "");
  EXPECT_EQ(Data("9", "forceGc"), true);
  EXPECT_FALSE(fe_.WaitPush("log", is_gc, std::chrono::milliseconds(300)));
  EXPECT_EQ(Data("10", "updateConfig", R"({"log-level":"info"})"), "");
  EXPECT_EQ(Data("11", "forceGc"), true);
  // No new startLog was sent: the forwarder started earlier outlives the silent spell, and raising
  // the level is enough to get pushes again.
  EXPECT_TRUE(fe_.WaitPush("log", is_gc));
  EXPECT_EQ(Data("12", "stopLog"), true);
  EXPECT_EQ(Data("13", "forceGc"), true);
  // The level is still info here, so it is stopLog alone that keeps the record back.
  EXPECT_FALSE(fe_.WaitPush("log", is_gc, std::chrono::milliseconds(300)));
}

// Runs a table of actions in order against one engine. The order matters: shutdown comes last
// because it takes down the state the other entries use.
TEST_F(EngineFixture, EveryMethodReplyShape) {
  ASSERT_EQ(Data("0", "initKelvo", json::value(json::string(InitParams(home_)))), true);
  WriteConfig("mode: rule\nrules:\n  - MATCH,DIRECT\n");
  ASSERT_EQ(Data("1", "setupConfig", "{}"), "");
  // The nested directory makes "gone" non-empty, so deleteFile has to remove a whole tree.
  fs::create_directories(home_ + "/gone/inner");

  struct Case {
    const char* method;
    json::value data;
    std::function<void(const json::value&)> check;
    // Most failures still carry code 0 and put their text in "data". For validateConfigBytes,
    // "%%%" is not base64 and gives -1, while base64 that decodes to bad YAML gives 0 with the
    // error text.
    int64_t code = 0;
  };
  // The inner lambda holds its own copy of `want`, since it is stored in the table and called long
  // after `is` has returned.
  auto is = [](json::value want) { return [want](const json::value& got) { EXPECT_EQ(got, want); }; };
  auto traffic = [](const json::value& got) {
    // An ASSERT inside a check returns from that lambda only, so the loop goes on with the
    // following cases.
    ASSERT_TRUE(got.is_string());
    auto doc = json::parse(got.as_string()).as_object();
    EXPECT_TRUE(doc.contains("down") && doc.contains("up"));
    // In the text {"down":... the brace is at 0, the quote at 1 and the word at 2, so any key or
    // space before it would move the match.
    EXPECT_EQ(std::string(got.as_string()).find("down"), 2u);  // "down" before "up"
  };
  // For error texts whose wording is not fixed by this test: only that there is one is checked.
  auto non_empty = [](const json::value& got) {
    ASSERT_TRUE(got.is_string());
    EXPECT_FALSE(got.as_string().empty());
  };
  const json::value b64_yaml = "bW9kZTogcnVsZQo=";  // "mode: rule\n"
  const json::value b64_bad_yaml = "bW9kZTogWwo=";  // "mode: [\n"
  auto text = [](const std::string& s) { return json::value(json::string(s)); };
  const std::vector<Case> cases = {
      {"forceGc", nullptr, is(true)},
      {"getMemory", nullptr,
       [](const json::value& got) {
         ASSERT_TRUE(got.is_string());
         EXPECT_GT(std::stoll(std::string(got.as_string())), 0);
       }},
      {"getTraffic", true, traffic},
      {"getTraffic", false, traffic},
      {"getTotalTraffic", true, traffic},
      {"resetTraffic", nullptr, is(true)},
      {"getConnections", nullptr,
       [](const json::value& got) {
         auto doc = json::parse(got.as_string()).as_object();
         EXPECT_TRUE(doc.contains("connections"));
       }},
      {"closeConnection", "no-such-id", is(false)},
      {"closeConnections", nullptr, is(true)},
      {"resetConnectionsMethod", nullptr, is(true)},
      {"changeProxy", R"({"group-name":"nope","proxy-name":"x"})", is("Not found group")},
      {"changeProxy", R"({"group-name":"DIRECT","proxy-name":"x"})", is("Group is not selectable")},
      {"asyncTestDelay", R"({"proxy-name":"nope","test-url":"","timeout":100})",
       is(R"({"url":"","name":"nope","value":-1})")},
      {"asyncTestDelay", R"({"proxy-name":"DIRECT","test-url":"http://127.0.0.1:1/","timeout":0})",
       is(R"({"url":"http://127.0.0.1:1/","name":"DIRECT","value":-1})")},
      {"asyncTestDelay", "not json", is("")},
      {"getConfigBytes", "%%%", non_empty, -1},
      {"getConfigBytes", b64_bad_yaml, non_empty, -1},
      {"getConfigBytes", b64_yaml, [](const json::value& got) { EXPECT_EQ(got.as_object().at("mode"), "rule"); }},
      {"validateConfigBytes", "%%%", non_empty, -1},
      {"validateConfigBytes", b64_bad_yaml, non_empty, 0},
      {"validateConfigBytes", b64_yaml, is(""), 0},
      {"getExternalProvider", "x", is("")},
      {"updateExternalProvider", "x", is("external provider is not exist")},
      {"sideLoadExternalProvider", R"({"providerName":"x","data":""})", is("external provider is not exist")},
      {"sideLoadExternalProvider", "[1]", non_empty},
      {"getExternalProviders", nullptr, is("[]")},
      {"updateGeoData", R"({"geo-type":"geoip","geo-name":"x.dat"})", is("")},
      {"updateGeoData", "{", non_empty},
      {"getCountryCode", "1.2.3.4", is("")},  // no country database: empty, and the engine lives on
      {"deleteFile", text(home_ + "/absent"), is("")},
      {"deleteFile", text(home_ + "/gone"), is("")},
      {"deleteFile", "/etc/hostname",
       [](const json::value& got) {
         // Only the part of the message that names the reason is matched. That the file itself
         // survived is checked after the loop.
         EXPECT_NE(std::string(got.as_string()).find("path is not subpath of home directory"), std::string::npos);
       }},
      {"stopListener", nullptr, is(true)},
      {"startListener", nullptr, is(true)},
      {"stopLog", nullptr, is(true)},
      {"startLog", nullptr, is(true)},
      {"shutdown", nullptr, is(true)},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The data is part of the trace because several methods appear more than once, such as
    // getTraffic with true and with false.
    SCOPED_TRACE(std::string(c.method) + " " + json::serialize(c.data));
    // Ids run t0, t1 and so on, so a reply is matched to its own case even where the method
    // repeats.
    const std::string id = "t" + std::to_string(n++);
    auto r = fe_.Call(id, c.method, c.data);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["code"].as_int64(), c.code);
    c.check((*r)["data"]);
  }
  // The reply alone does not prove the removal: deleteFile answers "" for the absent path just as
  // it does for this one.
  EXPECT_FALSE(fs::exists(home_ + "/gone"));
  EXPECT_TRUE(fs::exists("/etc/hostname"));
}

}  // namespace
}  // namespace ferrox::test
