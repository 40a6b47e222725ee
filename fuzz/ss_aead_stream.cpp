// The Shadowsocks AEAD stream reader over whatever the peer may send. The first byte picks the
// form: raw bytes on the wire (mostly failing their tags), or a script of chunks that are sealed
// with the right key so that lengths, zero chunks, masked length bits and truncation all reach
// the reader behind valid tags. Whatever comes, the reader must hand out only bytes of chunks that
// opened, in order, and end with an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "transport/shadowsocks/shadowaead/conn.hpp"

using namespace ferrox;
namespace aead = ferrox::transport::shadowsocks::shadowaead;
namespace net = ferrox::common::net;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out its bytes in reads of the sizes given, then the end of the stream.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn(Executor ex, std::vector<std::byte> data, uint8_t step) : ex_(ex), data_(std::move(data)), step_(step) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (off_ == data_.size()) co_return IoResult{0, Error::EOF_()};
    size_t n = std::min({buf.size(), data_.size() - off_, static_cast<size_t>(step_ % 61 * 97 + 1)});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    ++step_;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> d) override { co_return IoResult{d.size(), {}}; }
  using Conn::Write;
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::vector<std::byte> data_;
  size_t off_ = 0;
  uint8_t step_;
};

const aead::CipherPtr& Cipher() {
  static const aead::CipherPtr c = [] {
    std::vector<std::byte> key(16, std::byte{0x42});
    return *aead::AESGCM(key);
  }();
  return c;
}

struct Script {
  std::vector<std::byte> wire;
  std::vector<std::byte> expected;  // payload of the chunks sealed with a valid length
};

// Script form: records of [length field (2)][payload size (2, masked to 0x7FFF)], the payload
// drawn from the input that follows; a cut record truncates the wire.
Script Build(std::span<const uint8_t> in) {
  Script s;
  std::vector<std::byte> salt(16, std::byte{7});
  s.wire = salt;
  auto sealer = *Cipher()->Encrypter(salt);
  std::array<std::byte, 12> nonce{};
  auto next = [&] {
    auto cur = nonce;
    for (auto& b : nonce) {
      b = std::byte(static_cast<uint8_t>(b) + 1);
      if (b != std::byte{0}) break;
    }
    return cur;
  };
  bool valid = true;
  size_t i = 0;
  while (i + 4 <= in.size()) {
    uint16_t field = static_cast<uint16_t>(in[i] << 8 | in[i + 1]);
    size_t size = (in[i + 2] << 8 | in[i + 3]) & 0x7FFF;
    i += 4;
    size = std::min(size, in.size() - i);
    size_t at = s.wire.size();
    s.wire.resize(at + 18);
    s.wire[at] = std::byte(field >> 8);
    s.wire[at + 1] = std::byte(field & 0xff);
    auto n1 = next();
    sealer->Seal(n1, std::span(s.wire).subspan(at, 18), 2);
    if (size == 0) {
      if ((field & 0x3FFF) != 0) valid = false;  // a length without its body
      continue;
    }
    at = s.wire.size();
    s.wire.insert(s.wire.end(), reinterpret_cast<const std::byte*>(in.data() + i),
                  reinterpret_cast<const std::byte*>(in.data() + i + size));
    s.wire.resize(s.wire.size() + 16);
    auto n2 = next();
    sealer->Seal(n2, std::span(s.wire).subspan(at), size);
    if (valid && (field & 0x3FFF) == size) {
      s.expected.insert(s.expected.end(), reinterpret_cast<const std::byte*>(in.data() + i),
                        reinterpret_cast<const std::byte*>(in.data() + i + size));
    } else {
      valid = false;  // the reader loses step here: nothing after may come out
    }
    i += size;
  }
  return s;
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
    // Everything handed out is a prefix of what was validly sealed.
    Check(std::equal(got.begin(), got.end(), s.expected.begin(), s.expected.begin() + std::min(got.size(), s.expected.size())));
    Check(got.size() <= s.expected.size());
  } else {
    Check(got.empty() || s.wire.size() >= 16 + 18 + 1 + 16);
  }
  return 0;
}
