// The TLS stream on OpenSSL: OpenSSL runs over in-memory buffers of this object, and every byte
// moves through the inner connection's Read and Write. Made by the factories of Stream.
//
// Memory follows the bytes: the raw receive buffer is taken when bytes arrive (small at first,
// larger while reads fill it); a server makes its OpenSSL object only once the client's first record is in. A client
// that connects and stalls costs a few hundred bytes beyond its socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/buf/pooled_buffer.hpp"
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

  // The raw buffer a stream starts with: a ClientHello fits, and a stalled client holds no more.
  static constexpr size_t kFirstRawSize = 2048;
  // What the raw buffer grows to while reads fill it: several full records per read.
  static constexpr size_t kMaxRawSize = 64 * 1024;

  Task<Error> RunHandshake() override;
  Error SealLocked(std::span<const std::byte> chunk) override;
  void QueueCloseNotifyLocked() override;
  // Makes and sets up the OpenSSL object; under mu_ once the stream is shared.
  Error MakeSsl();
  // Reads once from the inner connection into the raw buffer.
  Task<Error> FillRaw();
  // The room for the next read: at least one byte, and enough for what OpenSSL waits for.
  std::span<std::byte> RawRoomLocked();
  // Bytes still missing from the client's first record before OpenSSL has anything to work on; 0
  // also when what came is no TLS handshake record (OpenSSL tells why).
  size_t FirstRecordMissingLocked();
  Error SslError(int ret, const char* op);
  Error VerifyPeer(std::vector<ca::DerBytes> chain);
  bool SelectCertificate();
  std::string SessionKey() const;

  const ConfigPtr config_;
  const bool client_;
  SSL* ssl_ = nullptr;

  // Under mu_ (the base's), with ssl_.
  common::buf::PooledBuffer rx_;  // raw input: [rx_begin_, rx_end_) holds bytes not yet decrypted
  size_t rx_begin_ = 0;
  size_t rx_end_ = 0;
  size_t rx_want_ = 0;  // bytes from rx_begin_ that OpenSSL asked for and did not get
  size_t rx_size_;      // the size a fresh raw buffer is taken with
  Error read_err_;
  Error verify_err_;
  std::vector<ca::DerBytes> peer_chain_;
};

}  // namespace ferrox::component::tls
