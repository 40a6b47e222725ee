// The VLESS encryption layer over whatever a peer may send. The first byte picks the form: raw
// bytes into a record reader (with or without header masking, as a full-handshake or a 0-RTT
// client's reader); records written by our own writer from chunks of the input and read back,
// which must give the chunks again; or raw bytes as a client's hello into the server handshake,
// which must fail. Every form must end, with an error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "script_conn.hpp"

#include "transport/vless/encryption.hpp"

using namespace ferrox;
namespace enc = ferrox::transport::vless::encryption;
namespace net = ferrox::common::net;

namespace {

// Aborts rather than asserts, so a broken rule stops the fuzzer even in builds that define NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

using ferrox::fuzz::ScriptConn;

// Keeps what is written to it.
class RecordConn final : public net::Conn {
 public:
  explicit RecordConn(Executor ex) : ex_(ex) {}
  // Reading reports EOF at once, since the round trip only writes here and takes the bytes from
  // `out` afterwards.
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte> d) override {
    out.insert(out.end(), d.begin(), d.end());
    co_return IoResult{d.size(), {}};
  }
  using Conn::Write;
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  std::vector<std::byte> out;

 private:
  Executor ex_;
};

// One fixed key for both ends, so that what the writer seals the reader can open. The
// function-local static keeps the returned reference valid for the whole run.
const enc::Bytes& UnitedKey() {
  static const enc::Bytes k(96, std::byte{0x5a});
  return k;
}
const std::array<std::byte, 16> kIv{std::byte{1}, std::byte{2}, std::byte{3}};

// A record conn over `carrier` in the layout the flags ask for.
std::shared_ptr<enc::CommonConn> Records(net::ConnPtr carrier, bool masked, bool zero_rtt_client, bool reading) {
  if (masked) {
    // Outside the 0-RTT case both directions get their own mask stream from the same key and IV,
    // so a reader's incoming mask starts where a writer's outgoing mask did.
    enc::XorConn::Direction out{std::make_unique<enc::MaskStream>(UnitedKey(), kIv), 0};
    // A 0-RTT client's reader starts without an incoming mask stream and with 16 here, matching
    // the `peer_prefix` set below; it hands XorConn the united key instead.
    enc::XorConn::Direction in{nullptr, zero_rtt_client ? 16u : 0u};
    if (!zero_rtt_client) in.ctr = std::make_unique<enc::MaskStream>(UnitedKey(), kIv);
    if (!reading) std::swap(out, in);
    carrier = std::make_shared<enc::XorConn>(carrier, std::move(out), std::move(in),
                                             zero_rtt_client ? UnitedKey() : enc::Bytes{});
  }
  enc::CommonConn::Setup s{.conn = std::move(carrier), .use_aes = false, .united_key = UnitedKey()};
  s.aead.emplace(kIv, UnitedKey(), false);
  // The peer AEAD equals our own, which lets a second conn open this one's records. For a 0-RTT
  // client it stays empty.
  if (!zero_rtt_client) s.peer_aead.emplace(kIv, UnitedKey(), false);
  s.peer_prefix = zero_rtt_client ? 16 : 0;
  if (zero_rtt_client) s.on_refused = [] { return Error::New("new handshake needed"); };
  return std::make_shared<enc::CommonConn>(std::move(s));
}

Task<void> ReadAll(std::shared_ptr<enc::CommonConn> conn, size_t buf_size, std::vector<std::byte>& got, Error& end) {
  std::vector<std::byte> buf(buf_size);
  for (;;) {
    auto r = co_await conn->Read(buf);
    // Bytes are kept before the error is looked at, so data that arrives together with an error
    // still counts.
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      end = r.err;
      co_return;
    }
  }
}

// Chunks of the input, each [size (2)][bytes], written through our writer.
Task<void> WriteChunks(std::shared_ptr<enc::CommonConn> writer, std::span<const uint8_t> in,
                       std::vector<std::byte>& plain) {
  size_t i = 0;
  while (i + 2 <= in.size()) {
    // Big-endian size, wrapped to 0..19999: the bytes 4e 21 give 20001, hence a chunk of 1. The
    // next lines cut it to what is left, so `i` never passes the end; a single trailing byte is
    // ignored.
    size_t n = static_cast<size_t>(in[i] << 8 | in[i + 1]) % 20000;
    i += 2;
    n = std::min(n, in.size() - i);
    auto chunk = std::as_bytes(in.subspan(i, n));
    // Recorded before the write, whose result is dropped: a chunk that fails to get through shows
    // up as a mismatch in the caller's comparison.
    plain.insert(plain.end(), chunk.begin(), chunk.end());
    co_await writer->Write(chunk);
    i += n;
  }
}

// The three servers are built once, on the first call, and shared by all later inputs. `mode`
// indexes the array unchecked and must be 0 to 2.
const enc::ServerInstancePtr& Server(int mode) {
  static const std::array<enc::ServerInstancePtr, 3> servers = [] {
    const std::string key = enc::EncodeKey(std::vector<std::byte>(32, std::byte{0x11}));
    std::array<enc::ServerInstancePtr, 3> s;
    const char* modes[] = {"native", "xorpub", "random"};
    for (int i = 0; i < 3; ++i) s[i] = *enc::NewServer(std::string("mlkem768x25519plus.") + modes[i] + ".600." + key);
    return s;
  }();
  return servers[mode];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t step = data[1];
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::vector<std::byte> raw(reinterpret_cast<const std::byte*>(rest.data()),
                             reinterpret_cast<const std::byte*>(rest.data() + rest.size()));
  // The same byte also picks the form through its remainder by 3, and the combinations stay
  // reachable: 12 gives a masked 0-RTT reader, 13 a masked round trip.
  const bool masked = flags & 4;
  asio::io_context io;
  std::vector<std::byte> got;
  Error end;
  switch (flags % 3) {
    case 0: {
      auto reader = Records(std::make_shared<ScriptConn>(io.get_executor(), raw, step), masked, flags & 8, true);
      // Read buffers run from 1 byte (step 0) to 17086 (step 255), so records are handed out both
      // in pieces and in large reads.
      asio::co_spawn(io, ReadAll(reader, 1 + step * 67, got, end), asio::detached);
      io.run();
      // Only ReadAll's error branch sets `end`, so this holds only if the reader stopped with an
      // error.
      Check(static_cast<bool>(end));
      break;
    }
    case 1: {
      auto rec = std::make_shared<RecordConn>(io.get_executor());
      auto writer = Records(rec, masked, false, false);
      std::vector<std::byte> plain;
      asio::co_spawn(io, WriteChunks(writer, rest, plain), asio::detached);
      io.run();
      // The first run leaves the context stopped; without a restart the second would return at
      // once and nothing would be read.
      io.restart();
      auto reader = Records(std::make_shared<ScriptConn>(io.get_executor(), rec->out, step), masked, false, true);
      asio::co_spawn(io, ReadAll(reader, 1 + step * 67, got, end), asio::detached);
      io.run();
      // Compares the joined bytes, not the chunk borders, as reads may split the data differently
      // from the writes.
      Check(got == plain);
      // Input that stops after a whole record must count as a plain EOF, not as a damaged stream.
      Check(end.IsEOF());
      break;
    }
    default: {
      bool failed = false;
      // Everything comes in as a parameter, not a capture: parameters are kept in the coroutine's
      // own frame, while captures would stay in the lambda object.
      auto run = [](net::ConnPtr c, enc::ServerInstancePtr s, bool* failed) -> Task<void> {
        auto r = co_await s->Handshake(std::move(c));
        *failed = !r;
      };
      asio::co_spawn(io, run(std::make_shared<ScriptConn>(io.get_executor(), raw, step), Server(step % 3), &failed),
                     asio::detached);
      io.run();
      Check(failed);
      break;
    }
  }
  return 0;
}
