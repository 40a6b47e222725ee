// Checking a packet connection against a UDP echo behind it, on a path that may lose datagrams (a
// loaded machine, a carrier hopping between ports): what is still unanswered after a quiet second
// is sent again, a few times, and a late answer to one sent before is passed over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_packet_conn.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::test {

// Sends one datagram of each of `sizes` (pseudo-random bytes from `seed` on) to `to` through
// `packets` and expects each back byte for byte from `to`. A few are in flight at once (at most 16
// and 128 KiB, under what a loopback socket buffers), so the check is not bound by round trips.
// The read deadline is the engine's own emulation, as every adapter puts it over a protocol's
// packet connection.
inline Task<void> ExpectDatagramEcho(common::net::PacketConnPtr packets, common::net::Addr to,
                                     std::vector<size_t> sizes, uint32_t seed = 1) {
  constexpr int kAttempts = 8;
  constexpr size_t kWindow = 16, kWindowBytes = 128 << 10;
  auto session = common::net::deadline::NewDeadlinePacketConn(std::move(packets));
  auto key = [](std::span<const std::byte> b) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  auto payload = [&](size_t i) { return RandomPayload(sizes[i], seed + uint32_t(i)); };
  struct Outstanding {
    size_t index;
    int sent = 0;
  };
  std::unordered_multimap<size_t, Outstanding> outstanding;  // by payload key
  std::unordered_set<size_t> answered;  // payloads already echoed; a second copy may still come
  size_t in_flight_bytes = 0, next = 0;
  std::vector<std::byte> buf(70000);
  auto send = [&](Outstanding& o) -> Task<bool> {
    auto w = co_await session->WriteTo(payload(o.index), to);
    EXPECT_FALSE(w.err) << "datagram " << o.index << ": " << w.err.Message();
    ++o.sent;
    co_return !w.err;
  };
  while (next < sizes.size() || !outstanding.empty()) {
    while (next < sizes.size() && outstanding.size() < kWindow &&
           (outstanding.empty() || in_flight_bytes + sizes[next] <= kWindowBytes)) {
      auto it = outstanding.emplace(key(payload(next)), Outstanding{next});
      in_flight_bytes += sizes[next++];
      if (!co_await send(it->second)) co_return;
    }
    session->SetReadDeadline(Deadline::After(std::chrono::seconds(1)));
    auto r = co_await session->ReadFrom(buf);
    if (r.err) {  // quiet for a second: what is still out goes again
      for (auto& [k, o] : outstanding) {
        EXPECT_LT(o.sent, kAttempts) << "datagram " << o.index << " of " << sizes[o.index] << " bytes never came back";
        if (o.sent >= kAttempts || !co_await send(o)) co_return;
      }
      continue;
    }
    EXPECT_EQ(r.from, to);
    const auto k = key(std::span<const std::byte>(buf.data(), r.n));
    auto range = outstanding.equal_range(k);
    auto it = std::find_if(range.first, range.second, [&](const auto& e) {
      const auto want = payload(e.second.index);
      return want.size() == r.n && std::equal(want.begin(), want.end(), buf.begin());
    });
    if (it == range.second) {
      EXPECT_TRUE(answered.contains(k)) << r.n << " bytes came back that nobody sent";
      if (!answered.contains(k)) co_return;
      continue;
    }
    in_flight_bytes -= sizes[it->second.index];
    outstanding.erase(it);
    answered.insert(k);
  }
  session->SetReadDeadline(Deadline{});
}

}  // namespace ferrox::test
