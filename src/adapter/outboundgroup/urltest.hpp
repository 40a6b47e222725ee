// The url-test group (URLTestGroup: C++ does not allow the operation URLTest in a class of that
// name): everything goes through the member with the lowest last delay for the
// group's test URL, kept until another member is faster by more than the tolerance. The choice is
// made at most once per kFastReuse and shared by every connection meanwhile; it never tests a
// member itself (the providers' health checks do).
#pragma once

#include <mutex>

#include "adapter/outboundgroup/group_base.hpp"

namespace ferrox::adapter::outboundgroup {

// How long one choice serves every dial.
inline constexpr Duration kFastReuse = std::chrono::seconds(10);

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url,
          std::string expected_status, uint16_t tolerance);

  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata&, bool touch) override { return fast(touch); }
  std::string Now() override { return fast(false)->Name(); }
  SelectAble* AsSelectable() override { return this; }
  Task<Error> Set(std::string name) override;
  void ForceSet(std::string name) override;
  // Always tests the group's own URL; only the caller's status ranges are used.
  Task<GroupDelays> URLTest(context::ContextPtr ctx, std::string url, Ranges expected) override;
  // "now", "testUrl", "expectedStatus" and "fixed" beside the base's keys.
  Result<std::string> MarshalJSON() const override;

  uint16_t Tolerance() const { return tolerance_; }
  // Drops the shared choice: the next dial chooses again.
  void Reset();

 private:
  ProxyPtr fast(bool touch) const;
  ProxyPtr choose(bool touch) const;  // fast_mu_ held
  CheckFn URLTestCheck();

  SharedText selected_;
  const std::string test_url_;
  const std::string expected_status_;
  const uint16_t tolerance_;
  const bool disable_udp_;
  // The choice and the time it was made; one task chooses while others wait for its answer.
  mutable std::mutex fast_mu_;
  mutable ProxyPtr fast_node_;
  mutable std::optional<Duration> chosen_at_;  // monotonic; none = no stored choice
};

// `tolerance` in milliseconds (0 when the entry gave none).
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers,
                                            uint16_t tolerance);

}  // namespace ferrox::adapter::outboundgroup
