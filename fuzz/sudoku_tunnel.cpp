// The HTTP tunnel server's request reading over whatever a client sends on one connection: the
// head, the tunnel marks and tokens, the routing, push bodies (raw and base64 lines), sessions.
// Two servers take each input: one without a key (every request reaches its handler) and one with
// a key that hands refusals back. A connection handed back must read exactly what was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "one_conn.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"

using namespace ferrox;
namespace httpmask = ferrox::transport::sudoku::obfs::httpmask;

namespace {

Task<void> Serve(std::shared_ptr<httpmask::TunnelServer> server, common::net::ConnPtr conn, std::string_view sent) {
  httpmask::Handled h = co_await server->HandleConn(conn);
  if (h.result == httpmask::HandleResult::kPassThrough) {
    std::string got;
    std::array<std::byte, 4096> buf;
    for (;;) {
      IoResult r = co_await h.conn->Read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    if (got != sent) std::abort();
  }
  if (h.conn) h.conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool keyed : {false, true}) {
    auto server = httpmask::TunnelServer::New(
        {"auto", "root", keyed ? "fuzz key" : "", {}, keyed, std::chrono::milliseconds(10),
         std::chrono::milliseconds(10)});
    const std::string_view sent(reinterpret_cast<const char*>(data), size);
    fuzz::RunOneConn(data, size, [server, sent](common::net::ConnPtr c) { return Serve(server, std::move(c), sent); });
    // A session the input opened expires soon after; its end is dropped then, after the
    // connection's context has gone, and that belongs to this input's run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server->SessionCount() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (server->SessionCount() > 0) std::abort();
  }
  return 0;
}
