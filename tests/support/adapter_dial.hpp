// Dialing through an outbound adapter in tests: the adapter built from its option record,
// records for loopback destinations, dials and datagrams through it, and a byte-exact echo round
// trip over the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "constant/adapters.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"

namespace ferrox::test {

// The adapter a constructor (NewHttp, NewSocks5 …) made; its refusal fails the test.
template <typename T>
std::shared_ptr<T> Made(Result<std::shared_ptr<T>> made) {
  EXPECT_TRUE(made) << made.error().Message();
  return made ? *made : nullptr;
}

inline Task<Result<constant::ConnPtr>> Dial(constant::ProxyAdapterPtr a, constant::MetadataPtr m,
                                            context::ContextPtr ctx = context::Context::Background()) {
  co_return co_await a->DialContext(std::move(ctx), std::move(m));
}
inline Task<Result<constant::PacketConnPtr>> Listen(constant::ProxyAdapterPtr a, constant::MetadataPtr m) {
  co_return co_await a->ListenPacketContext(context::Context::Background(), std::move(m));
}

inline common::net::Addr LoopbackUdp(uint16_t port) {
  return common::net::Addr::Udp({common::net::IPAddr::V4(127, 0, 0, 1), port});
}

struct Datagram {
  std::string data;
  std::string from;
  std::string err;  // empty: none
};
inline Task<IoResult> WriteTo(constant::PacketConnPtr pc, std::string data, common::net::Addr to) {
  co_return co_await pc->WriteTo(testing::Bytes(data), to);
}
inline Task<Datagram> ReadFrom(constant::PacketConnPtr pc) {
  std::vector<std::byte> buf(65536);
  auto r = co_await pc->ReadFrom(buf);
  co_return Datagram{testing::Text(std::span(buf).first(r.n)), r.from.String(), r.err ? r.err.Message() : ""};
}
// Sends `payload` to `to` and reads one datagram back, both without error.
inline Task<Datagram> RoundTrip(constant::PacketConnPtr pc, std::string payload, common::net::Addr to) {
  IoResult w = co_await WriteTo(pc, payload, to);
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, payload.size());
  Datagram d = co_await ReadFrom(pc);
  EXPECT_EQ(d.err, "");
  co_return d;
}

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
