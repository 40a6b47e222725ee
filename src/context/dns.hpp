// DNSContext: one per DNS query that the engine's DNS server answers. It carries the query's
// context (cancellation, deadline and values: use Context()), a random version-4 UUID, and the
// stage of the handler chain that answered ("host", "fakeip", "raw").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrox::context {

class Context;
using ContextPtr = std::shared_ptr<Context>;

inline constexpr std::string_view kDNSTypeHost = "host";      // the hosts table answered
inline constexpr std::string_view kDNSTypeFakeIP = "fakeip";  // the fake-IP pool answered
inline constexpr std::string_view kDNSTypeRaw = "raw";        // the resolver answered

class DNSContext {
 public:
  using UUID = std::array<uint8_t, 16>;

  // NewDNSContext: a fresh id and an empty type.
  explicit DNSContext(ContextPtr parent);

  // The query's context: its Done, Err, Deadline and Value are this record's.
  const ContextPtr& Context() const { return parent_; }
  const UUID& ID() const { return id_; }
  // The stage that answered; set by the handler chain, possibly from another task.
  void SetType(std::string type);
  std::string Type() const;

 private:
  ContextPtr parent_;
  UUID id_;
  mutable std::mutex mu_;
  std::string tp_;
};
using DNSContextPtr = std::shared_ptr<DNSContext>;

inline DNSContextPtr NewDNSContext(ContextPtr parent) { return std::make_shared<DNSContext>(std::move(parent)); }

}  // namespace ferrox::context
