// The "dns" proxy: whatever goes through it is taken as DNS queries and answered by the engine's
// own DNS service. Streams speak length-prefixed DNS; datagrams carry one query each.
#pragma once

#include "adapter/outbound/base.hpp"

namespace ferrox::adapter::outbound {

struct DnsOption {
  BasicOption Basic;
  std::string Name;
  FERROX_FIELDS(DnsOption, FERROX_EMBED(Basic, ""), FERROX_FIELD(Name, R"(proxy:"name")"))
};

// Query and reply size limit of a packet connection, and the per-query time limit.
inline constexpr size_t kDnsPacketLimit = 2048;
inline constexpr Duration kDnsQueryTimeout = std::chrono::seconds(5);

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Sets an unset DstIP to 127.0.0.2.
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace ferrox::adapter::outbound
