// What the endpoint's files share: limits, address conversions, error texts and ngtcp2's
// callbacks into a connection.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/runtime/runtime.hpp"
#include "transport/quic/congestion/ngtcp2_host.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/stream.hpp"
#include "transport/quic/stream_state.hpp"
#include "transport/quic/tls_backend.hpp"

namespace ferrox::transport::quic {

using common::net::Addr;
using common::net::ConnPtr;
using common::net::PacketConnPtr;

namespace endpoint_detail {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1500;
// Packets built in one flush go out in runs of up to this many, one write each where the datagram
// connection can (the kernel's segmentation takes at most 64 and about 64 KiB).
constexpr size_t kRunPackets = 40;
constexpr size_t kDatagramQueue = 1024;
// The size of a stream data chunk, and how many emptied ones a connection keeps: while a stream
// has data to send, up to a window's worth (a bulk sender frees and refills that many at every
// round of acknowledgements, which the allocator would give back to the system and fault in
// again); once none has, a few.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSpareChunks = 16;
constexpr size_t kBusySpareChunks = 160;

// The stateless-reset secret of this process.
inline const std::array<uint8_t, 32>& ResetSecret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    RandomBytes(s);
    return s;
  }();
  return secret;
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

inline Result<SockAddr> ToSockAddr(const Addr& a) {
  const auto* ip = a.IP();
  if (!ip) return Error::Format("quic: {} is no IP endpoint", a.String());
  asio::ip::udp::endpoint ep(ip->addr.ToAsio(), ip->port);
  SockAddr s;
  std::memcpy(&s.ss, ep.data(), ep.size());
  s.len = static_cast<socklen_t>(ep.size());
  return s;
}

// The path ngtcp2 reads from `local` and `remote`, which stay where they are meanwhile.
inline ngtcp2_path PathOf(SockAddr& local, SockAddr& remote) {
  return {{reinterpret_cast<sockaddr*>(&local.ss), local.len}, {reinterpret_cast<sockaddr*>(&remote.ss), remote.len},
          nullptr};
}

inline Addr FromSockAddr(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  if (a.addrlen == 0 || static_cast<size_t>(a.addrlen) > ep.capacity()) return {};
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return Addr::Udp(common::net::AddrPort{common::net::IPAddr::FromAsio(ep.address()), ep.port()});
}

inline bool SameSockAddr(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

inline std::string IpKey(const Addr& a) {
  const auto* ip = a.IP();
  return ip ? ip->addr.String() : a.String();
}

// Hands `f` each datagram of a run read in one go, while it answers true. An empty datagram is
// passed on as one (the receivers drop it).
template <typename F>
inline void ForEachSegment(std::span<const std::byte> run, size_t segment, F&& f) {
  if (segment == 0 || segment >= run.size()) {
    f(run);
    return;
  }
  for (size_t at = 0; at < run.size(); at += segment) {
    if (!f(run.subspan(at, std::min(segment, run.size() - at)))) return;
  }
}

// Room in the kernel for a burst of datagrams on a socket the endpoint reads alone (capped by the
// system's maximum): with the default of about 200 KiB, a window of packets arriving while the
// endpoint is busy sending overflows it, and every drop costs a retransmission and a loss event.
void EnlargeReceiveBuffer(const PacketConnPtr& pc);

inline std::string CidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline Error NgError(std::string_view what, int code) {
  return Error::Format("quic: {}: {}", what, ngtcp2_strerror(code));
}

}  // namespace endpoint_detail

using namespace endpoint_detail;

struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref;
  Connection* self;
};

// ngtcp2's callbacks, reaching into the connection they serve.
struct Callbacks {
  static Connection& C(void* user_data);
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data);
  static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
  static int HandshakeCompleted(ngtcp2_conn*, void* user_data);
  static int HandshakeConfirmed(ngtcp2_conn*, void* user_data);
  static int StreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data);
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                            size_t datalen, void* user_data, void*);
  static int AckedStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                             void*);
  static int StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                         void* user_data, void*);
  static int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*);
  static int StopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void*);
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user_data);
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*);
  static int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data);
  static ngtcp2_callbacks Make(bool server);
  static int EarlyDataRejected(ngtcp2_conn*, void* user_data);
  static int RecvNewToken(ngtcp2_conn*, const uint8_t* token, size_t tokenlen, void* user_data);
};

}  // namespace ferrox::transport::quic
