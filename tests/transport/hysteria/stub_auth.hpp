// A stand-in for the HTTP/3 authentication in tests of what lies beneath it: the client sends its
// credential and rate on a stream of its own, behind a varint length, and the server looks at the
// first varint of every stream as the HTTP/3 layer does (0x401 after authentication: a proxy
// stream).
#pragma once

#include "common/net/read_full.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/hysteria/v2/auth.hpp"
#include "transport/hysteria/v2/protocol.hpp"

namespace ferrox::transport::hysteria::test_support {

inline v2::AuthExchange StubAuthExchange() {
  return [](quic::ConnectionPtr conn, v2::AuthRequest req) -> Task<Result<v2::AuthResult>> {
    auto s = co_await conn->OpenStream();
    if (!s) co_return s.error();
    std::vector<std::byte> out;
    v2::AppendVarint(out, req.auth.size());
    for (char ch : req.auth) out.push_back(std::byte(ch));
    for (int i = 7; i >= 0; --i) out.push_back(std::byte(req.rx >> (8 * i)));
    co_await (*s)->Write(out);
    std::array<std::byte, 12> in{};
    auto r = co_await common::net::ReadFull(**s, in);
    (*s)->Close();
    if (r.err) co_return r.err;
    v2::AuthResponse resp;
    resp.status = std::to_integer<int>(in[0]) << 8 | std::to_integer<int>(in[1]);
    resp.udp = in[2] != std::byte{0};
    resp.rx_auto = in[3] != std::byte{0};
    for (int i = 0; i < 8; ++i) resp.rx = resp.rx << 8 | std::to_integer<uint64_t>(in[4 + i]);
    co_return v2::AuthResult{resp, nullptr, nullptr};
  };
}

class StubAuthFront final : public v2::AuthFront {
 public:
  Task<void> Serve(quic::ConnectionPtr conn, v2::AuthHandlers h) override {
    auto handlers = std::make_shared<v2::AuthHandlers>(std::move(h));
    for (;;) {
      auto s = co_await conn->AcceptStream();
      if (!s) co_return;
      common::runtime::Spawn(conn->GetExecutor(), Stream(*s, handlers), "test stub auth stream");
    }
  }

 private:
  static Task<void> Stream(common::net::ConnPtr s, std::shared_ptr<v2::AuthHandlers> h) {
    auto first = co_await v2::ReadVarint(*s);
    if (!first) co_return;
    if (*first == v2::kTcpRequestType && h->authenticated()) co_return co_await h->proxy_stream(s);
    std::string auth(*first, '\0');
    std::array<std::byte, 8> rx{};
    if ((co_await common::net::ReadFull(*s, std::as_writable_bytes(std::span(auth.data(), auth.size())))).err ||
        (co_await common::net::ReadFull(*s, rx)).err) {
      co_return;
    }
    v2::AuthRequest req{auth, 0};
    for (auto b : rx) req.rx = req.rx << 8 | std::to_integer<uint64_t>(b);
    auto resp = co_await h->authenticate(req);
    if (!resp) resp = v2::AuthResponse{404};
    std::vector<std::byte> out{std::byte(resp->status >> 8), std::byte(resp->status & 0xff), std::byte(resp->udp),
                               std::byte(resp->rx_auto)};
    for (int i = 7; i >= 0; --i) out.push_back(std::byte(resp->rx >> (8 * i)));
    co_await s->Write(out);
    s->CloseWrite();
  }
};

}  // namespace ferrox::transport::hysteria::test_support
