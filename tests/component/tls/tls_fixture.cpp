/*
 * Supplies the TLS tests with connections and with real peers to talk to. Connections are made on
 * loopback by running the caller's io_context until the dial completes; peers are openssl and
 * gnutls command-line servers started as child processes. Each server constructor waits until its
 * process accepts connections and reports a test failure if it does not.
 */
#include "tls_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"

namespace ferrox::test {

using common::net::ConnPtr;
using tcp = asio::ip::tcp;

// Port 0 lets the system pick a free port. On failure both pointers are null.
std::pair<ConnPtr, ConnPtr> ConnectedPair(asio::io_context& ioc) {
  auto listener = common::net::TcpListener::Listen(ioc.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!listener) {
    ADD_FAILURE() << Str(listener.error());
    return {};
  }
  return RunFor(ioc, [](std::shared_ptr<common::net::TcpListener> l) -> Task<std::pair<ConnPtr, ConnPtr>> {
    // Dialing before accepting works in one coroutine because the kernel completes the connection
    // in the listen backlog.
    auto dialed = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor, l->LocalEndpoint());
    if (!dialed) co_return std::pair<ConnPtr, ConnPtr>{};
    auto accepted = co_await l->Accept();
    l->Close();
    if (!accepted) co_return std::pair<ConnPtr, ConnPtr>{};
    co_return std::pair<ConnPtr, ConnPtr>{*dialed, *accepted};
  }(*listener));
}

Result<ConnPtr> DialLoopback(asio::io_context& ioc, uint16_t port) {
  auto dialed = RunFor(ioc, common::net::TcpConn::Dial(ioc.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port)));
  if (!dialed) return dialed.error();
  return ConnPtr(*dialed);
}

OpensslServer::OpensslServer(std::vector<std::string> args)
    : process([&] {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-ign_eof"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {
  std::string line = process.WaitForLine("ACCEPT");
  auto colon = line.rfind(':');
  if (colon != std::string::npos) port = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  if (port == 0) ADD_FAILURE() << "openssl s_server did not start: " << process.Output();
}

// The argument list reads port, so port must be declared before process in the class.
GnutlsServer::GnutlsServer(std::vector<std::string> args)
    : port(FreePort()), process([&] {
        std::vector<std::string> argv = {"gnutls-serv", "--echo", "-q", "-p", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {
  if (!process.WaitForPort(port)) ADD_FAILURE() << "gnutls-serv did not start: " << process.Output();
}

}  // namespace ferrox::test
