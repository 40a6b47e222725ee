// A Restls server for tests, in front of a real TLS 1.3 or TLS 1.2 server that lends its
// handshake: it relays the handshake, checks the client's proof in the hello's session ID (TLS 1.2:
// against the key the client's key exchange uses), masks its own proof into the first protected
// record (TLS 1.2: the server's Finished), and then carries the client's stream to a target in Restls records
// (data-sized, no script of its own) while relaying the handshake server's late records.
// Anything that fails a check is relayed transparently to the handshake server, as a prober
// would see it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/net/tcp_listener.hpp"

namespace ferrox::test {

class RestlsServer {
 public:
  RestlsServer(Executor ex, std::string password, uint16_t handshake_port, uint16_t target_port);
  ~RestlsServer();
  uint16_t Port() const;

  // Connections that proved the password, fell back to the relay, and records of the handshake
  // server relayed after a client's Finished (tickets, say).
  int Authenticated() const { return state_->authenticated; }
  int Relayed() const { return state_->relayed; }
  int LateRecords() const { return state_->late_records; }
  // TLS 1.2 connections whose handshake server wrote a zero explicit nonce into its Finished, so
  // that this server parrots nonces.
  int Parroting() const { return state_->parroting; }

  struct State {
    std::string password;
    uint16_t handshake_port = 0;
    uint16_t target_port = 0;
    std::atomic<int> authenticated{0};
    std::atomic<int> relayed{0};
    std::atomic<int> late_records{0};
    std::atomic<int> parroting{0};
  };

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<common::net::TcpListener> listener_;
};

}  // namespace ferrox::test
