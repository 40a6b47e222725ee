// Downloads through the engine's own HTTP requests and the HTTP vehicle against a local nginx:
// entity tags and 304 with the ETag record in the cache file, redirects, credentials, the user
// agent, the size limit, error statuses, a server that stalls, and the file writes.
#include "component/resource/vehicle.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/runtime/runtime.hpp"
#include "component/http/http.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "nginx.hpp"
#include "support/co_run.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::resource {
namespace {

using common::utils::HashType;
using ferrox::testing::resource::Nginx;

std::string Text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

class VehicleTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so nginx_ has already been started here. A failed assertion
  // returns before cache_ is opened.
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready()) << "nginx did not start";
    cache_ = profile::cachefile::CacheFile::Open(dir_ / "cache.db", common::runtime::BlockingPool());
    ferrox::testing::SetSetting(&constant::Settings::etag_support, true);
  }
  // The settings outlive the fixture, so both values that the tests change are put back for
  // whichever test runs next.
  void TearDown() override {
    ferrox::testing::SetSetting(&constant::Settings::etag_support, true);
    ferrox::testing::SetSetting(&constant::Settings::global_ua, constant::Settings::DefaultUserAgent());
    run_.Run(CloseCache());
  }
  // Drops the result of Close() and gives run_ a plain Task<void> to drive.
  Task<void> CloseCache() { (void)co_await cache_->Close(); }

  // Attaches the fixture's cache to each vehicle, so an entity tag recorded through one vehicle
  // can be read straight from cache_.
  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& path, HTTPVehicle::Header header = {},
                                       int64_t limit = 0, Duration timeout = std::chrono::seconds(10)) {
    auto v = NewHTTPVehicle(nginx_.Url(path), dir_ / "copy", "", std::move(header), timeout, limit);
    v->SetCacheFile(cache_);
    return v;
  }
  // `previous` is the hash of the content the caller already holds; `hash` is filled in by the
  // read.
  Result<std::vector<uint8_t>> Read(HTTPVehicle& v, const HashType& previous, HashType& hash) {
    return run_.Run(v.Read(context::Context::Background(), previous, hash));
  }
  Result<component::http::Response> Get(std::string url, http::Header header = {}) {
    return run_.Run(http::HttpRequest(context::Context::Background(), std::move(url), "get", std::move(header)));
  }

  testgeo::TempDir dir_;
  Nginx nginx_{dir_ / "nginx"};
  std::shared_ptr<profile::cachefile::CacheFile> cache_;
  ferrox::testing::CoRunner run_;
};

// Three reads of /file take the three paths in turn: no previous hash gives 200, the recorded hash
// gives 304, and a different hash gives 200 again. The access log at the end confirms what was
// really sent.
TEST_F(VehicleTest, EntityTagsGiveNotModified) {
  auto v = Vehicle("/file");
  HashType first;
  auto body = Read(*v, HashType(), first);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(Text(*body), "payload:\n  - example.com\n");
  EXPECT_EQ(first, common::utils::MakeHash(*body));

  // The record is keyed by the full URL and pairs the tag with the hash of the body it came with,
  // so a later read can tell whether the tag describes the caller's copy.
  const auto record = run_.Run(cache_->GetETagWithHash(nginx_.Url("/file")));
  EXPECT_FALSE(record.ETag.empty());
  EXPECT_EQ(std::vector<uint8_t>(record.Hash.begin(), record.Hash.end()), first.Bytes());

  HashType second;
  // A 304 is a success with an empty body, and the hash comes back equal to the one passed in.
  // Callers have to recognise "unchanged" by that, not by an error.
  auto again = Read(*v, first, second);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(second, first);

  // A local copy that differs from the record: the download is unconditional.
  HashType other = common::utils::MakeHash(std::string_view("edited by hand"));
  HashType third;
  auto full = Read(*v, other, third);
  ASSERT_TRUE(full);
  EXPECT_EQ(third, first);

  // With the switch off, no conditional request and no record.
  ferrox::testing::SetSetting(&constant::Settings::etag_support, false);
  auto off = Vehicle("/noetag");
  HashType h;
  ASSERT_TRUE(Read(*off, first, h));
  // The same object is passed as the previous hash and as the output, so the second read offers
  // the hash that the first one produced.
  ASSERT_TRUE(Read(*off, h, h));
  EXPECT_TRUE(run_.Run(cache_->GetETagWithHash(nginx_.Url("/noetag"))).ETag.empty());

  const std::string log = nginx_.AccessLog();
  // The log format puts the If-None-Match value in brackets. Finding both lines next to each other
  // in one search shows that the conditional request carried the recorded tag and that the next
  // one carried none.
  EXPECT_NE(log.find("/file 304 [" + record.ETag + "]\n/file 200 []"), std::string::npos) << log;
  EXPECT_EQ(log.find("/noetag 304"), std::string::npos) << log;
  EXPECT_NE(log.find("/noetag 200 []\n/noetag 200 []"), std::string::npos) << log;
}

TEST_F(VehicleTest, StatusesAndLimits) {
  struct Case {
    std::string path;
    int64_t limit;
    std::string error;
  };
  // The 3 MiB file is over the limit of 1 << 20 = 1048576 bytes. From /c0 the tenth request, /c9,
  // is still answered by a redirect, so the chain fails before asking for /c10.
  const Case cases[] = {
      {"/missing", 0, "404 Not Found"},
      {"/n304", 0, "304 Not Modified"},  // not asked for
      {"/big", 1 << 20, fmt::format("response body of {} exceeds the size limit of 1048576 bytes", nginx_.Url("/big"))},
      {"/c0", 0, "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    auto v = Vehicle(c.path, {}, c.limit);
    // Starts out valid, so the IsValid check below proves that a failed read clears the output
    // hash instead of leaving it alone.
    HashType h = common::utils::MakeHash(std::string_view("x"));
    auto r = Read(*v, HashType(), h);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.error) << c.path;
    EXPECT_FALSE(h.IsValid()) << c.path;
  }
  // Ten requests make a chain that still succeeds; the failing chain stopped at its tenth.
  auto ok = Vehicle("/c1");
  HashType h;
  // From /c1 there are nine redirects, /c1 to /c9, and /c10 is the tenth request.
  auto end = Read(*ok, HashType(), h);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_EQ(Text(*end), "end");
  const std::string log = nginx_.AccessLog();
  EXPECT_NE(log.find("/c9 302"), std::string::npos);
  // The first and the last match being at the same place means the line is not there twice.
  EXPECT_EQ(log.find("/c10 200"), log.rfind("/c10 200")) << "only the chain from /c1 reaches /c10";

  auto big = Vehicle("/big", {}, 4 << 20);
  ASSERT_TRUE(Read(*big, HashType(), h));
}

TEST_F(VehicleTest, UserAgentCredentialsAndHeaders) {
  auto plain = Get(nginx_.Url("/echo"));
  ASSERT_TRUE(plain) << plain.error().Message();
  // /echo joins Authorization, User-Agent and X-Custom with "|", and a header that was not sent
  // leaves its field empty.
  EXPECT_EQ(plain->body, "|" + constant::Settings::DefaultUserAgent() + "|");
  EXPECT_TRUE(plain->body.find("kelvo.zuna/") != std::string::npos);

  ferrox::testing::SetSetting(&constant::Settings::global_ua, "configured-ua");
  // The names are in unusual case on purpose: "user-agent" must still replace the configured
  // agent, and "x-CUSTOM" must still reach the server as X-Custom.
  auto custom = Get(nginx_.Url("/echo"), {{"user-agent", {"mine"}}, {"x-CUSTOM", {"v"}}});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->body, "|mine|v");
  auto global = Get(nginx_.Url("/echo"));
  EXPECT_EQ(global->body, "|configured-ua|");

  // "user:" → user with an empty password; kept on the same host, dropped for another.
  auto same = Get(nginx_.Url("/same", "user"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "Basic dXNlcjo=|configured-ua|");
  auto cross = Get(nginx_.Url("/cross", "user:pw"));
  ASSERT_TRUE(cross) << cross.error().Message();
  EXPECT_EQ(cross->body, "|configured-ua|");
}

TEST_F(VehicleTest, StalledServerEndsAtTheDeadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero initialisation leaves the port at 0, so the kernel picks a free one; getsockname below
  // reads it back for the URL.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepted by the kernel, never answered
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The connection itself succeeds through the listen backlog, so the 300 ms timeout is what has
  // to end the read.
  auto v = NewHTTPVehicle(fmt::format("http://127.0.0.1:{}/x", ntohs(sa.sin_port)), dir_ / "stall", "", {},
                          std::chrono::milliseconds(300), 0);
  v->SetCacheFile(cache_);
  HashType h;
  auto r = Read(*v, HashType(), h);
  ::close(fd);
  ASSERT_FALSE(r);
  // Either form of timeout is accepted, because the test is about the read ending and not about
  // which layer reports it.
  EXPECT_TRUE(r.error().Is(Error::DeadlineExceeded()) || r.error().IsKind(ErrorKind::kTimeout))
      << r.error().Message();
}

TEST(SafeWriteTest, CreatesDirectoriesAndNeverLeavesAHalfFile) {
  testgeo::TempDir dir;
  const std::string path = dir / "a/b/rules.yaml";
  const std::string old_content(100, 'o');
  // An Error converts to true when it is set, so ASSERT_FALSE here means that the write succeeded.
  // Neither a nor a/b exists beforehand.
  ASSERT_FALSE(SafeWrite(path, std::span(reinterpret_cast<const uint8_t*>(old_content.data()), old_content.size())));
  EXPECT_EQ(testgeo::ReadFile(path), old_content);

  // A write cut short by the file-size limit (which holds for root too).
  const std::string next(64 * 1024, 'n');
  // By default SIGXFSZ kills the process; once it is ignored, a write past the limit fails with an
  // error that SafeWrite can return.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 4096 lies below the 65536 bytes to be written, so the write can begin but not finish. Only the
  // soft limit is lowered, which lets an unprivileged process raise it again.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Error err = SafeWrite(path, std::span(reinterpret_cast<const uint8_t*>(next.data()), next.size()));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(err);
  EXPECT_EQ(testgeo::ReadFile(path), old_content);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "a/b")) ++files;
  EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace ferrox::component::resource
