// Checking a packet connection against a UDP echo behind it, on a path that may lose datagrams (a
// loaded machine, a carrier hopping between ports): each datagram is sent again after a quiet
// second, a few times, and a late answer to one sent before is passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_packet_conn.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::test {

// Sends one datagram of each of `sizes` (pseudo-random bytes from `seed` on) to `to` through
// `packets`, one at a time, and expects each back byte for byte from `to`. The read deadline is the
// engine's own emulation, as every adapter puts it over a protocol's packet connection.
inline Task<void> ExpectDatagramEcho(common::net::PacketConnPtr packets, common::net::Addr to,
                                     std::vector<size_t> sizes, uint32_t seed = 1) {
  auto session = common::net::deadline::NewDeadlinePacketConn(std::move(packets));
  constexpr int kAttempts = 8;
  auto key = [](std::span<const std::byte> b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  std::unordered_set<size_t> answered;  // payloads already echoed; a second copy may still come
  std::vector<std::byte> buf(70000);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto payload = RandomPayload(sizes[i], seed + uint32_t(i));
    bool echoed = false;
    for (int attempt = 0; attempt < kAttempts && !echoed; ++attempt) {
      auto w = co_await session->WriteTo(payload, to);
      EXPECT_FALSE(w.err) << w.err.Message();
      if (w.err) co_return;
      session->SetReadDeadline(Deadline::After(std::chrono::seconds(1)));
      for (;;) {
        auto r = co_await session->ReadFrom(buf);
        if (r.err) break;  // quiet for a second: send it again
        EXPECT_EQ(r.from, to);
        const std::span<const std::byte> got(buf.data(), r.n);
        if (r.n == payload.size() && std::equal(payload.begin(), payload.end(), got.begin())) {
          echoed = true;
          break;
        }
        EXPECT_TRUE(answered.contains(key(got))) << "datagram " << i << ": " << r.n << " bytes nobody sent";
        if (!answered.contains(key(got))) co_return;
      }
    }
    session->SetReadDeadline(Deadline{});
    EXPECT_TRUE(echoed) << "datagram " << i << " of " << sizes[i] << " bytes never came back";
    if (!echoed) co_return;
    answered.insert(key(payload));
  }
}

}  // namespace ferrox::test
