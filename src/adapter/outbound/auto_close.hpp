// The wrapper the proxy parser puts around every configured adapter, so that an adapter dropped by
// a configuration reload is closed once its last user is gone: the proxy that holds the wrapper
// and every connection dialed through it (each takes a reference). Held by shared_ptr; the last
// release closes it unless Close ran before.
#pragma once

#include <mutex>

#include "adapter/outbound/base.hpp"

namespace ferrox::adapter::outbound {

class autoCloseProxyAdapter final : public ProxyAdapter, public std::enable_shared_from_this<autoCloseProxyAdapter> {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~autoCloseProxyAdapter() override { Close(); }

  // Closes the wrapped adapter on the first call (logging "Closing outdated proxy [name]" at debug
  // level); every call returns the error of that one close. Safe from any thread.
  Error Close() override;
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  std::vector<component::dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const ProxyAdapterPtr& Wrapped() const { return adapter_; }

 private:
  const ProxyAdapterPtr adapter_;
  std::once_flag close_once_;
  Error close_err_;
};

std::shared_ptr<autoCloseProxyAdapter> NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter);

}  // namespace ferrox::adapter::outbound
