// The IOCP form of the drained wait (drained_wait.hpp): Asio's own wait. A wait for reading on a
// stream socket is a zero-byte overlapped receive; one on a listening socket has to go through
// Asio's select thread instead (a receive on it fails), which ListenReadiness arranges.
#pragma once

#include <utility>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "base/task.hpp"

namespace ferrox::common::net::detail {

namespace drained {
// Has Asio wait for a connection on `acceptor` with select: the acceptor is no longer taken for a
// stream socket by its waits.
void ListenReadiness(asio::basic_socket_acceptor<asio::ip::tcp, Executor>& acceptor);
void ListenReadiness(asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>& acceptor);
}  // namespace drained

template <typename Socket, typename Token>
auto AsyncWaitDrained(Socket& socket, typename Socket::wait_type what, Token&& token, bool = false) {
  if constexpr (requires { socket.listen(); }) drained::ListenReadiness(socket);
  return socket.async_wait(what, std::forward<Token>(token));
}

// Every wait is Asio's own: nothing to note.
template <typename Socket>
void NoteReadDrained(Socket&) {}

inline constexpr const char* kNoExclusiveWakeups = "exclusive wake-ups: not supported on current platform";

template <typename Acceptor>
Error WatchExclusively(Acceptor&) {
  return Error::New(kNoExclusiveWakeups);
}

}  // namespace ferrox::common::net::detail
