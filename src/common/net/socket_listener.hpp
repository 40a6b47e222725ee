// SocketListener: what a Listener on a kernel stream socket (TCP, Unix-domain) does whatever its
// family: accept close-on-exec connections of type `ConnType` until Close. TcpListener and
// UnixListener derive from it; its members are instantiated once per family in socket_listener.cpp.
#pragma once

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_socket.hpp"
#include "common/net/listener.hpp"

namespace ferrox::common::net::detail {

template <typename Protocol, typename ConnType>
class SocketListener : public Listener {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Endpoint = typename Protocol::endpoint;

  // Waits for the next connection; after Close, Error::Closed().
  Task<Result<ConnPtr>> Accept() override { return AcceptOn(ex_); }
  // Accept, with the connection placed on `ex` (inbound listeners hand each session the next I/O
  // thread: runtime::IoExecutor()).
  Task<Result<ConnPtr>> AcceptOn(Executor ex);
  // Closes the socket and ends a pending Accept; "use of closed network connection" after the
  // first time.
  Error Close() override { return acceptor_.Close(); }
  Addr LocalAddr() const override { return local_; }

 protected:
  // Takes a listening acceptor whose connections run on `ex` by default; `addr` names its bound
  // end (left empty when the kernel cannot report it).
  SocketListener(const Executor& ex, Acceptor acceptor, Addr (*addr)(const Endpoint&));

  Endpoint LocalEndpoint() const { return local_ep_; }

  Executor ex_;
  DeadlineSocket<Acceptor> acceptor_;
  Endpoint local_ep_;  // its protocol is the accepted sockets' (IPv4 or IPv6 for TCP)
  Addr local_;
  Addr (*addr_)(const Endpoint&);
  // Whether every accepted TCP connection has the bound address as its local end (it names one;
  // a wildcard's connections each have their own).
  bool accepted_local_ = false;
  // The accepted sockets inherit from the listening socket every option their ConnType sets.
  bool options_inherited_ = false;
  // The listening socket is watched with exclusive wake-ups (drained::WatchExclusively).
  bool exclusive_ = false;
  // Accepts since the accepting task last let its thread's other work run.
  static constexpr int kAcceptsPerTurn = 16;
  int accepts_in_turn_ = 0;
};

}  // namespace ferrox::common::net::detail
