/*
 * Lets the process send its own streams through the tunnel as if they were inbound connections.
 * HandleTcp joins two pipe ends, gives the far one to the tunnel with a filled-in record and
 * returns the near one to the caller. It uses the tunnel passed in, not the slot that New fills
 * and Tunnel reads.
 */
#include "constant/inner.hpp"

#include <atomic>

#include "common/atomic/slot.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::constant::inner {
namespace {

common::atomic::Slot<constant::Tunnel>& TunnelSlot() {
  static common::atomic::Slot<constant::Tunnel> slot;
  return slot;
}

}  // namespace

void New(constant::TunnelPtr tunnel) { TunnelSlot().Store(std::move(tunnel)); }

constant::TunnelPtr Tunnel() { return TunnelSlot().Load(); }

Result<common::net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address,
                                       const std::string& proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  const Executor ex = common::runtime::SessionExecutor(common::runtime::IoExecutor());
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
  // The hand-off runs as its own task, so a successful return means only that it was started, not
  // that the destination was reached.
  common::runtime::Spawn(ex, tunnel->HandleTCPConn(far, md), "inner hand-off");
  return common::net::ConnPtr(near);
}

}  // namespace ferrox::constant::inner
