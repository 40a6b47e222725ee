// The Sudoku obfuscation decoders over whatever a peer sends: the hint-set decoder and the packed
// decoder, for an ASCII, an entropy and a custom table. The first byte picks the table; the rest
// is the wire. Every decoder must end with an error (a map miss or the end of the stream), and
// what the encoders make of the same bytes must decode back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "one_conn.hpp"
#include "transport/sudoku/obfs/sudoku/conn.hpp"

using namespace ferrox;
namespace sudoku = ferrox::transport::sudoku::obfs::sudoku;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const sudoku::TablePtr& TableFor(uint8_t pick) {
  static const sudoku::TablePtr tables[] = {
      *sudoku::NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *sudoku::NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *sudoku::NewTableWithCustom("fuzz", "prefer_entropy", "vxpvxvvp"),
  };
  return tables[pick % 3];
}

Task<void> DecodeAll(common::net::ConnPtr conn, sudoku::TablePtr table, bool packed) {
  std::shared_ptr<common::net::Conn> c;
  if (packed) {
    c = std::make_shared<sudoku::PackedConn>(conn, table, 0, 0);
  } else {
    c = std::make_shared<sudoku::Conn>(conn, table, 0, 0, true);
  }
  std::array<std::byte, 512> buf;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.err) break;
  }
}

// Encodes `plain` with padding and decodes it again through an in-memory pipe.
Task<void> RoundTrip(sudoku::TablePtr table, bool packed, std::string plain) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = common::net::deadline::Pipe(ex);
  std::shared_ptr<common::net::Conn> w, r;
  if (packed) {
    w = std::make_shared<sudoku::PackedConn>(a, table, 20, 80);
    r = std::make_shared<sudoku::PackedConn>(b, table, 0, 0);
  } else {
    w = std::make_shared<sudoku::Conn>(a, table, 20, 80, false);
    r = std::make_shared<sudoku::Conn>(b, table, 0, 0, false);
  }
  asio::co_spawn(ex, [w, plain]() -> Task<void> {
    co_await w->Write(plain);
    w->Close();
  }, asio::detached);
  std::string got;
  std::array<std::byte, 300> buf;
  for (;;) {
    auto res = co_await r->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) break;
  }
  Check(got == plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = TableFor(data[0]);
  const bool packed = (data[0] & 0x80) != 0;
  fuzz::RunOneConn(data + 1, size - 1, [&](common::net::ConnPtr c) -> Task<void> {
    return DecodeAll(std::move(c), table, packed);
  });
  asio::io_context io;
  asio::co_spawn(io, RoundTrip(table, packed, std::string(reinterpret_cast<const char*>(data + 1), size - 1)),
                 asio::detached);
  io.run();
  return 0;
}
