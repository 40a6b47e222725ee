// Mux.Cool frames from a client: the decoder, then a server serving them with handlers that drain
// each sub-connection. Neither may read out of bounds, trust a length beyond the input or the
// metadata bound, or hang once the client has gone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstdlib>

#include "one_conn.hpp"
#include "transport/mux/muxcool.hpp"

namespace {

using namespace ferrox;
namespace mux = ferrox::transport::mux;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(std::span<const std::byte> in) {
  while (!in.empty()) {
    auto d = mux::DecodeMuxCool(in);
    if (d.status == mux::MuxCoolDecoded::kError) return;
    if (d.status == mux::MuxCoolDecoded::kNeedMore) {
      Check(d.need > in.size() && d.need <= 2 + mux::kMuxCoolMaxMeta + 2 + mux::kMuxCoolMaxData);
      return;
    }
    Check(d.consumed >= 2 + mux::kMuxCoolMinMeta && d.consumed <= in.size());
    const auto& data = d.frame.data;
    Check(data.empty() || (data.data() >= in.data() && data.data() + data.size() <= in.data() + d.consumed));
    // What was decoded encodes again (the tail of a metadata may be dropped, never added).
    std::vector<std::byte> again;
    if (!mux::AppendMuxCoolFrame(d.frame, again)) Check(again.size() <= d.consumed);
    in = in.subspan(d.consumed);
  }
}

Task<void> Drain(mux::MuxCoolTarget, common::net::ConnPtr conn, common::net::PacketConnPtr packets) {
  std::array<std::byte, 2048> buf;
  if (conn) {
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.n > 0 && buf[0] == std::byte{'!'}) co_await conn->Write(std::span(buf).first(r.n));
      if (r.err) break;
    }
    conn->Close();
    co_return;
  }
  for (;;) {
    auto r = co_await packets->ReadFrom(buf);
    if (r.err) break;
    if (r.n > 0 && buf[0] == std::byte{'!'}) co_await packets->WriteTo(std::span(buf).first(r.n), r.from);
  }
  packets->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  fuzz::RunOneConn(data, size, [](common::net::ConnPtr conn) -> Task<void> { co_await mux::ServeMuxCool(conn, Drain); });
  return 0;
}
