// The TLS stream interface: one TLS connection, client or server side, layered on any Conn (a
// socket, a proxied stream, an in-memory pipe) and itself a Conn. Callers hold a StreamPtr and never
// name an implementation: the factories below choose it (today the OpenSSL stream of
// openssl_stream.hpp; a client that writes its own ClientHello plugs in behind the same interface).
//
// One reader task and one writer task may use a stream at once; Close and CloseWrite may be
// called from any thread. Read and Write run the handshake first when it has not run.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/layer_conn.hpp"
#include "component/tls/config.hpp"

namespace ferrox::component::tls {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// Closing, addresses, deadlines, the executor and NetConn() are the inner connection's (LayerConn):
// abilities of the inner connection do not pass through the encryption.
class Stream : public common::net::LayerConn {
 public:
  // A client stream over `inner` with `config`; nothing is sent before the handshake runs.
  static Result<StreamPtr> Client(common::net::ConnPtr inner, ConfigPtr config);
  // A server stream over `inner` with `config`.
  static Result<StreamPtr> Server(common::net::ConnPtr inner, ConfigPtr config);

  // Runs the handshake once; later calls return its outcome. From the reading or writing task.
  virtual Task<Error> Handshake() = 0;
  // True once the handshake succeeded. Any thread.
  virtual bool HandshakeComplete() const = 0;
  // The negotiated version, cipher, ALPN protocol, names and peer certificates. Any thread.
  virtual ConnectionState State() const = 0;
  // The protocol both sides agreed on by ALPN; empty when none (or before the handshake).
  std::string NegotiatedProtocol() const { return State().negotiated_protocol; }
  virtual bool IsClient() const = 0;
  // True once the peer's close_notify arrived.
  virtual bool CloseNotifyReceived() const = 0;

  // Layer buffers, for transports that take over a connection after its handshake (the inner
  // connection, Inner(), then carries their own framing). Call them from the reading task, with no
  // Read in flight.
  // Decrypted bytes waiting to be read.
  virtual size_t DecryptedPending() const = 0;
  virtual std::vector<std::byte> TakeDecrypted() = 0;
  // Received bytes not yet decrypted (whole or partial records after the last one decrypted).
  virtual std::span<const std::byte> RawPending() const = 0;
  virtual std::vector<std::byte> TakeRawPending() = 0;

 protected:
  explicit Stream(common::net::ConnPtr inner) : LayerConn(std::move(inner)) {}
};

}  // namespace ferrox::component::tls
