// Dialing through an adapter in tests: records for loopback destinations and a byte-exact echo
// round trip over the result.
#pragma once

#include <gtest/gtest.h>

#include "constant/adapters.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"

namespace ferrox::test {

inline constant::MetadataPtr Dest(std::string_view hostport, constant::NetWork net = constant::NetWork::kTCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

// Writes `payload` and reads back exactly as many bytes; the text read, or the error's.
inline Task<std::string> EchoOnce(common::net::ConnPtr c, std::string payload) {
  if (IoResult w = co_await c->Write(payload); w.err) co_return "write: " + w.err.Message();
  std::string got;
  std::array<std::byte, 4096> buf;
  while (got.size() < payload.size()) {
    IoResult r = co_await c->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) co_return got + " read: " + r.err.Message();
  }
  co_return got;
}

// Every byte value, several times over: what an echo must return unchanged.
inline std::string AllBytes(size_t repeat = 64) {
  std::string s;
  for (size_t i = 0; i < repeat; ++i) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  }
  return s;
}

}  // namespace ferrox::test
