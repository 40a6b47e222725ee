/*
 * Answers each call at once with the same kNoSupport error, leaving descriptors and buffers
 * untouched, so callers use one interface on both platforms and find out at run time that the
 * feature is absent.
 */
#include "platform/transparent.hpp"

namespace ferrox::platform {

namespace {
// Windows offers no redirect or transparent sockets.
constexpr const char* kNotSupported = "not supported on current platform";
Error NotSupported() { return Error::New(kNotSupported, ErrorKind::kNoSupport); }
}  // namespace

Result<common::net::AddrPort> OriginalDst(int) { return NotSupported(); }
Error SetTransparent(int, bool) { return NotSupported(); }
Error SetRecvOrigDstAddr(int, bool) { return NotSupported(); }
Result<std::optional<OrigDstDatagram>> RecvWithOrigDst(int, std::span<std::byte>) { return NotSupported(); }
Result<size_t> SendFrom(const common::net::AddrPort&, const common::net::AddrPort&, std::span<const std::byte>) {
  return NotSupported();
}

}  // namespace ferrox::platform
