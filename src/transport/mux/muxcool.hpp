// Mux.Cool: many TCP or UDP sub-connections over one stream, framed alike in both directions, and
// XUDP, its form for UDP with an address on every datagram. There is no flow control on the wire:
// each sub-connection buffers a bounded amount, beyond which the session stops reading its carrier.
//
// Entry points: MuxCoolClient over a carrier stream (a VMess or VLESS multiplex request, or a stream
// to kMuxCoolDestination) opens sub-connections; ServeMuxCool runs the server end of a carrier and
// hands each sub-connection to a handler. A sub-connection is a Conn (TCP) or a PacketConn (UDP);
// both have their own deadlines and end on an End frame, on Close, or with the session.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::transport::mux {

// The destination a client names to ask for a Mux.Cool session; servers match the name alone.
inline constexpr std::string_view kMuxCoolDestination = "v1.mux.cool";
inline constexpr uint16_t kMuxCoolDestinationPort = 9527;

enum MuxCoolStatus : uint8_t { kMuxNew = 1, kMuxKeep = 2, kMuxEnd = 3, kMuxKeepAlive = 4 };
enum MuxCoolOption : uint8_t { kMuxOptionData = 0x01, kMuxOptionError = 0x02 };
enum MuxCoolNetwork : uint8_t { kMuxTCP = 1, kMuxUDP = 2 };

// Metadata length bounds, and the largest data one frame carries.
inline constexpr size_t kMuxCoolMinMeta = 4, kMuxCoolMaxMeta = 512, kMuxCoolMaxData = 65535;

using GlobalID = std::array<uint8_t, 8>;

struct MuxCoolFrame {
  uint16_t id = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  // New always; Keep with an address (XUDP). network is 0 when absent.
  uint8_t network = 0;
  common::net::Addr target;
  std::optional<GlobalID> global_id;  // New only (XUDP)
  std::span<const std::byte> data;    // into the decoder's input, with kMuxOptionData
};

// Appends `addr` in the Mux.Cool form: port (BE), type (1 IPv4, 2 domain, 3 IPv6), address.
Error AppendMuxCoolAddr(const common::net::Addr& addr, std::vector<std::byte>& out);
// Appends one whole frame; refuses a target it cannot encode or data over kMuxCoolMaxData.
Error AppendMuxCoolFrame(const MuxCoolFrame& f, std::vector<std::byte>& out);

struct MuxCoolDecoded {
  enum Status : uint8_t { kOk, kNeedMore, kError } status = kNeedMore;
  size_t consumed = 0;  // with kOk
  size_t need = 0;      // with kNeedMore: the size of the whole frame once known
  Error err;            // with kError: the session must end
  MuxCoolFrame frame;
};
// Decodes the frame at the front of `in`. A metadata length out of bounds, an unknown status or
// network, or a bad address is an error; bytes after the address of a New are a global id when
// there are 8 or more of them, and are otherwise ignored.
MuxCoolDecoded DecodeMuxCool(std::span<const std::byte> in);

namespace detail {
class MuxCoolSession;
}

// The client end. Any executor; the session ends when the carrier does or on Close.
class MuxCoolClient {
 public:
  // Starts reading `carrier` (which the client owns from now on).
  explicit MuxCoolClient(common::net::ConnPtr carrier);
  ~MuxCoolClient();  // closes the session
  MuxCoolClient(const MuxCoolClient&) = delete;
  MuxCoolClient& operator=(const MuxCoolClient&) = delete;

  // A TCP sub-connection to `destination`, announced at once.
  Task<Result<common::net::ConnPtr>> DialTCP(const common::net::Addr& destination);
  // A UDP sub-connection to one destination: every datagram goes there whatever WriteTo names, and
  // every reply reads as from there. Announced with its first datagram.
  Result<common::net::PacketConnPtr> ListenUDP(const common::net::Addr& destination);
  // An XUDP flow (sub-connection id 0): each datagram carries its destination and each reply its
  // source. `global_id` names the client's UDP source to the server.
  Result<common::net::PacketConnPtr> ListenXUDP(GlobalID global_id);

  bool IsClosed() const;
  size_t NumSubConnections() const;
  void Close();

 private:
  std::shared_ptr<detail::MuxCoolSession> s_;
};

struct MuxCoolTarget {
  bool udp = false;
  common::net::Addr destination;
  std::optional<GlobalID> global_id;
  // UDP: ends the sub-connection telling the client that its request failed (End with the error
  // bit), as a TCP sub-connection's HandshakeFailure does.
  std::function<void(const Error&)> failed;
};

// Handles one sub-connection: `conn` for TCP, `packets` for UDP (the other is null). Datagrams read
// from `packets` carry their destination; replies written to it name their source.
using MuxCoolHandler =
    std::function<Task<void>(MuxCoolTarget target, common::net::ConnPtr conn, common::net::PacketConnPtr packets)>;

// Serves the carrier until it ends, each sub-connection in a task of its own. Returns why the
// session ended (a protocol error, or the carrier's end).
Task<Error> ServeMuxCool(common::net::ConnPtr carrier, MuxCoolHandler handler);

}  // namespace ferrox::transport::mux
