// The adapter that connects to the destination itself: the configured "direct" proxies and the
// built-in DIRECT and COMPATIBLE. Each has its own loopback detector, so that a connection it opened
// coming back into the engine is refused.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/loopback/detector.hpp"

namespace ferrox::adapter::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  FERROX_FIELDS(DirectOption, FERROX_EMBED(Basic, ""), FERROX_FIELD(Name, R"(proxy:"name")"))
};

class Direct final : public Base {
 public:
  Direct(BaseOption opt, component::loopback::DetectorPtr detector)
      : Base(std::move(opt)), loopBack_(std::move(detector)), dialOption_(component::dialer::applyOptions(DialOptions())) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // With DNS on, the direct resolver's answer replaces a DstIP found earlier; with DNS off only a
  // record without DstIP is resolved.
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  component::loopback::DetectorPtr loopBack_;
  // DialOptions() applied, made once: the entry's keys never change.
  const component::dialer::option dialOption_;
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirect();      // "DIRECT"
std::shared_ptr<Direct> NewCompatible();  // "COMPATIBLE"

}  // namespace ferrox::adapter::outbound
