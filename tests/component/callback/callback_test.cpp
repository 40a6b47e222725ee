/*
 * Tests two wrappers around a dialed connection: one that reports the outcome of the first write,
 * and one that runs a function on close. Both sit over FakeDialed, which passes calls on to one
 * end of a pipe, so a test can arm a write error or read the close count on the inner object while
 * it drives the outer one. The write test runs as a coroutine and pairs its successful write with
 * a read on the other end; the close test makes plain calls and uses the runner for its executor
 * alone.
 */
#include "component/callback/callback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "constant/metadata.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::callback {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::CoRunner;

// A dialed connection over one end of a pipe that counts closes and can fail writes.
class FakeDialed : public constant::Conn {
 public:
  explicit FakeDialed(common::net::ConnPtr end) : end_(std::move(end)) {}
  Task<IoResult> Read(std::span<std::byte> b) override { return end_->Read(b); }
  Task<IoResult> Write(std::span<const std::byte> d) override {
    // The flag is cleared before returning, so arming it once fails one write. That write stops
    // here with 0 bytes, and the next one goes to the pipe.
    if (fail_next_write) {
      fail_next_write = false;
      co_return IoResult{0, Error::New("broken pipe")};
    }
    co_return co_await end_->Write(d);
  }
  using common::net::Conn::Write;
  Error Close() override {
    // Repeated calls count too, which shows how many closes a wrapper let through.
    ++closes;
    return end_->Close();
  }
  common::net::Addr LocalAddr() const override { return end_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return end_->RemoteAddr(); }
  Error SetReadDeadline(common::net::Deadline d) override { return end_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return end_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return end_->GetExecutor(); }
  std::string RemoteDestination() const override { return "example.com"; }

  bool fail_next_write = false;
  int closes = 0;

 private:
  common::net::ConnPtr end_;
};

class NamedAdapter : public constant::ProxyAdapter {
 public:
  explicit NamedAdapter(std::string name) : name_(std::move(name)) {}
  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr, constant::MetadataPtr) override {
    co_return Error::New("unused");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr, constant::MetadataPtr) override {
    co_return Error::New("unused");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::kDirect; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
};

// Reads once, so that a write on the other end has a reader. The 64 bytes are ample for the 5 of
// "again".
Task<void> Drain(common::net::ConnPtr end) {
  std::array<std::byte, 64> buf;
  co_await end->Read(buf);
}

TEST(FirstWriteCallBack, OnlyTheFirstWriteIsReported) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto [a, b] = common::net::deadline::Pipe(run.executor());
    auto dialed = std::make_shared<FakeDialed>(a);
    std::vector<std::string> reports;
    // A success would be recorded as "ok", so a report of the second write would show up as an
    // extra entry.
    auto conn = NewFirstWriteCallBackConn(dialed, [&](const Error& e) { reports.push_back(e ? e.Message() : "ok"); });
    EXPECT_FALSE(conn->WriterReplaceable());

    dialed->fail_next_write = true;
    auto first = co_await conn->Write("hello");
    EXPECT_EQ(first.err.Message(), "broken pipe");
    // Both operations must run together, hence the && operator. Drain yields no value, so the
    // tuple holds just the write's result.
    auto [second] = std::tuple{co_await (conn->Write("again") && Drain(b))};
    EXPECT_FALSE(second.err);
    EXPECT_EQ(reports, std::vector<std::string>{"broken pipe"});
    EXPECT_TRUE(conn->WriterReplaceable());
  }());
}

TEST(CloseCallback, RunsOnceAndChainsStayShared) {
  CoRunner run;
  auto [a, b] = common::net::deadline::Pipe(run.executor());
  auto dialed = std::make_shared<FakeDialed>(a);
  int runs = 0;
  auto conn = NewCloseCallbackConn(dialed, [&] { ++runs; });
  // Appended through the wrapper but checked on the inner connection as well: the two must show
  // one chain, in append order.
  conn->AppendToChains(NamedAdapter("node-1"));
  conn->AppendToChains(NamedAdapter("Auto"));
  EXPECT_EQ(dialed->Chains(), (constant::Chain{"node-1", "Auto"}));
  EXPECT_EQ(conn->Chains(), dialed->Chains());
  EXPECT_EQ(conn->RemoteDestination(), "example.com");
  // Both closes reach the inner connection, while the callback runs for the first alone.
  conn->Close();
  conn->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dialed->closes, 2);
}

}  // namespace
}  // namespace ferrox::component::callback
