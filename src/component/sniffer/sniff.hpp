// The pure parsers behind the sniffers: a host name from the first bytes of a plain HTTP/1
// request (its Host header) or of a TLS ClientHello (its server name). Neither reads from a
// connection; each takes bytes and gives a host or one of the errors below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ferrox::component::sniffer {

// "not enough information for making a decision": the bytes are too short to decide.
const Error& ErrNoClue();
// "not an HTTP method".
const Error& ErrNoMethod();
// "host is ip".
const Error& ErrHostIsIP();
// "not TLS header": no handshake record, or a ClientHello without a server name.
const Error& ErrNotTLS();
// "not client hello": a malformed ClientHello.
const Error& ErrNotClientHello();

// The payload of the error that tells how many bytes from the start would be enough; its text is
// "not enough information for making a decision, need at least length: <length>" and it wraps
// ErrNoClue().
struct NeedAtLeastData {
  size_t length = 0;
};
Error ErrNeedAtLeastData(size_t length);

// Succeeds when `data` begins with one of the nine HTTP methods, in any letter case.
Error BeginWithHTTPMethod(std::span<const uint8_t> data);
// The Host header of an HTTP/1 request, lower-cased and without its port.
Result<std::string> SniffHTTP(std::span<const uint8_t> data);
// The server name of the ClientHello in the first TLS record of a stream.
Result<std::string> SniffTLS(std::span<const uint8_t> data);
// The server name of one ClientHello handshake message (also read from QUIC's CRYPTO stream).
Result<std::string> ReadClientHello(std::span<const uint8_t> message);

}  // namespace ferrox::component::sniffer
