// The shape shared by the multiplexer fuzz targets: the input is what a client sends on the
// carrier. The codec's decoder walks it first (each step must stay inside the input and make
// progress), then a server session serves it, draining every stream it accepts, and must end once
// the client has gone.
#pragma once

#include <array>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "one_conn.hpp"
#include "transport/mux/session.hpp"

namespace ferrox::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void WalkDecoder(const transport::mux::Codec& codec, std::span<const std::byte> in) {
  using transport::mux::DecodeResult;
  while (!in.empty()) {
    auto r = codec.Decode(in);
    if (r.status == DecodeResult::kError) return;
    if (r.status == DecodeResult::kNeedMore) {
      Check(r.need > in.size() && r.need <= codec.MaxWireFrame());
      return;
    }
    Check(r.consumed > 0 && r.consumed <= in.size() && r.consumed <= codec.MaxWireFrame());
    Check(r.frame.payload.empty() || (r.frame.payload.data() >= in.data() &&
                                      r.frame.payload.data() + r.frame.payload.size() <= in.data() + r.consumed));
    in = in.subspan(r.consumed);
  }
}

inline Task<void> DrainStream(transport::mux::StreamPtr s) {
  std::array<std::byte, 1024> buf;
  for (;;) {
    auto r = co_await s->Read(buf);
    if (r.n > 0 && buf[0] == std::byte{'!'}) co_await s->Write(std::span(buf).first(r.n));  // some writes back
    if (r.err) break;
  }
  s->Close();
}

inline Task<void> ServeSession(common::net::ConnPtr conn, std::unique_ptr<transport::mux::Codec> codec) {
  auto ex = co_await asio::this_coro::executor;
  auto session = transport::mux::Session::Start(std::move(conn), std::move(codec), {.client = false, .accept_backlog = 8});
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    asio::co_spawn(ex, DrainStream(*s), asio::detached);
  }
  session->Close();
}

// `make` builds a fresh codec for the session (the walk uses one of its own).
template <typename Make>
void FuzzSession(const uint8_t* data, size_t size, Make make) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  WalkDecoder(*make(), in);
  RunOneConn(data, size, [&make](common::net::ConnPtr conn) { return ServeSession(std::move(conn), make()); });
}

}  // namespace ferrox::fuzz
