// Feeds arbitrary client bytes to the SOCKS4 and SOCKS5 server handshakes (with and without
// credentials) and to the SOCKS5 datagram decoder: none may read out of bounds, loop or trust a
// length byte beyond the input.
// g++ reports Asio's coroutine frame deallocation as mismatched once the spawn is inlined (a false
// positive of -Wmismatched-new-delete with the frame's own operator new and delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>

#include "../tests/support/bytes_conn.hpp"
#include "chunked_readers.hpp"
#include "transport/socks4/socks4.hpp"
#include "transport/socks5/socks5.hpp"

namespace {

class OneUser final : public ferrox::component::auth::Authenticator {
 public:
  bool Verify(std::string_view user, std::string_view pass) const override { return user == "u" && pass == "p"; }
  std::vector<std::string> Users() const override { return {"u"}; }
};

const OneUser kAuth;

// Both server handshakes over the input, without and with credentials required. (A named function:
// g++ mangles a coroutine lambda inside an extern "C" function twice.)
ferrox::Task<void> RunHandshakes(boost::asio::io_context& io, const std::string& input, size_t chunk) {
  using namespace ferrox;
  const std::array<const component::auth::Authenticator*, 2> auths{nullptr, &kAuth};
  for (const component::auth::Authenticator* auth : auths) {
    testing::BytesConn c5(io.get_executor(), input, chunk);
    c5.local_ = common::net::Addr::Tcp({common::net::IPAddr::V4(127, 0, 0, 1), 1080});
    auto r5 = co_await transport::socks5::ServerHandshake(c5, auth);
    if (!r5.err) (void)r5.target.String();
    testing::BytesConn c4(io.get_executor(), input, chunk);
    (void)co_await transport::socks4::ServerHandshake(c4, auth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox;
  ferrox::fuzz::RunChunkedReaders(data, size, RunHandshakes);
  auto packet = transport::socks5::DecodeUDPPacket(std::span(data, size));
  if (packet) {
    (void)packet->addr.String();
    (void)packet->addr.UDPAddr();
  }
  return 0;
}
