// Cache flushes and connection resets run in tasks of their own: callers (the REST controller,
// the configuration step, the TUN listener) must not wait for upstream connections to close.
#include <boost/asio/post.hpp>

#include "common/runtime/runtime.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::component::resolver {

namespace {

template <typename Fn>
void ForActiveAndSystem(Fn fn) {
  auto ex = common::runtime::IoExecutor();
  if (auto active = CurrentDns()->resolver) asio::post(ex, [active, fn] { fn(*active); });
  if (auto sys = SystemResolver.Load()) asio::post(ex, [sys, fn] { fn(*sys); });
}

}  // namespace

void ClearCache() {
  ForActiveAndSystem([](Resolver& r) { r.ClearCache(); });
}

void ResetConnection() {
  ForActiveAndSystem([](Resolver& r) { r.ResetConnection(); });
}

}  // namespace ferrox::component::resolver
