// The server stream of a configuration with ECH keys. ECH is TLS 1.3 only, and so is our own
// engine that opens it; a client that offers nothing newer than TLS 1.2 (an old library, a
// `-tls1_2` probe) must still be served. This stream reads the ClientHello first and then hands
// the connection, hello included, to the engine when the hello offers TLS 1.3, and otherwise to
// the OpenSSL server with the same settings minus the ECH keys.
#pragma once

#include <mutex>

#include "common/runtime/async_mutex.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::component::tls {

class HelloDispatchStream final : public Stream {
 public:
  HelloDispatchStream(common::net::ConnPtr inner, ConfigPtr config);

  // Reads the hello, picks the server and runs its handshake; once.
  Task<Error> Handshake() override;
  bool HandshakeComplete() const override;
  ConnectionState State() const override;
  bool IsClient() const override { return false; }
  bool CloseNotifyReceived() const override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error CloseWrite() override;
  Error Close() override;

  size_t DecryptedPending() const override;
  std::vector<std::byte> TakeDecrypted() override;
  std::span<const std::byte> RawPending() const override;
  std::vector<std::byte> TakeRawPending() override;

 private:
  StreamPtr Chosen() const;
  Task<Result<StreamPtr>> Choose();

  const ConfigPtr config_;
  common::runtime::AsyncMutex choose_mu_;
  mutable std::mutex mu_;
  StreamPtr chosen_;  // under mu_; set once
  Error choose_err_;  // under choose_mu_
};

}  // namespace ferrox::component::tls
