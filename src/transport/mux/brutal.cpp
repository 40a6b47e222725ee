/*
 * Agrees on a send rate for each direction over one stream of a new session, then applies it to
 * the socket that carries that session. The client writes its receive rate as eight big-endian
 * bytes. The server replies with a byte 1 and its own rate, or a byte 0 and a length-prefixed
 * text. Each end sends at the smaller of its own send limit and the other's receive rate.
 */
#include "transport/mux/brutal.hpp"

#include <cerrno>
#include <cstring>

#include "common/net/capability.hpp"
#include "common/net/read_full.hpp"
#include "log/log.hpp"
#include "transport/mux/session_layer.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace {

void PutBe64(uint64_t v, std::vector<std::byte>& out) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
uint64_t Be64(std::span<const std::byte, 8> b) {
  uint64_t v = 0;
  for (std::byte x : b) v = v << 8 | static_cast<uint8_t>(x);
  return v;
}

// A length (unsigned LEB128) and that many bytes of text.
Task<Result<std::string>> ReadMessage(net::Conn& conn) {
  uint64_t len = 0;
  // Low seven bits come first, and a set top bit means another byte follows: AC 02 gives 44 + (2
  // << 7) = 300. The tenth byte, at shift 63, is the last one allowed.
  for (int shift = 0;; shift += 7) {
    if (shift > 63) co_return Error::New("brutal exchange: bad message length");
    std::array<std::byte, 1> b;
    if (auto r = co_await net::ReadFull(conn, b); r.err) co_return r.err;
    len |= uint64_t{static_cast<uint8_t>(b[0]) & 0x7fu} << shift;
    if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
  }
  // The peer chooses the length, so it is bounded before the string is allocated.
  if (len > 4096) co_return Error::New("brutal exchange: message too long");
  std::string text(len, '\0');
  if (auto r = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(text))); r.err) co_return r.err;
  co_return text;
}

}  // namespace

Error SetBrutal(const net::Conn& conn, uint64_t rate) {
  int fd = conn.NativeHandle();
  // A wrapper reports a negative handle, so the walk goes down layer by layer until one has a
  // descriptor or none is left.
  for (auto c = net::Beneath(conn); fd < 0 && c; c = net::Beneath(*c)) fd = c->NativeHandle();
  if (fd < 0) return Error::New("not a kernel socket");
  return SetBrutalOnSocket(fd, rate);
}

bool IsBrutalExchange(const StreamRequest& request) {
  const auto& b = request.destination.Bytes();
  // The 17-byte name plus type byte, length byte and two port bytes makes 21. The size test runs
  // first, so b[0] and b[1] exist; the port is not compared.
  return b.size() == kBrutalExchangeName.size() + 4 && b[0] == socks5::kAtypDomainName &&
         std::string_view(reinterpret_cast<const char*>(b.data() + 2), b[1]) == kBrutalExchangeName;
}

Task<Error> ClientBrutalExchange(Session& session, const BrutalOptions& options, const net::Conn& carrier) {
  StreamRequest request{.flags = 0, .destination = socks5::FromDestination({std::string(kBrutalExchangeName), {}, 0})};
  auto stream = co_await OpenStream(session, std::move(request));
  if (!stream) co_return stream.error();
  auto s = *stream;
  std::vector<std::byte> rate;
  PutBe64(options.receive_bps, rate);
  if (auto w = co_await s->Write(rate); w.err) co_return w.err;
  std::array<std::byte, 1> answer;
  if (auto r = co_await net::ReadFull(*s, answer); r.err) co_return r.err;
  if (answer[0] != std::byte{1}) {
    auto text = co_await ReadMessage(*s);
    s->Close();
    if (!text) co_return text.error();
    co_return Error::New("remote error: " + *text);
  }
  std::array<std::byte, 8> server_receive;
  if (auto r = co_await net::ReadFull(*s, server_receive); r.err) co_return r.err;
  s->Close();
  // With a send limit of 10,000,000 and a server receive rate of 4,000,000, the result is
  // 4,000,000.
  const uint64_t send = std::min(options.send_bps, Be64(server_receive));
  if (Error e = SetBrutal(carrier, send)) log::Warnln("brutal exchange: enable TCP Brutal: {}", e.Message());
  co_return Error{};
}

Task<void> ServeBrutalExchange(net::ConnPtr stream, const BrutalOptions& options, const net::Conn& carrier) {
  std::array<std::byte, 8> client_receive;
  if (auto r = co_await net::ReadFull(*stream, client_receive); r.err) {
    stream->Close();
    co_return;
  }
  std::vector<std::byte> answer;
  // Must run while `answer` is empty, since it overwrites the first byte. ClientBrutalExchange
  // takes any byte but 1 as a refusal and reads the text with ReadMessage.
  auto refuse = [&answer](std::string_view text) {
    AppendStatusError(text, answer);
    answer[0] = std::byte{0};  // the same layout, with its own leading byte
  };
  if (!options.enabled) {
    refuse("brutal is not enabled by the server");
  } else if (Error e = SetBrutal(carrier, std::min(options.send_bps, Be64(client_receive)))) {
    refuse("enable TCP Brutal: " + e.Message());
  } else {
    answer.push_back(std::byte{1});
    PutBe64(options.receive_bps, answer);
  }
  co_await stream->Write(answer);
  stream->Close();
}

}  // namespace ferrox::transport::mux
