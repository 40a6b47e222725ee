// The borrowed-handshake transport's readers over whatever the peer may send: the version 3 frame
// reader (chained 4-byte MACs), the version 2 record reader, and the parsers of the first records
// (ClientHello server name, ServerHello version, the rewritten-record check). The first input byte
// picks raw bytes or a script of frames sealed with the right chain (the last one possibly cut or
// with a flipped bit); the reader must hand out exactly the data of the frames it can verify in
// order, and then end with an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "script_conn.hpp"

#include "transport/shadowtls/data_conn.hpp"

using namespace ferrox;
namespace stls = ferrox::transport::shadowtls;
namespace net = ferrox::common::net;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using ferrox::fuzz::ScriptConn;

constexpr std::string_view kPassword = "fuzz";

stls::RunningMac Chain() {
  stls::RunningMac m(kPassword);
  m.Update(std::array<uint8_t, 2>{'r', 'C'});
  return m;
}

// Script: [size (1)] then that many data bytes, repeated; each becomes one sealed frame. A size
// byte of 0xff flips one bit of the frame after it; a frame whose data the input cuts short is cut
// on the wire as well.
struct Script {
  stls::Bytes wire;
  std::vector<std::byte> expected;
};
Script Build(std::span<const uint8_t> in) {
  Script s;
  stls::RunningMac chain = Chain();
  bool broken = false, flip = false;
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t n = in[i++];
    if (n == 0xff) {
      flip = true;
      continue;
    }
    const auto data = in.subspan(i, std::min<size_t>(n, in.size() - i));
    i += data.size();
    chain.Update(data);
    const stls::Bytes tag = chain.Tag(4);
    chain.Update(tag);
    const size_t at = s.wire.size();
    stls::AppendRecord(s.wire, stls::kApplicationData, tag, data);
    if (flip) s.wire[at + 5 + (data.size() + 3) % (data.size() + 4)] ^= 0x10;
    // The input ran out inside this frame's data: the frame is cut short on the wire too.
    if (data.size() < n) s.wire.pop_back();
    if (flip || data.size() < n) broken = true;
    if (!broken) {
      auto b = std::as_bytes(data);
      s.expected.insert(s.expected.end(), b.begin(), b.end());
    }
    flip = false;
  }
  return s;
}

Task<void> ReadAll(std::shared_ptr<net::Conn> conn, size_t buf_size, std::vector<std::byte>& got) {
  std::vector<std::byte> buf(buf_size);
  for (;;) {
    auto r = co_await conn->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> rest(data + 2, size - 2);
  // The first-record parsers must take any bytes.
  (void)stls::ClientHelloServerName(rest);
  (void)stls::SelectsTls13(rest);
  {
    stls::Bytes r(rest.begin(), rest.end());
    stls::RunningMac mac(kPassword);
    const auto key = stls::XorKey(kPassword, rest.first(std::min<size_t>(rest.size(), 32)));
    if (stls::RestoreServerRecord(r, mac, key)) Check(r.size() + 4 == rest.size());
  }

  const int form = data[0] % 3;
  Script s;
  if (form == 0) {
    s = Build(rest);
  } else {
    s.wire.assign(rest.begin(), rest.end());
  }
  asio::io_context io;
  auto wire = std::make_shared<ScriptConn>(io.get_executor(), std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.wire.data()), reinterpret_cast<const std::byte*>(s.wire.data() + s.wire.size())), data[1]);
  std::shared_ptr<net::Conn> conn;
  if (form == 2) {
    conn = std::make_shared<stls::V2Conn>(wire, stls::Bytes{}, nullptr);
  } else {
    stls::RunningMac send(kPassword);
    conn = std::make_shared<stls::V3Conn>(wire, std::move(send), Chain(), std::nullopt, data[1] & 1);
  }
  std::vector<std::byte> got;
  asio::co_spawn(io, ReadAll(conn, 1 + data[1] * 67, got), asio::detached);
  io.run();
  if (form == 0) Check(got == s.expected);
  if (form == 2) Check(got.size() <= s.wire.size());
  return 0;
}
