// Read deadlines for packet connections that cannot cut a blocked read short (protocol packet
// connections carried over another connection). Same scheme as DeadlineConn: with a deadline set
// the read runs in the background and a late datagram is kept for the next read of its kind.
#pragma once

#include <mutex>
#include <vector>

#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/packet/packet_conn.hpp"

namespace ferrox::common::net::deadline {

class DeadlinePacketConn final : public packet::PacketWrapper {
 public:
  explicit DeadlinePacketConn(packet::EnhancePacketConnPtr inner);

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<packet::WaitReadResult> WaitReadFrom() override;
  // Arms the emulated read deadline and forwards the write deadline.
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  bool ReaderReplaceable() const override;
  // Whether a further deadline wrapper is needed: never, this one keeps deadlines.
  bool NeedAdditionalReadDeadline() const { return false; }

 private:
  enum class Kind { kNone, kReadFrom, kWaitReadFrom };
  struct State : EmulatedReadDeadline {
    using EmulatedReadDeadline::EmulatedReadDeadline;
    Kind kind = Kind::kNone;  // the kind of the kept result, kNone when there is none
    std::vector<std::byte> bytes;  // a ReadFrom result
    packet::WaitReadResult wait;   // a WaitReadFrom result
    Addr addr;
    Error err;
  };
  template <typename Direct, typename Start, typename Deliver>
  auto Emulate(Kind kind, Direct direct, Start start, Deliver deliver) -> decltype(direct());

  packet::EnhancePacketConnPtr enhanced_;
  std::shared_ptr<State> st_;
};

// The packet counterpart of NewDeadlineConn.
packet::EnhancePacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc);

}  // namespace ferrox::common::net::deadline
