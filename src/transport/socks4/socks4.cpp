/*
 * Reads one SOCKS4 request from a connection, decides on it and sends the 8-byte answer.
 * ServerHandshake takes the fixed 8 bytes first, then uses ReadField for the user id and, for 4a,
 * the name; these must be read in that order. The outcome is gathered in one ServerResult, whose
 * err tells whether the client was granted.
 */
#include "transport/socks4/socks4.hpp"

#include <array>

#include "common/net/netip.hpp"
#include "common/net/read_full.hpp"

namespace ferrox::transport::socks4 {

namespace {

// Reads up to the zero byte; false in `too_long` when the field passed kMaxFieldLen.
Task<Error> ReadField(common::net::Conn& conn, std::string& out, bool& too_long) {
  std::byte b{};
  for (;;) {
    // One byte at a time, so nothing after the terminator is taken from the connection; those
    // bytes belong to the tunnelled stream.
    IoResult r = co_await common::net::ReadFull(conn, std::span(&b, 1));
    if (r.err) co_return r.err;
    if (b == std::byte{0}) co_return Error{};
    // 255 bytes and a zero pass; a 256th nonzero byte sets too_long to true. No error is returned,
    // so the handshake can still answer.
    if (out.size() == kMaxFieldLen) {
      too_long = true;
      co_return Error{};
    }
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

const Error& ErrVersionMismatched() {
  static const Error e = Error::Sentinel("version code mismatched");
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error e = Error::Sentinel("command not supported");
  return e;
}
const Error& ErrRequestRejected() {
  static const Error e =
      Error::Sentinel("request rejected because the client program and identd report different user-ids");
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error e = Error::Sentinel("user id or domain name longer than 255 bytes");
  return e;
}

Task<ServerResult> ServerHandshake(common::net::Conn& conn, const component::auth::Authenticator* auth) {
  ServerResult out;
  std::array<uint8_t, 8> req{};
  IoResult r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(req)));
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  if (req[0] != 4) {
    out.err = ErrVersionMismatched();
    co_return out;
  }
  out.command = req[1];
  if (out.command != kCmdConnect) {
    out.err = ErrCommandNotSupported();
    co_return out;
  }

  auto reply = [&](uint8_t code) -> Task<Error> {
    // Echoes the request's port and address bytes after the code.
    std::array<uint8_t, 8> rep{0, code, req[2], req[3], req[4], req[5], req[6], req[7]};
    IoResult w = co_await conn.Write(std::as_bytes(std::span(rep)));
    co_return w.err;
  };

  bool too_long = false;
  if ((out.err = co_await ReadField(conn, out.user, too_long))) co_return out;
  std::string name;
  // 4a: 0.0.0.x with x != 0 announces a name after the user id.
  const bool has_name = req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0;
  if (!too_long && has_name) {
    if ((out.err = co_await ReadField(conn, name, too_long))) co_return out;
  }
  if (too_long) {
    co_await reply(kRequestRejected);
    out.err = ErrFieldTooLong();
    co_return out;
  }

  const uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  // An empty 4a name falls back to the 0.0.0.x address itself.
  out.target = !name.empty() ? common::net::Destination::FromHost(name, port)
                             : common::net::Destination::FromIP(common::net::IPAddr::V4(req[4], req[5], req[6], req[7]), port);

  const bool granted = auth == nullptr || auth->Verify(out.user, "");
  Error werr = co_await reply(granted ? kRequestGranted : kRequestIdentdMismatched);
  // A refusal is reported even if writing its reply failed; a granted client carries the write's
  // error, if there was one.
  out.err = granted ? werr : ErrRequestRejected();
  co_return out;
}

}  // namespace ferrox::transport::socks4
