// The Shadowsocks AEAD stream reader over whatever the peer may send. The first byte picks the
// form: raw bytes on the wire (mostly failing their tags), or a script of chunks that are sealed
// with the right key so that lengths, zero chunks, masked length bits and truncation all reach
// the reader behind valid tags. Whatever comes, the reader must hand out exactly the payloads it
// can open in step, in order, and end with an error.
#include <algorithm>
#include <array>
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

#include "transport/shadowsocks/shadowaead/conn.hpp"

using namespace ferrox;
namespace aead = ferrox::transport::shadowsocks::shadowaead;
namespace net = ferrox::common::net;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using ferrox::fuzz::ScriptConn;

const aead::CipherPtr& Cipher() {
  static const aead::CipherPtr c = [] {
    std::vector<std::byte> key(16, std::byte{0x42});
    return *aead::AESGCM(key);
  }();
  return c;
}

struct Script {
  std::vector<std::byte> wire;
  std::vector<std::vector<std::byte>> chunks;  // the plaintext of each sealed chunk, in nonce order
};

// Script form: records of [length field (2)][payload size (2, masked to 0x7FFF)], the payload
// drawn from the input that follows; the last payload may be cut short by the input's end.
Script Build(std::span<const uint8_t> in) {
  Script s;
  std::vector<std::byte> salt(16, std::byte{7});
  s.wire = salt;
  auto sealer = *Cipher()->Encrypter(salt);
  std::array<std::byte, 12> nonce{};
  auto seal = [&](std::span<const std::byte> plain) {
    s.chunks.emplace_back(plain.begin(), plain.end());
    size_t at = s.wire.size();
    s.wire.insert(s.wire.end(), plain.begin(), plain.end());
    s.wire.resize(s.wire.size() + 16);
    sealer->Seal(nonce, std::span(s.wire).subspan(at), plain.size());
    for (auto& b : nonce) {
      b = std::byte(static_cast<uint8_t>(b) + 1);
      if (b != std::byte{0}) break;
    }
  };
  size_t i = 0;
  while (i + 4 <= in.size()) {
    const std::byte field[2] = {std::byte(in[i]), std::byte(in[i + 1])};
    size_t size = (in[i + 2] << 8 | in[i + 3]) & 0x7FFF;
    i += 4;
    size = std::min(size, in.size() - i);
    seal(field);
    if (size > 0) seal(std::as_bytes(in.subspan(i, size)));
    i += size;
  }
  return s;
}

// What a sound reader hands out. It opens chunks with consecutive nonces, so it stays in step
// exactly while every length it opens names the size of the chunk that follows; any other read
// fails its tag. A 2-byte payload chunk looks like a length chunk on the wire, so it is read as
// one: the record fields alone do not say what comes out.
std::vector<std::byte> Expected(const Script& s) {
  std::vector<std::byte> out;
  size_t k = 0;
  while (k < s.chunks.size() && s.chunks[k].size() == 2) {
    const auto& head = s.chunks[k++];
    size_t len = (static_cast<size_t>(head[0]) << 8 | static_cast<size_t>(head[1])) & aead::kPayloadSizeMask;
    if (len == 0) continue;  // the zero chunk
    if (k == s.chunks.size() || s.chunks[k].size() != len) break;
    out.insert(out.end(), s.chunks[k].begin(), s.chunks[k].end());
    ++k;
  }
  return out;
}

// Reads until an error other than the zero chunk, collecting what comes out.
Task<void> ReadAll(std::shared_ptr<aead::Conn> conn, size_t buf_size, std::vector<std::byte>& got) {
  std::vector<std::byte> buf(buf_size);
  for (int zero_chunks = 0; zero_chunks < 100000;) {
    auto r = co_await conn->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err.Is(aead::ErrZeroChunk())) {
      ++zero_chunks;
      continue;
    }
    if (r.err) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool scripted = data[0] & 1;
  std::span<const uint8_t> rest(data + 2, size - 2);
  Script s;
  if (scripted) {
    s = Build(rest);
  } else {
    s.wire.assign(reinterpret_cast<const std::byte*>(rest.data()), reinterpret_cast<const std::byte*>(rest.data() + rest.size()));
  }
  asio::io_context io;
  auto conn = aead::NewConn(std::make_shared<ScriptConn>(io.get_executor(), s.wire, data[1]), Cipher());
  std::vector<std::byte> got;
  asio::co_spawn(io, ReadAll(conn, 1 + data[1] * 131, got), asio::detached);
  io.run();
  if (scripted) {
    Check(got == Expected(s));
  } else {
    Check(got.empty() || s.wire.size() >= 16 + 18 + 1 + 16);
  }
  return 0;
}
