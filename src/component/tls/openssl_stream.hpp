// The TLS stream on OpenSSL: OpenSSL runs over in-memory buffers of this object, and every byte
// moves through the inner connection's Read and Write. Made by the factories of Stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "component/tls/record_stream.hpp"

typedef struct ssl_st SSL;

namespace ferrox::component::tls {

class OpenSslStream;
using OpenSslStreamPtr = std::shared_ptr<OpenSslStream>;

class OpenSslStream final : public RecordStream<std::vector<std::byte>> {
 public:
  // A client (`client`) or server stream over `inner`; the factories of Stream call it.
  static Result<OpenSslStreamPtr> Make(common::net::ConnPtr inner, ConfigPtr config, bool client);
  ~OpenSslStream() override;

  ConnectionState State() const override;
  bool IsClient() const override { return client_; }
  bool CloseNotifyReceived() const override;

  Task<IoResult> Read(std::span<std::byte> buf) override;

  size_t DecryptedPending() const override;
  std::vector<std::byte> TakeDecrypted() override;
  std::span<const std::byte> RawPending() const override;
  std::vector<std::byte> TakeRawPending() override;

  // Internal, for the OpenSSL callbacks.
  struct Access;

 private:
  struct Private {};

 public:
  OpenSslStream(Private, common::net::ConnPtr inner, ConfigPtr config, bool client);

 private:
  friend struct Access;

  Task<Error> RunHandshake() override;
  Error SealLocked(std::span<const std::byte> chunk) override;
  void QueueCloseNotifyLocked() override;
  // Reads once from the inner connection into the raw buffer.
  Task<Error> FillRaw();
  Error SslError(int ret, const char* op);
  Error VerifyPeer(std::vector<ca::DerBytes> chain);
  bool SelectCertificate();
  std::string SessionKey() const;

  const ConfigPtr config_;
  const bool client_;
  SSL* ssl_ = nullptr;

  // Under mu_ (the base's), with ssl_.
  std::vector<std::byte> rx_;  // raw input: [rx_begin_, rx_end_) holds bytes not yet decrypted
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  Error read_err_;
  Error verify_err_;
  std::vector<ca::DerBytes> peer_chain_;
};

}  // namespace ferrox::component::tls
