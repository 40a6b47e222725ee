// The server side of SOCKS version 4 and its 4a extension (a domain name in place of the address),
// CONNECT only. The SOCKS and mixed listeners dispatch on the version byte and call this.
#pragma once

#include <cstdint>
#include <string>

#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/net/destination.hpp"
#include "component/auth/authenticator.hpp"

namespace ferrox::transport::socks4 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;

// Reply codes.
inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 91;
inline constexpr uint8_t kRequestIdentdMismatched = 93;

// The user id and the 4a domain name are read to their zero byte, but no further than this.
inline constexpr size_t kMaxFieldLen = 255;

const Error& ErrVersionMismatched();  // "version code mismatched"
const Error& ErrCommandNotSupported();  // "command not supported"
const Error& ErrRequestRejected();  // "request rejected because the client program and identd report different user-ids"
const Error& ErrFieldTooLong();  // "user id or domain name longer than 255 bytes"

struct ServerResult {
  common::net::Destination target;  // the SOCKS4a name (an IP literal read as an IP), else the IPv4 address
  uint8_t command = 0;
  std::string user;
  Error err;
};

// Reads the request, checks the user id with `auth` (none: every client is granted) and answers.
// A bad version or command gets no reply; a user id or name over 255 bytes gets 91; a user id the
// authenticator refuses (with an empty password) gets 93. The caller closes on any error.
Task<ServerResult> ServerHandshake(common::net::Conn& conn, const component::auth::Authenticator* auth);

}  // namespace ferrox::transport::socks4
