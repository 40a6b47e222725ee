/*
 * Ties a socket's closing, its deadlines and the use of its raw descriptor to one shared
 * DeadlineIo. Close goes through that object, the deadline setters ask it whether the socket is
 * closed, and descriptor access runs under its lock.
 */
#include "common/net/deadline/deadline_socket.hpp"

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/deadline/socket_deadline.hpp"

namespace ferrox::common::net::detail {

template <typename Socket>
DeadlineSocket<Socket>::DeadlineSocket(Socket socket)
    : socket_(std::move(socket)), io_(std::make_shared<DeadlineIo>()), fd_(static_cast<int>(socket_.native_handle())) {}

template <typename Socket>
Error DeadlineSocket<Socket>::Close() {
  // Only the call that really closes gets success; an error from the socket's own close is
  // dropped.
  const bool first = io_->Close([this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
  return first ? Error{} : Error::Closed();
}

template <typename Socket>
Error DeadlineSocket<Socket>::SetReadDeadline(Deadline d) {
  if (io_->IsClosed()) return Error::Closed();
  io_->SetDeadline(DeadlineIo::kRead, d, socket_.get_executor());
  return {};
}

template <typename Socket>
Error DeadlineSocket<Socket>::SetWriteDeadline(Deadline d) {
  if (io_->IsClosed()) return Error::Closed();
  io_->SetDeadline(DeadlineIo::kWrite, d, socket_.get_executor());
  return {};
}

template <typename Socket>
int DeadlineSocket<Socket>::NativeHandle() const {
  // fd_ keeps its number after the close, when the system may give that number to another file, so
  // it is handed out only while open.
  return io_->Locked([this](bool closed) { return closed ? -1 : fd_; });
}

template <typename Socket>
std::pair<ssize_t, int> DeadlineSocket<Socket>::CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) {
  return io_->Locked([&](bool closed) -> std::pair<ssize_t, int> {
    if (closed) return {-1, EBADF};
    ssize_t r = call(fd_, arg);
    // errno is read right after the call, before unlocking could change it, and only on failure: a
    // result of 0 gives {0, 0} whatever errno held.
    return {r, r < 0 ? errno : 0};
  });
}

// The member bodies are visible only in this source file, so a further socket type needs its own
// instantiation here to link.
template class DeadlineSocket<asio::ip::tcp::socket>;
template class DeadlineSocket<asio::ip::tcp::acceptor>;
template class DeadlineSocket<asio::ip::udp::socket>;
template class DeadlineSocket<asio::local::stream_protocol::socket>;
template class DeadlineSocket<asio::local::stream_protocol::acceptor>;

}  // namespace ferrox::common::net::detail
