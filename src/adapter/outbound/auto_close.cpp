/*
 * Passes close and dial calls to the wrapped adapter, adding a single run of Close and a reference
 * from each dialed connection back to the wrapper.
 */
#include "adapter/outbound/auto_close.hpp"

#include "adapter/outbound/conn.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound {

Error autoCloseProxyAdapter::Close() {
  std::call_once(close_once_, [this] {
    log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
    close_err_ = adapter_->Close();
  });
  // call_once makes concurrent callers wait for the first to finish, so this read needs no lock.
  return close_err_;
}

Task<Result<constant::ConnPtr>> autoCloseProxyAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
  // A failed dial takes no reference, so it cannot delay the close.
  if (c) (*c)->KeepAlive(shared_from_this());
  co_return c;
}

Task<Result<constant::PacketConnPtr>> autoCloseProxyAdapter::ListenPacketContext(ContextPtr ctx,
                                                                                 MetadataPtr metadata) {
  auto pc = co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (pc) (*pc)->KeepAlive(shared_from_this());
  co_return pc;
}

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

}  // namespace ferrox::adapter::outbound
