// What the VMess fuzz targets share: a server-side validator at a fixed time with one user of one
// alter ID, a reader that takes everything a stream hands out until it fails, and the driver of the
// two request header forms.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "one_conn.hpp"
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
// read to its end. A refused request is closed at once: the server's hold before that close only
// waits and reads nothing it parses.
inline Task<void> ServeRequest(std::shared_ptr<proto::Validator> v, common::net::ConnPtr conn) {
  auto r = co_await proto::ReadRequest(*conn, *v);
  if (std::holds_alternative<proto::RequestFailure>(r)) {
    conn->Close();
    co_return;
  }
  co_await ReadAll(proto::Accept(conn, std::get<proto::Request>(r)));
}

// One request of either header form through the server. The first byte picks the form: when odd,
// `seal` makes the wire form of the plain header that the second byte gives the length of (and may
// use the first byte for its choices), and the rest of the input is the body; when even, the input
// after the first byte goes on the wire as it is.
template <typename Seal>
int ServeHeaderForm(const uint8_t* data, size_t size, Seal seal) {
  if (size < 2) return 0;
  std::vector<uint8_t> wire;
  if (data[0] & 1) {
    const size_t n = std::min<size_t>(data[1], size - 2);
    wire = seal(data[0], std::span<const uint8_t>(data + 2, n));
    wire.insert(wire.end(), data + 2 + n, data + size);
  } else {
    wire.assign(data + 1, data + size);
  }
  auto validator = NewValidator();
  RunOneConn(wire.data(), wire.size(),
             [validator](common::net::ConnPtr c) { return ServeRequest(validator, std::move(c)); });
  return 0;
}

}  // namespace ferrox::fuzz::vmess
