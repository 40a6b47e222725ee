// Stand-ins for the groups' collaborators: proxies whose health state a test sets directly (and
// whose dials and URL tests are counted), a dialed connection that may still need its handshake,
// and a provider whose list and version a test replaces.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.hpp"
#include "common/net/conn.hpp"
#include "constant/adapters.hpp"
#include "constant/provider/interface.hpp"

namespace ferrox::adapter::fakes {

class FakeConn final : public constant::Conn {
 public:
  FakeConn(Executor ex, bool needs_handshake, Error write_err)
      : ex_(std::move(ex)), needs_handshake_(needs_handshake), write_err_(std::move(write_err)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    needs_handshake_ = false;
    co_return IoResult{write_err_ ? 0 : data.size(), write_err_};
  }
  using common::net::Conn::Write;
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  std::optional<bool> NeedHandshake() const override { return needs_handshake_; }
  std::string RemoteDestination() const override { return {}; }

 private:
  Executor ex_;
  bool needs_handshake_;
  Error write_err_;
};

// Alive with no delay recorded (65535) until the test says otherwise; the same state for every URL.
class FakeProxy final : public constant::Proxy {
 public:
  explicit FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::kSocks5)
      : name_(std::move(name)), type_(type) {}

  std::atomic<bool> alive{true};
  std::atomic<int> delay{0};  // 0 = none recorded
  std::atomic<bool> udp{true};
  std::atomic<int> dials{0};
  std::atomic<int> tests{0};
  Error dial_err;                  // set before dialing
  bool needs_handshake = false;    // the dialed connection waits for its first write
  Error write_err;                 // that first write's outcome
  std::function<Task<Result<uint16_t>>(context::ContextPtr)> on_test;  // else: delay or failure
  std::mutex urls_mu;
  std::vector<std::string> urls;  // the URL of every test

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr, constant::MetadataPtr) override {
    ++dials;
    if (dial_err) co_return dial_err;
    co_return constant::ConnPtr(std::make_shared<FakeConn>(co_await asio::this_coro::executor, needs_handshake, write_err));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr, constant::MetadataPtr) override {
    co_return Error::New("no packets here");
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return alive; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override {
    return alive && delay > 0 ? static_cast<uint16_t>(delay.load()) : kMaxDelay;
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
  std::string name_;
  constant::AdapterType type_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

inline std::vector<constant::ProxyPtr> AsProxies(const std::vector<FakeProxyPtr>& fakes) {
  return {fakes.begin(), fakes.end()};
}

// A provider whose list and version the test replaces; counts touches and health checks.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> list,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kFile)
      : name_(std::move(name)), list_(std::move(list)), vt_(vt) {}
  void Replace(std::vector<constant::ProxyPtr> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    ++version_;
  }
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  std::function<Task<void>()> on_check;

  int Count() const override { return static_cast<int>(Proxies().size()); }
  Task<void> HealthCheck() override {
    ++checks;
    if (on_check) co_await on_check();
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return list_;
  }
  void RegisterHealthCheckTask(std::string u, const common::utils::IntRanges<uint16_t>&, std::string filter,
                               unsigned interval) override {
    registered.push_back(u + " " + filter + " " + std::to_string(interval));
  }
  void Touch() override { ++touches; }
  uint32_t Version() const override {
    std::lock_guard lock(mu_);
    return version_;
  }
  Task<Error> Initial() override { co_return Error{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  Task<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }

  std::string url;
  std::vector<std::string> registered;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> list_;
  uint32_t version_ = 1;
  constant::provider::VehicleType vt_;
};
using FakeProviderPtr = std::shared_ptr<FakeProvider>;

}  // namespace ferrox::adapter::fakes
