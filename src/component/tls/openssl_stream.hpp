// The TLS stream on OpenSSL: OpenSSL runs over in-memory buffers of this object, and every byte
// moves through the inner connection's Read and Write. Made by the factories of Stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/runtime/async_mutex.hpp"
#include "component/tls/stream.hpp"

typedef struct ssl_st SSL;

namespace ferrox::component::tls {

class OpenSslStream;
using OpenSslStreamPtr = std::shared_ptr<OpenSslStream>;

class OpenSslStream final : public Stream {
 public:
  // A client (`client`) or server stream over `inner`; the factories of Stream call it.
  static Result<OpenSslStreamPtr> Make(common::net::ConnPtr inner, ConfigPtr config, bool client);
  ~OpenSslStream() override;

  Task<Error> Handshake() override;
  bool HandshakeComplete() const override { return hs_done_.load(std::memory_order_acquire) && !hs_err_; }
  ConnectionState State() const override;
  bool IsClient() const override { return client_; }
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

  // Internal, for the OpenSSL callbacks.
  struct Access;

 private:
  struct Private {};

 public:
  OpenSslStream(Private, common::net::ConnPtr inner, ConfigPtr config, bool client);

 private:
  friend struct Access;

  Task<Error> RunHandshake();
  // Reads once from the inner connection into the raw buffer.
  Task<Error> FillRaw();
  // Writes out the produced records; the caller holds write_mu_, released at the end if `release`.
  Task<Error> DrainTx(bool release);
  static Task<void> FlushThenClose(OpenSslStreamPtr self, bool close_inner);
  Error SslError(int ret, const char* op);
  Error VerifyPeer(std::vector<ca::DerBytes> chain);
  bool SelectCertificate();
  std::string SessionKey() const;

  const ConfigPtr config_;
  const bool client_;
  SSL* ssl_ = nullptr;

  // Guards ssl_, the raw buffers and the flags below; never held across a co_await.
  mutable std::mutex mu_;
  std::vector<std::byte> rx_;  // raw input: [rx_begin_, rx_end_) holds bytes not yet decrypted
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  std::vector<std::byte> tx_;   // records produced, not yet handed to the inner connection
  std::vector<std::byte> out_;  // records being written (owned by the write_mu_ holder)
  bool closed_ = false;
  bool write_shut_ = false;
  Error read_err_;
  Error write_err_;
  Error verify_err_;
  std::vector<ca::DerBytes> peer_chain_;

  // Held by whoever hands records to the inner connection: the writer, a reader flushing an alert,
  // a close flushing close_notify.
  common::runtime::AsyncMutex write_mu_;
  common::runtime::AsyncMutex hs_mu_;
  std::atomic<bool> hs_done_{false};
  Error hs_err_;  // written once before hs_done_ is set
};

}  // namespace ferrox::component::tls
