#include "transport/mux/brutal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrox::transport::mux {
namespace {

// The kernel module's socket option and its record.
constexpr int kTcpBrutalParams = 23301;
struct [[gnu::packed]] BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;  // tenths
};
// The module's own example gain; the wire does not carry it.
constexpr uint32_t kCwndGain = 15;

}  // namespace

Error SetBrutalOnSocket(int fd, uint64_t rate) {
  static constexpr char kName[] = "brutal";
  if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof(kName) - 1) != 0) return Error::FromErrno(errno);
  BrutalParams p{rate, kCwndGain};
  if (::setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof(p)) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace ferrox::transport::mux
