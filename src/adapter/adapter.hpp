// Proxy: an outbound adapter with its health state, as groups, providers, the REST API and the
// front end see every proxy. The state is an alive flag and the last ten URL-test results, overall
// and per test URL. Tests of one proxy may run at once; each records on its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/queue/queue.hpp"
#include "common/utils/ranges.hpp"
#include "common/xsync/map.hpp"
#include "constant/adapters.hpp"

namespace ferrox::adapter {

// Results kept per history.
inline constexpr int64_t kMaxHistory = 10;
// The delay reported when there is no usable one; also where a measured delay saturates.
inline constexpr uint16_t kMaxDelay = 0xFFFF;

// Called after every URL test with the URL, the proxy's name and the delay (0 for a failure).
// Installed once at start by the action channel; absent means no report.
using DelayHookFn = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHookFn hook);

// The URL test's HTTP exchange. The wrapper dials the proxy and hands the connection over; the
// client speaks HTTP on it (TLS first for https, verified against the engine's roots), sends a
// HEAD request for the URL without following redirects and returns the response status. Head may
// be called a second time (the unified-delay measurement), reusing the same connection. The
// client is destroyed before the test records its result; the connection is closed by the wrapper.
class URLTestClient {
 public:
  virtual ~URLTestClient() = default;
  virtual Task<Result<int>> Head(context::ContextPtr ctx) = 0;
};
using URLTestClientFactory =
    std::function<std::unique_ptr<URLTestClient>(common::net::ConnPtr conn, const std::string& url)>;
// Installs the HTTP client the URL test uses: the engine's HTTP layer unless replaced (fakes in
// tests). Without one every test fails with "no HTTP client for URL tests".
void SetURLTestClientFactory(URLTestClientFactory factory);
// The engine's HTTP layer as a URL-test client: HEAD over the dialed connection, kept alive.
std::unique_ptr<URLTestClient> NewHTTPURLTestClient(common::net::ConnPtr conn, const std::string& url);

class Proxy final : public constant::Proxy {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // The wrapped adapter's operations.
  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  // The delay in milliseconds (saturating at 65535). A status outside `expected` is no error: the
  // proxy stays alive with the delay, but is dead for this URL.
  Task<Result<uint16_t>> URLTest(context::ContextPtr ctx, std::string url,
                                 const common::utils::IntRanges<uint16_t>& expected) override;
  // The adapter's JSON with the health state and the dial facts set over it, keys sorted.
  Result<std::string> MarshalJSON() const override;

  bool Alive() const { return alive_.load(std::memory_order_acquire); }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    common::queue::Queue<constant::DelayHistory> history{kMaxHistory};
  };
  using StatePtr = std::shared_ptr<internalProxyState>;

  // Appends and trims, the history's own lock taken for each step.
  static void Record(common::queue::Queue<constant::DelayHistory>& q, constant::DelayHistory h);
  void RecordResult(const std::string& url, uint16_t delay, bool ok, bool satisfied);

  const constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  common::queue::Queue<constant::DelayHistory> history_{kMaxHistory};
  mutable common::xsync::Map<std::string, StatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

}  // namespace ferrox::adapter
