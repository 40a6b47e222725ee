// What the VMess fuzz targets share: a server-side validator at a fixed time with one user of one
// alter ID, and a reader that takes everything a stream hands out until it fails.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "transport/vmess/server.hpp"

namespace ferrox::fuzz::vmess {

namespace proto = transport::vmess;

inline constexpr int64_t kTime = 1700000000;
inline constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline std::shared_ptr<proto::Validator> NewValidator() {
  return std::make_shared<proto::Validator>(std::vector<proto::User>{{"u", std::string(kUser), 1}},
                                            [] { return Time::FromUnix(kTime); });
}

inline const proto::Bytes16& CmdKey() {
  static const proto::Bytes16 k = proto::CmdKey(proto::UserID(kUser));
  return k;
}

// Reads `conn` until it fails or ends; the bytes it handed out.
inline Task<std::vector<std::byte>> ReadAll(common::net::ConnPtr conn) {
  std::vector<std::byte> got;
  std::array<std::byte, 3000> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) break;
  }
  conn->Close();
  co_return got;
}

// The server's way with one connection: the request, then (when it passes) the stream it opens,
// read to its end. Refused requests are drained as the server does.
inline Task<void> ServeRequest(std::shared_ptr<proto::Validator> v, common::net::ConnPtr conn) {
  auto r = co_await proto::ReadRequest(*conn, *v);
  if (auto* failure = std::get_if<proto::RequestFailure>(&r)) {
    if (failure->drain) co_await proto::Drain(conn, *v, failure->consumed);
    conn->Close();
    co_return;
  }
  co_await ReadAll(proto::Accept(conn, std::get<proto::Request>(r)));
}

}  // namespace ferrox::fuzz::vmess
