// SocketConn: what a Conn on a kernel stream socket (TCP, Unix-domain) does whatever its family:
// reads and writes under per-direction deadlines, half-close, close once, and the kernel-socket
// access of StreamSocket. TcpConn and UnixConn derive from it; its members are instantiated once
// per family in socket_conn.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_socket.hpp"
#include "common/net/stream_socket.hpp"

namespace ferrox::common::net::detail {

// One end of a socket as its connection keeps it once known: the Addr itself.
template <typename Protocol>
struct KnownEnd {
  using Endpoint = typename Protocol::endpoint;
  Addr addr;
  void Set(Addr a) { addr = std::move(a); }
  void Learn(const Endpoint& ep, Addr (*show)(const Endpoint&)) { addr = show(ep); }
  Addr Get(Addr (*)(const Endpoint&)) const { return addr; }
};

// A TCP end is kept as its endpoint (a quarter of an Addr) and shown as an Addr when asked for; an
// end given that its endpoint would show otherwise (another network name, a zone, none) is kept
// whole.
template <>
struct KnownEnd<asio::ip::tcp> {
  using Endpoint = asio::ip::tcp::endpoint;
  Endpoint ep;
  std::unique_ptr<Addr> whole;
  void Set(Addr a);
  void Learn(const Endpoint& e, Addr (*)(const Endpoint&)) {
    ep = e;
    whole.reset();
  }
  Addr Get(Addr (*show)(const Endpoint&)) const { return whole ? *whole : show(ep); }
};

template <typename Protocol>
class SocketConn : public Conn, public StreamSocket {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Error CloseWrite() override;
  Error Close() override;
  Addr LocalAddr() const override { return EndAddr(kLocal); }
  Addr RemoteAddr() const override { return EndAddr(kRemote); }
  Error SetReadDeadline(Deadline d) override { return socket_.SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return socket_.SetWriteDeadline(d); }
  // Asio's accessor is not const; it only copies the executor the socket was made with.
  Executor GetExecutor() const override { return const_cast<Socket&>(socket_.Get()).get_executor(); }
  int NativeHandle() const override { return socket_.NativeHandle(); }

  Task<Error> WaitReady(StreamSocket::Dir d) override;
  void WaitReadyThen(StreamSocket::Dir d, const Executor& ex, std::shared_ptr<ReadyWaiter> waiter) override;

 protected:
  // Takes a connected socket; `addr` names its two ends (an end the kernel cannot report stays
  // the empty Addr). An end given here (its caller knows it already: the accept reported the peer,
  // the dial chose it) is taken as it is; the kernel is asked for the others when they are first
  // wanted, or at Close at the latest, so that they answer afterwards as well.
  SocketConn(Socket socket, Addr (*addr)(const Endpoint&), Addr local = {}, Addr remote = {});
  // The same with the ends as endpoints (an accepted socket's, which the accept reported): `local`
  // may be null (asked of the kernel when wanted).
  SocketConn(Socket socket, Addr (*addr)(const Endpoint&), const Endpoint* local, const Endpoint& remote);

  std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) override {
    return socket_.CallOnDescriptor(call, arg);
  }
  Socket& KernelSocket() { return socket_.Get(); }
  int Descriptor() { return static_cast<int>(KernelSocket().native_handle()); }

 private:
  enum EndBit : uint8_t { kLocal = 1, kRemote = 2 };
  Addr EndAddr(EndBit which) const;
  void MakeNonBlocking();
  // Asks the kernel for the `which` ends not known yet; under the socket's lock, while it is open.
  void LearnEnds(uint8_t which) const;

  DeadlineSocket<Socket> socket_;
  Addr (*addr_)(const Endpoint&);
  // The ends known so far (EndBit bits): set once each, after its Addr is written.
  mutable std::atomic<uint8_t> known_{0};
  mutable KnownEnd<Protocol> local_;
  mutable KnownEnd<Protocol> remote_;
};

}  // namespace ferrox::common::net::detail
