// No segmentation offload is used on Windows: one datagram per call each way.
#include "common/net/udp_conn.hpp"

namespace ferrox::common::net {

Task<PacketConn::ReadSegmentsResult> UdpConn::ReadSegments(std::span<std::byte> buf) {
  auto self = shared_from_this();
  co_return co_await PacketConn::ReadSegments(buf);
}

Task<IoResult> UdpConn::WriteSegments(std::span<const std::byte> data, size_t segment, const Addr& to) {
  auto self = shared_from_this();
  co_return co_await PacketConn::WriteSegments(data, segment, to);
}

}  // namespace ferrox::common::net
