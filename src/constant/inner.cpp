#include "constant/inner.hpp"

#include <atomic>

#include "common/net/deadline/pipe.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::constant::inner {
namespace {

std::atomic<std::shared_ptr<constant::Tunnel>>& Slot() {
  static std::atomic<std::shared_ptr<constant::Tunnel>> slot;
  return slot;
}

}  // namespace

void New(constant::TunnelPtr tunnel) { Slot().store(std::move(tunnel), std::memory_order_release); }

constant::TunnelPtr Tunnel() { return Slot().load(std::memory_order_acquire); }

Result<common::net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address,
                                       const std::string& proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  const Executor ex = common::runtime::MakeStrand(common::runtime::IoExecutor());
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kInner;
  md->DNSMode = constant::DNSMode::kNormal;
  md->Process = std::string(constant::kEngineName);
  if (!proxy.empty()) md->SpecialProxy = proxy;
  if (Error err = md->SetRemoteAddress(address)) {
    near->Close();
    far->Close();
    return err;
  }
  common::runtime::Spawn(ex, tunnel->HandleTCPConn(far, md), "inner hand-off");
  return common::net::ConnPtr(near);
}

}  // namespace ferrox::constant::inner
