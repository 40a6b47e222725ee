// The TLS stream: one TLS connection, client or server side, layered on any Conn (a socket, a
// proxied stream, an in-memory pipe) and itself a Conn. OpenSSL runs over in-memory buffers of
// this object; every byte moves through the inner connection's Read and Write.
//
// One reader task and one writer task may use a stream at once; Close and CloseWrite may be
// called from any thread. Read and Write run the handshake first when it has not run.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "component/tls/config.hpp"

typedef struct ssl_st SSL;

namespace ferrox::component::tls {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

class Stream final : public common::net::Conn {
 public:
  static Result<StreamPtr> Client(common::net::ConnPtr inner, ConfigPtr config);
  static Result<StreamPtr> Server(common::net::ConnPtr inner, ConfigPtr config);
  ~Stream() override;

  // Runs the handshake once; later calls return its outcome.
  Task<Error> Handshake();
  bool HandshakeComplete() const { return hs_done_.load(std::memory_order_acquire) && !hs_err_; }
  ConnectionState State() const;
  bool IsClient() const { return client_; }
  // True once the peer's close_notify arrived.
  bool CloseNotifyReceived() const;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // Sends close_notify; the inner connection stays open for reading.
  Error CloseWrite() override;
  // Sends close_notify when the handshake is done and no write is in flight, then closes the
  // inner connection.
  Error Close() override;

  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  // Not a plain wrapper: abilities of the inner connection do not pass through the encryption.
  common::net::ConnPtr NetConn() const override { return inner_; }

  // Layer buffers, for transports that take over a connection after its handshake. Call them from
  // the reading task, with no Read in flight.
  const common::net::ConnPtr& Inner() const { return inner_; }
  // Decrypted bytes waiting to be read.
  size_t DecryptedPending() const;
  std::vector<std::byte> TakeDecrypted();
  // Received bytes not yet decrypted (whole or partial records after the last one decrypted).
  std::span<const std::byte> RawPending() const;
  std::vector<std::byte> TakeRawPending();

  // Internal, for the OpenSSL callbacks.
  struct Access;

 private:
  struct Private {};

 public:
  Stream(Private, common::net::ConnPtr inner, ConfigPtr config, bool client);

 private:
  friend struct Access;

  static Result<StreamPtr> Make(common::net::ConnPtr inner, ConfigPtr config, bool client);
  Task<Error> RunHandshake();
  // Reads once from the inner connection into the raw buffer.
  Task<Error> FillRaw();
  // Writes out the produced records; the caller holds write_mu_, released at the end if `release`.
  Task<Error> DrainTx(bool release);
  static Task<void> FlushThenClose(StreamPtr self, bool close_inner);
  Error SslError(int ret, const char* op);
  Error VerifyPeer(std::vector<ca::DerBytes> chain);
  bool SelectCertificate();
  std::string SessionKey() const;

  const common::net::ConnPtr inner_;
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
