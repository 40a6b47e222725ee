// An outbound proxy whose behaviour the test sets: dials through functions of the test's, health
// state set directly, and counters of its dials and URL tests. For the tunnel's and the groups'
// tests.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.hpp"
#include "constant/adapters.hpp"

namespace ferrox::test {

class FakeProxy : public constant::Proxy {
 public:
  using DialFn = std::function<Task<Result<constant::ConnPtr>>(context::ContextPtr, constant::MetadataPtr)>;
  using ListenFn = std::function<Task<Result<constant::PacketConnPtr>>(context::ContextPtr, constant::MetadataPtr)>;

  explicit FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::kDirect)
      : name_(std::move(name)), type_(type) {}

  // Dials and listens fail with `dial_err` when it is set, else go to `dial` and `listen`, else
  // fail with "no support". Set them before the proxy is in use.
  Error dial_err;
  DialFn dial;
  ListenFn listen;
  std::atomic<bool> udp{true};
  constant::ProxyPtr member;  // what Unwrap gives (a group's current choice)
  std::atomic<int> dials{0};  // dials and listens

  // Health: alive with no delay recorded (65535) until the test says otherwise, the same for
  // every URL. A URL test goes to `on_test` when set, else answers from that state.
  std::atomic<bool> alive{true};
  std::atomic<int> delay{0};  // 0: none recorded
  std::atomic<int> tests{0};
  std::function<Task<Result<uint16_t>>(context::ContextPtr)> on_test;
  std::mutex urls_mu;
  std::vector<std::string> urls;  // the URL of every test

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr md) override {
    ++dials;
    if (dial_err) co_return dial_err;
    if (!dial) co_return NoSupport();
    co_return co_await dial(std::move(ctx), std::move(md));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx,
                                                            constant::MetadataPtr md) override {
    ++dials;
    if (dial_err) co_return dial_err;
    if (!listen) co_return NoSupport();
    co_return co_await listen(std::move(ctx), std::move(md));
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return member; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return alive; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override {
    return alive && delay > 0 ? static_cast<uint16_t>(delay.load()) : adapter::kMaxDelay;
  }
  Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                 const common::utils::IntRanges<uint16_t>&) override {
    ++tests;
    {
      std::lock_guard lock(urls_mu);
      urls.push_back(url);
    }
    if (on_test) co_return co_await on_test(ctx);
    if (!alive) co_return Error::New("dead");
    co_return static_cast<uint16_t>(delay.load());
  }

 private:
  static Error NoSupport() { return Error::New("no support", ErrorKind::kNoSupport); }

  std::string name_;
  constant::AdapterType type_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

}  // namespace ferrox::test
