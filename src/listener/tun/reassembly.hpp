// IP fragments the device delivers, put back together. The kernel fragments a datagram larger
// than the device's MTU on its way in (IPv4 without DF; an IPv6 sender fragments itself), and
// only a whole packet has the transport header the stack routes on.
//
// A datagram whose fragments overlap is dropped whole (RFC 5722), as are datagrams that would
// exceed 64 KiB, and ones whose fragments did not all arrive within kFragmentWait. What is kept
// at once is bounded by kFragmentBudget bytes; past it, new datagrams are refused until older
// ones complete or expire.
//
// One pump thread only.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/time.hpp"

namespace ferrox::listener::tun {

inline constexpr Duration kFragmentWait = std::chrono::seconds(30);
inline constexpr size_t kFragmentBudget = 4 << 20;

class Reassembler {
 public:
  enum class Verdict {
    kNotFragment,  // a packet of its own: use it as it is
    kHeld,         // a fragment, kept until its datagram is complete
    kWhole,        // a fragment that completed its datagram: the packet is in `out`
    kDropped,      // a malformed fragment, or one of a datagram given up
  };
  Verdict Offer(std::span<const uint8_t> packet, Duration now, std::vector<uint8_t>& out);
  // Forgets the datagrams whose time is up.
  void Sweep(Duration now);
  size_t Pending() const { return pending_.size(); }

 private:
  struct Datagram {
    std::vector<uint8_t> head;  // the first fragment's headers up to its data, fragment header dropped
    std::vector<uint8_t> data;
    std::map<size_t, size_t> parts;  // offset -> end of each fragment's data
    size_t total = 0;                // the data's length, known once the last fragment came
    bool last = false;
    bool failed = false;             // overlapped or oversized: fragments still arriving are dropped
    Duration deadline{};
  };
  // The key: version, addresses, identification and (IPv4) protocol, as bytes.
  using Key = std::vector<uint8_t>;
  Verdict Add(Key key, std::span<const uint8_t> head, std::span<const uint8_t> data, size_t offset, bool more,
              Duration now, std::vector<uint8_t>& out);
  void Finish(Datagram& d, std::vector<uint8_t>& out) const;

  std::map<Key, Datagram> pending_;
  size_t held_ = 0;
};

}  // namespace ferrox::listener::tun
