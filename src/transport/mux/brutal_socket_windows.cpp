#include "transport/mux/brutal.hpp"

#include <cerrno>

namespace ferrox::transport::mux {

// Windows has no choice of congestion control on a socket: the answer a Linux kernel without the
// module gives.
Error SetBrutalOnSocket(int, uint64_t) { return Error::FromErrno(ENOPROTOOPT); }

}  // namespace ferrox::transport::mux
