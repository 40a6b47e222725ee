// Stand-ins for the groups' collaborators: members (the shared fake proxy), a dialed connection
// that may still need its handshake, and a provider whose list and version a test replaces.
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
#include "support/fake_proxy.hpp"

namespace ferrox::adapter::fakes {

// Serves groups from memory, with no sockets and no real waiting of its own. Proxies made by
// Member pass through AsProxies into a FakeProvider, and the pointers stay shared, so a test can
// flip a field on a fake and the group sees it at once. A change of membership goes through
// Replace, which also raises the version that a caching reader compares. FakeConn finishes every
// operation immediately, and its first Write ends the pending handshake.
class FakeConn final : public constant::Conn {
 public:
  FakeConn(Executor ex, bool needs_handshake, Error write_err)
      : ex_(std::move(ex)), needs_handshake_(needs_handshake), write_err_(std::move(write_err)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    // Cleared whatever the outcome, so NeedHandshake turns false even when this write returns
    // write_err_.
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

using test::FakeProxy;
using test::FakeProxyPtr;

// A proxy as the groups see their members: not DIRECT (whose failures a group ignores).
inline FakeProxyPtr Member(std::string name) {
  return std::make_shared<FakeProxy>(std::move(name), constant::AdapterType::kSocks5);
}

inline std::vector<constant::ProxyPtr> AsProxies(const std::vector<FakeProxyPtr>& fakes) {
  return {fakes.begin(), fakes.end()};
}

// A provider whose list and version the test replaces; counts touches and health checks.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<constant::ProxyPtr> list,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kFile)
      : name_(std::move(name)), list_(std::move(list)), vt_(vt) {}
  // The swap and the bump share one lock. The version starts at 1, so the first Replace gives 2,
  // even if the new list equals the old one.
  void Replace(std::vector<constant::ProxyPtr> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    ++version_;
  }
  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  // Optional; it runs after `checks` is raised, so a check still suspended here is already
  // counted.
  std::function<Task<void>()> on_check;

  // Leaves the locking to Proxies(): mu_ is not recursive, so holding it here as well would
  // deadlock.
  int Count() const override { return static_cast<int>(Proxies().size()); }
  Task<void> HealthCheck() override {
    ++checks;
    if (on_check) co_await on_check();
  }
  std::string HealthCheckURL() const override { return url; }
  // Returns a copy made under the lock, so a caller can iterate while Replace swaps the list.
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
