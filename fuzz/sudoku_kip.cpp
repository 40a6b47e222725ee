// The Sudoku KIP message reader and the hello decoders over whatever a peer sends on one
// connection: messages are read until the stream fails; each hello that decodes must encode back
// to the bytes it came from (up to the parts a decoder ignores).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "one_conn.hpp"
#include "transport/sudoku/kip.hpp"

using namespace ferrox;
namespace sudoku = ferrox::transport::sudoku;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

Task<void> ReadMessages(common::net::ConnPtr conn) {
  for (;;) {
    auto msg = co_await sudoku::ReadKIPMessage(conn.get());
    if (!msg) break;
    const auto& p = msg->payload;
    if (auto hello = sudoku::DecodeKIPClientHelloPayload(p)) {
      const auto again = hello->EncodePayload();
      Check(again.size() == (p.size() >= 72 ? 72u : 68u));
      Check(std::equal(again.begin(), again.end(), p.begin()));
    } else {
      Check(p.size() < sudoku::kClientHelloSize);
    }
    if (auto hello = sudoku::DecodeKIPServerHelloPayload(p)) {
      Check(hello->EncodePayload() == p);
    } else {
      Check(p.size() != sudoku::kServerHelloSize);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunOneConn(data, size, ReadMessages);
  return 0;
}
