// TrustTunnel's UDP frame decoders over whatever a peer may send: the header decoders of both
// directions take any bytes, and a stream of frames read the way either end reads it hands out
// payloads that fit the buffer and never more bytes than the stream held; a frame built from a
// decoded one decodes to the same address and size, and a payload too large for a datagram is
// refused rather than written with a wrapped length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "script_conn.hpp"

#include "transport/trusttunnel/protocol.hpp"

using namespace ferrox;
namespace tt = ferrox::transport::trusttunnel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

Task<void> ReadFrames(std::shared_ptr<common::net::Conn> conn, size_t room, bool from_client, size_t limit) {
  std::vector<std::byte> buf(room);
  size_t total = 0;
  for (;;) {
    auto frame = co_await tt::ReadFrameFrom(*conn, buf, from_client);
    if (!frame) co_return;
    Check(frame->n <= room);
    total += frame->n + (from_client ? tt::kClientHeaderSize : tt::kServerHeaderSize);
    Check(total <= limit);
    Check(frame->addr.IP() != nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 2), size - 2);
  if (rest.size() >= tt::kClientHeaderSize) {
    auto head = tt::DecodeClientHeader(rest.first<tt::kClientHeaderSize>());
    if (head) {
      auto again = tt::ClientFrameHeader(head->addr, head->payload);
      Check(again.has_value() == (head->payload <= tt::kMaxPayload));
      if (again) {
        auto back = tt::DecodeClientHeader(std::span(*again).first<tt::kClientHeaderSize>());
        Check(back && back->addr == head->addr && back->payload == head->payload);
      }
    }
  }
  if (rest.size() >= tt::kServerHeaderSize) {
    auto head = tt::DecodeServerHeader(rest.first<tt::kServerHeaderSize>());
    if (head) {
      auto again = tt::ServerFrameHeader(head->addr, head->payload);
      Check(again.has_value() == (head->payload <= tt::kMaxPayload));
      if (again) {
        auto back = tt::DecodeServerHeader(std::span(*again).first<tt::kServerHeaderSize>());
        Check(back && back->addr == head->addr && back->payload == head->payload);
      }
    }
  }
  const bool from_client = data[0] & 1;
  asio::io_context io;
  auto conn = std::make_shared<fuzz::ScriptConn>(io.get_executor(), std::vector<std::byte>(rest.begin(), rest.end()),
                                                 data[1]);
  asio::co_spawn(io, ReadFrames(conn, 1 + (data[0] >> 1) * 97, from_client, rest.size()), asio::detached);
  io.run();
  return 0;
}
