// Echo over carriers that end each direction on its own (CloseWrite): a server side that echoes
// until the client ends its side and then ends its own, and a client side that writes a payload,
// ends its side and expects the same bytes back up to the end of the stream.
#pragma once

#include <algorithm>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/conn.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::test {

inline Task<void> EchoHalfClosing(common::net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  c->CloseWrite();
}

// Writes `size` bytes from `seed` in pieces of at most 1 MiB, ends the writing side, reads the echo
// to its end and expects it unchanged; closes `conn`.
inline Task<void> ExpectHalfClosingEcho(common::net::ConnPtr conn, uint32_t seed, size_t size) {
  using namespace asio::experimental::awaitable_operators;
  const auto payload = RandomPayload(size, seed);
  std::vector<std::byte> back;
  back.reserve(size);
  auto write = [&]() -> Task<void> {
    for (size_t off = 0; off < size; off += 1 << 20) {
      auto part = std::span(payload).subspan(off, std::min<size_t>(1 << 20, size - off));
      if ((co_await conn->Write(part)).err) co_return;
    }
    conn->CloseWrite();
  };
  auto read = [&]() -> Task<void> {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = co_await conn->Read(buf);
      back.insert(back.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
        co_return;
      }
    }
  };
  co_await (write() && read());
  EXPECT_EQ(back.size(), size);
  EXPECT_TRUE(back == payload);
  conn->Close();
}

}  // namespace ferrox::test
