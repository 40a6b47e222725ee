// The adapter that carries nothing: the configured "reject" proxies and the built-in REJECT,
// REJECT-DROP and PASS. Streams end at once (REJECT-DROP holds a buffered read for a minute, so a
// client that waits on it is not told at once); datagrams are swallowed.
#pragma once

#include "adapter/outbound/base.hpp"
#include "base/time.hpp"

namespace ferrox::adapter::outbound {

struct RejectOption {
  BasicOption Basic;
  std::string Name;
  FERROX_FIELDS(RejectOption, FERROX_EMBED(Basic, ""), FERROX_FIELD(Name, R"(proxy:"name")"))
};

// How long a buffered read of a dropping connection waits before it ends.
inline constexpr Duration kDropReadDelay = std::chrono::seconds(60);

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Sets an unset DstIP to 0.0.0.0.
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  const bool drop_;
};

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option);
std::shared_ptr<Reject> NewReject();      // "REJECT"
std::shared_ptr<Reject> NewRejectDrop();  // "REJECT-DROP"
std::shared_ptr<Reject> NewPass();        // "PASS"

}  // namespace ferrox::adapter::outbound
