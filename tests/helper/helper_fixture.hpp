// The fixture of the tests that drive the helper's test build from outside: a network namespace of
// the test's own (the helper's port is fixed), a scratch directory, the helper and the engines it
// started, all ended by the test.
#pragma once

#include <cstdlib>

#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace ferrox::helper::testing {

inline constexpr std::string_view kTextUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kMismatchHead = "The SHA256 hash of the program requesting execution is: ";
inline constexpr std::string_view kMismatchMiddle =
    ". The helper program only allows execution of applications with the SHA256 hash: ";

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    digest_ = Sha256Of(FERROX_STUB_ENGINE_PATH);
    ASSERT_EQ(digest_.size(), 64u);
  }

  // The sanitizer settings for a helper whose memory a test measures: without the quarantine of
  // freed blocks, the resident size shows what the helper holds, not what ASan keeps back.
  static std::string MeasurableMemory() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
           "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  }

  void StartHelper(std::vector<std::string> extra_env = {"SAFE_PATHS=/helper/own"}) {
    helper_ = std::make_unique<HelperProcess>(dir_, std::move(extra_env));
    ASSERT_TRUE(helper_->WaitReady(dir_)) << ReadFile(dir_ / "helper.err");
  }

  void TearDown() override {
    if (helper_) Curl(dir_, {.method = "POST", .path = "/stop"});
    helper_.reset();
    for (const auto& watch : engines_) {
      watch->Kill();
      watch->WaitEnded(10s);
    }
    ReapOrphans();
  }

  // Engines that outlived their helper became our children: collect them.
  static void ReapOrphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  HttpReply Get(const std::string& path, bool http2 = false) { return Curl(dir_, {.path = path}, http2); }
  HttpReply Post(const std::string& path, std::optional<std::string> body = std::nullopt, bool http2 = false) {
    HttpRequest request{.method = "POST", .path = path, .body = std::move(body)};
    if (request.body) request.headers = {"Content-Type: application/json"};
    return Curl(dir_, request, http2);
  }

  // Starts the stub with `record` as its argument and waits until it has written the record.
  StubRecord StartStub(const std::string& record, const std::optional<std::string>& home_dir, bool http2 = false) {
    HttpReply reply = Post("/start", StartBody(FERROX_STUB_ENGINE_PATH, record, home_dir), http2);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto stub = WaitForRecord(record);
    EXPECT_TRUE(stub.has_value()) << "the engine never wrote " << record;
    if (!stub) return {};
    engines_.push_back(std::make_unique<ProcessWatch>(stub->pid));
    return *stub;
  }

  std::string Mismatch(const std::string& computed) const {
    return std::string(kMismatchHead) + computed + std::string(kMismatchMiddle) + digest_ + ".";
  }

  TempDir dir_;
  std::string digest_;
  std::unique_ptr<HelperProcess> helper_;
  std::vector<std::unique_ptr<ProcessWatch>> engines_;
};

}  // namespace ferrox::helper::testing
