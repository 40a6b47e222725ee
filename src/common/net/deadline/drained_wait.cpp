// The reactor's private records that the drained wait reads and sets (drained_wait_epoll.hpp).
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/deadline/drained_wait.hpp"

namespace ferrox::common::net::detail {

namespace drained {
namespace {

// An acceptor keeps its record private: a member pointer to it may be named only in an explicit
// instantiation, where access is not checked.
template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type MemberOf(Tag) { return Member; }
};
template <typename Protocol>
struct AcceptorImplTag {
  using type = adetail::io_object_impl<adetail::reactive_socket_service<Protocol>, Executor>
      asio::basic_socket_acceptor<Protocol, Executor>::*;
  friend type MemberOf(AcceptorImplTag);
};
template struct Expose<AcceptorImplTag<asio::ip::tcp>, &asio::basic_socket_acceptor<asio::ip::tcp, Executor>::impl_>;
template struct Expose<AcceptorImplTag<asio::local::stream_protocol>,
                       &asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>::impl_>;

// The reactor's own record of a descriptor is private to it as well.
using State = adetail::epoll_reactor::descriptor_state;
struct StateMutexTag {
  using type = adetail::conditionally_enabled_mutex State::*;
  friend type MemberOf(StateMutexTag);
};
struct StateTryTag {
  using type = bool (State::*)[adetail::epoll_reactor::max_ops];
  friend type MemberOf(StateTryTag);
};
template struct Expose<StateMutexTag, &State::mutex_>;
template struct Expose<StateTryTag, &State::try_speculative_>;
struct StateReactorTag {
  using type = adetail::epoll_reactor* State::*;
  friend type MemberOf(StateReactorTag);
};
template struct Expose<StateReactorTag, &State::reactor_>;
struct StateEventsTag {
  using type = uint32_t State::*;
  friend type MemberOf(StateEventsTag);
};
template struct Expose<StateEventsTag, &State::registered_events_>;
struct ReactorEpollTag {
  using type = int adetail::epoll_reactor::*;
  friend type MemberOf(ReactorEpollTag);
};
template struct Expose<ReactorEpollTag, &adetail::epoll_reactor::epoll_fd_>;

}  // namespace

Error WatchExclusively(Impl& impl) {
  State* state = impl.reactor_data_;
  if (state == nullptr) return Error::Closed();
  const int epoll_fd = (state->*MemberOf(StateReactorTag{}))->*MemberOf(ReactorEpollTag{});
  adetail::conditionally_enabled_mutex::scoped_lock lock(state->*MemberOf(StateMutexTag{}));
  epoll_event ev{};
  ev.data.ptr = state;
  // The kernel takes the exclusive flag only when the descriptor is added: it is taken out and
  // added again, and put back as it was if the kernel refuses the flag.
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, impl.socket_, &ev) != 0) return Error::FromErrno(errno);
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, impl.socket_, &ev) == 0) return {};
  const Error refused = Error::FromErrno(errno);
  ev.events = state->*MemberOf(StateEventsTag{});
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, impl.socket_, &ev);
  return refused;
}

adetail::reactor* ReactorOf(Impl& impl) {
  State* state = impl.reactor_data_;
  return state == nullptr ? nullptr : state->*MemberOf(StateReactorTag{});
}

bool WouldTry(Impl& impl, int op_type) {
  State* state = impl.reactor_data_;
  if (state == nullptr) return true;
  adetail::conditionally_enabled_mutex& mu = state->*MemberOf(StateMutexTag{});
  adetail::conditionally_enabled_mutex::scoped_lock lock(mu);
  return (state->*MemberOf(StateTryTag{}))[op_type];
}

void NoteDrained(Impl& impl, int op_type) {
  State* state = impl.reactor_data_;
  if (state == nullptr) return;
  adetail::conditionally_enabled_mutex& mu = state->*MemberOf(StateMutexTag{});
  adetail::conditionally_enabled_mutex::scoped_lock lock(mu);
  (state->*MemberOf(StateTryTag{}))[op_type] = false;
}

Impl& ImplOf(asio::basic_socket_acceptor<asio::ip::tcp, Executor>& acceptor) {
  return (acceptor.*MemberOf(AcceptorImplTag<asio::ip::tcp>{})).get_implementation();
}
Impl& ImplOf(asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>& acceptor) {
  return (acceptor.*MemberOf(AcceptorImplTag<asio::local::stream_protocol>{})).get_implementation();
}

}  // namespace drained

}  // namespace ferrox::common::net::detail
