// The multiplex wrapper: a proxy whose connections, and by default its UDP sessions, travel as
// streams of a few multiplexed sessions, each a connection of the wrapped proxy to the multiplexer's
// own destination. In every other respect it is the wrapped proxy.
#pragma once

#include "adapter/outbound/base.hpp"
#include "common/structure/fields.hpp"
#include "transport/mux/client.hpp"

namespace ferrox::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  FERROX_FIELDS(BrutalOption, FERROX_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
                FERROX_FIELD(Up, R"(proxy:"up,omitempty")"), FERROX_FIELD(Down, R"(proxy:"down,omitempty")"))
};

// The proxy entry's "smux" block.
struct MultiplexOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  FERROX_FIELDS(MultiplexOption, FERROX_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
                FERROX_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
                FERROX_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
                FERROX_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
                FERROX_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"),
                FERROX_FIELD(Padding, R"(proxy:"padding,omitempty")"),
                FERROX_FIELD(Statistic, R"(proxy:"statistic,omitempty")"),
                FERROX_FIELD(OnlyTcp, R"(proxy:"only-tcp,omitempty")"),
                FERROX_FIELD(BrutalOpts, R"(proxy:"brutal-opts,omitempty")"))
};

class MultiplexAdapter final : public ProxyAdapter, public std::enable_shared_from_this<MultiplexAdapter> {
 public:
  MultiplexAdapter(ProxyAdapterPtr adapter, bool only_tcp) : adapter_(std::move(adapter)), only_tcp_(only_tcp) {}
  ~MultiplexAdapter() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override { return only_tcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? adapter_->SupportUOT() : true; }
  constant::ProxyInfo ProxyInfo() const override {
    auto info = adapter_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  // Closes every multiplexed session, then the wrapped adapter.
  Error Close() override;

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  std::vector<component::dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

 private:
  friend Result<std::shared_ptr<MultiplexAdapter>> NewMultiplexAdapter(const MultiplexOption&, ProxyAdapterPtr);

  const ProxyAdapterPtr adapter_;
  const bool only_tcp_;
  std::unique_ptr<transport::mux::Client> client_;
};

// Fails with "unknown protocol: " and the name for a flavour other than smux, yamux and h2mux.
Result<std::shared_ptr<MultiplexAdapter>> NewMultiplexAdapter(const MultiplexOption& option, ProxyAdapterPtr adapter);

}  // namespace ferrox::adapter::outbound
