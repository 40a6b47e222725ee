// Checking a stream end to end against an echo behind it: pseudo-random bytes out, the same bytes
// back, written and read at once (an echo that is read from only after everything was written
// would stall on its send buffer).
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/conn.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::test {

// The far end of an echo: writes back what `conn` reads until either side ends, then closes it
// (or only half-closes it, for a peer that still reads its end of stream).
inline Task<void> ServeEcho(common::net::ConnPtr conn, bool half_close = false) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (r.n > 0 && (co_await conn->Write(std::span(buf.data(), r.n))).err) break;
    if (r.err) break;
  }
  if (half_close) {
    conn->CloseWrite();
  } else {
    conn->Close();
  }
}

// `n` pseudo-random bytes, the same for the same seed.
inline std::vector<std::byte> RandomPayload(size_t n, uint32_t seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    out[i] = std::byte(seed >> 24);
  }
  return out;
}

// Writes `out` to `conn`, meanwhile reads back as many bytes as `expect` holds and expects them
// unchanged; closes `conn`.
inline Task<void> ExpectEchoed(common::net::ConnPtr conn, const std::vector<std::byte>& out,
                               const std::vector<std::byte>& expect) {
  std::vector<std::byte> back(expect.size());
  using namespace asio::experimental::awaitable_operators;
  auto write = [&]() -> Task<void> {
    auto w = co_await conn->Write(out);
    EXPECT_FALSE(w.err) << w.err.Message() << " after " << w.n << " bytes";
  };
  auto read = [&]() -> Task<void> {
    auto r = co_await common::net::ReadFull(*conn, back);
    EXPECT_FALSE(r.err) << r.err.Message();
  };
  co_await (write() && read());
  EXPECT_TRUE(back == expect);
  conn->Close();
}

// Writes `head` (a target address the far end consumes, or nothing) and `size` bytes made from
// `seed` to `conn`, reads the payload back meanwhile and expects it unchanged; closes `conn`.
inline Task<void> ExpectEcho(common::net::ConnPtr conn, uint32_t seed, std::vector<std::byte> head = {},
                             size_t size = 200000) {
  const auto payload = RandomPayload(size, seed);
  head.insert(head.end(), payload.begin(), payload.end());
  co_await ExpectEchoed(std::move(conn), head, payload);
}

}  // namespace ferrox::test
