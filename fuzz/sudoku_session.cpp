// What a Sudoku server reads from a client once the stream is keyed, without the cipher: a legacy
// disguise head when the bytes start like a request, then the session message, then by its kind
// the target, a run of UDP datagrams (through the packet reader with a small buffer and the plain
// one, in turns) or a multiplex session whose streams are accepted and read to their end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/buf/buffer.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "one_conn.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/session.hpp"

using namespace ferrox;
namespace sudoku = ferrox::transport::sudoku;
namespace httpmask = ferrox::transport::sudoku::obfs::httpmask;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A connection that hands out `head` first, then reads from the inner one.
class HeadConn final : public common::net::WrapperConn {
 public:
  HeadConn(common::net::ConnPtr inner, std::vector<std::byte> head) : WrapperConn(std::move(inner)), head_(std::move(head)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (off_ == head_.size()) co_return co_await inner_->Read(buf);
    const size_t n = std::min(buf.size(), head_.size() - off_);
    std::copy_n(head_.begin() + static_cast<ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    co_return IoResult{n, {}};
  }

 private:
  std::vector<std::byte> head_;
  size_t off_ = 0;
};

Task<void> Serve(common::net::ConnPtr raw) {
  std::vector<std::byte> pending(4);
  IoResult first = co_await common::net::ReadFull(*raw, pending);
  pending.resize(first.n);
  if (httpmask::LooksLikeHTTPRequestStart(pending)) {
    auto consumed = co_await httpmask::ConsumeHeader(*raw, pending);
    if (consumed.err) co_return;
    Check(consumed.bytes.size() >= 2 && consumed.bytes.back() == std::byte{'\n'});
  }
  common::net::ConnPtr conn = std::make_shared<HeadConn>(raw, std::move(pending));
  auto session = co_await sudoku::ReadServerSession(conn, nullptr);
  if (!session) co_return;
  switch (session->type) {
    case sudoku::SessionType::kTCP:
      Check(!session->target.empty());
      break;
    case sudoku::SessionType::kUoT: {
      sudoku::UoTPacketConn pc(conn);
      std::array<std::byte, 512> small;
      for (bool turn = false;; turn = !turn) {
        if (turn) {
          auto d = co_await sudoku::ReadDatagram(*conn);
          if (!d) break;
        } else {
          auto r = co_await pc.ReadFrom(small);
          if (r.err && r.n == 0 && !r.err.Is(common::buf::ErrShortBuffer())) break;
          Check(r.n <= small.size());
        }
      }
      break;
    }
    case sudoku::SessionType::kMultiplex: {
      auto server = sudoku::AcceptMultiplexServer(conn);
      Check(server.has_value());
      for (;;) {
        auto a = co_await (*server)->AcceptTCP();
        if (!a) {
          if ((*server)->IsClosed()) break;
          continue;
        }
        std::array<std::byte, 1024> buf;
        for (;;) {
          IoResult r = co_await a->stream->Read(buf);
          if (r.err) break;
        }
        a->stream->Close();
      }
      (*server)->Close();
      break;
    }
  }
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunOneConn(data, size, Serve);
  return 0;
}
