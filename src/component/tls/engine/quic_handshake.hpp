// Our TLS 1.3 handshake driven by a QUIC transport's callbacks, which cannot wait: the engine's
// handshake runs on an event loop of its own, and each call here runs that loop until the
// handshake waits for the peer again. What the handshake sends and the secrets it derives reach
// the transport through the QuicMode hooks during the call.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/quic_mode.hpp"

namespace ferrox::component::tls::engine {

class QuicCryptoPipe;

class QuicHandshake {
 public:
  // A client (the plain recipe of `config`, which must ask for TLS 1.3 and name its protocols) or
  // a server.
  static Result<std::unique_ptr<QuicHandshake>> Client(ConfigPtr config, QuicMode mode);
  static Result<std::unique_ptr<QuicHandshake>> Server(ConfigPtr config, QuicMode mode);
  ~QuicHandshake();
  QuicHandshake(const QuicHandshake&) = delete;
  QuicHandshake& operator=(const QuicHandshake&) = delete;

  // Starts the handshake (a client sends its hello).
  Error Start();
  // The peer's handshake bytes at `level`. After the handshake, bytes at the application level
  // (tickets) are taken and dropped.
  Error Receive(QuicLevel level, ByteView data);
  bool Complete() const { return done_ && !err_; }
  // The handshake's failure, once it failed.
  Error Failure() const { return err_; }
  // The alert the handshake ended with, for the transport's CRYPTO_ERROR.
  std::optional<AlertCode> Alert() const { return alert_; }
  ConnectionState State() const { return stream_->State(); }
  // Client: the random of the hello on the wire (the outer one with ECH), as key logs name it.
  Bytes ClientRandom() const;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const {
    return stream_->ExportKeyingMaterial(label, context, length);
  }

  struct Private {};
  QuicHandshake(Private, QuicMode mode);

 private:
  Error Run();

  // Destroyed last: the handshake's task and the pipe's timer belong to it.
  boost::asio::io_context ioc_;
  std::shared_ptr<QuicCryptoPipe> pipe_;
  std::shared_ptr<const QuicMode> mode_;
  QuicMode outer_;  // the transport's hooks, which mode_ forwards to while not closing
  EngineStreamPtr stream_;
  uint8_t read_level_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool closing_ = false;
  Error err_;
  std::optional<AlertCode> alert_;
};

}  // namespace ferrox::component::tls::engine
