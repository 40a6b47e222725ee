/*
 * Clears Asio's stream_oriented flag in a Windows acceptor's private record, so that a read wait
 * works on a listening socket. With the flag set, Asio's IOCP service waits through a zero-byte
 * receive, which an unconnected socket refuses; without it the wait goes to the select reactor.
 * Both overloads share one template, which reaches the record through the member pointers exposed
 * by explicit instantiation.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/deadline/drained_wait.hpp"

namespace ferrox::common::net::detail::drained {
namespace {

namespace adetail = boost::asio::detail;

// An acceptor keeps its record private: a member pointer to it may be named only in an explicit
// instantiation, where access is not checked.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};
template <typename Protocol>
struct AcceptorImplTag {
  using type = adetail::io_object_impl<adetail::win_iocp_socket_service<Protocol>, Executor>
      asio::basic_socket_acceptor<Protocol, Executor>::*;
  // Only declared here; Expose defines it. Argument-dependent lookup on the tag finds it.
  friend type MemberOf(AcceptorImplTag);
};
template struct Expose<AcceptorImplTag<asio::ip::tcp>, &asio::basic_socket_acceptor<asio::ip::tcp, Executor>::impl_>;
template struct Expose<AcceptorImplTag<asio::local::stream_protocol>,
                       &asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>::impl_>;

template <typename Protocol>
void TakeForListening(asio::basic_socket_acceptor<Protocol, Executor>& acceptor) {
  auto& state = (acceptor.*MemberOf(AcceptorImplTag<Protocol>{})).get_implementation().state_;
  // Other state bits stay as they are, and repeating the call changes nothing.
  state = static_cast<adetail::socket_ops::state_type>(state & ~adetail::socket_ops::stream_oriented);
}

}  // namespace

void ListenReadiness(asio::basic_socket_acceptor<asio::ip::tcp, Executor>& acceptor) { TakeForListening(acceptor); }
void ListenReadiness(asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>& acceptor) {
  TakeForListening(acceptor);
}

}  // namespace ferrox::common::net::detail::drained
