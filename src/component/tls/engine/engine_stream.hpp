// Our own TLS 1.3 stream: the client and server state machines and the record layer over any
// Conn, behind the Stream interface. The client writes its ClientHello from a recipe (a browser's
// or the plain one), which OpenSSL cannot do.
//
// Records move through two buffers of this object. Raw input collects in one, so a record cut by a
// read deadline stays whole for the next read; a read opens the whole application-data records
// there straight into the caller's buffer as far as it has room, the rest of the last one in place,
// handing that out first next time. Records are sealed straight from the caller's
// bytes into the other, a batch of full records per write of the inner connection. Sending is
// serialised by write_mu_: the writer, a reader answering a KeyUpdate or sending an alert, and a
// close sending close_notify all take it; a reader that cannot get it leaves its record to the
// writer, which sends it first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/key_schedule.hpp"
#include "component/tls/engine/messages.hpp"
#include "component/tls/engine/quic_mode.hpp"
#include "component/tls/engine/record.hpp"
#include "component/tls/record_stream.hpp"

namespace ferrox::component::tls::engine {

// A resumable session: what a NewSessionTicket gave the client.
struct Session {
  uint16_t cipher_suite = 0;
  Bytes psk;
  Bytes ticket;
  uint32_t age_add = 0;
  std::chrono::steady_clock::time_point received;
  std::chrono::seconds lifetime{0};
  std::string alpn;
  std::vector<ca::DerBytes> peer_certificates;
};

class EngineStream;
using EngineStreamPtr = std::shared_ptr<EngineStream>;

class EngineStream final : public RecordStream<RecordBuffer> {
 public:
  // A client that sends the hello of `recipe`.
  static Result<EngineStreamPtr> Client(common::net::ConnPtr inner, ConfigPtr config, Recipe recipe);
  // A server.
  static Result<EngineStreamPtr> Server(common::net::ConnPtr inner, ConfigPtr config);
  // The recipe of our plain client: the TLS 1.3 suites and groups the configuration allows.
  static Recipe PlainRecipe(const Config& config);

  ConnectionState State() const override;
  bool IsClient() const override { return client_; }
  bool CloseNotifyReceived() const override { return close_notify_.load(std::memory_order_acquire); }

  Task<IoResult> Read(std::span<std::byte> buf) override;

  // Sends a KeyUpdate and moves to the next write key; `request_peer` asks the peer to update its
  // own. From the writing task.
  Task<Error> UpdateKeys(bool request_peer);
  // The hello this client sent last (after a HelloRetryRequest, the second).
  Bytes SentClientHello() const;

  // Client: runs on the first hello once it is built and before anything is sent, with the
  // handshake message and the key shares it offers; it may rewrite the session id in place (the
  // hello then carries and expects that one). An error ends the handshake with nothing sent.
  using HelloHook = std::function<Error(Bytes& message, const std::vector<KeyShare>& shares)>;
  void SetHelloHook(HelloHook hook) { hello_hook_ = std::move(hook); }
  // Client: `make_mask` runs on the ServerHello's random; its 16 bytes are XORed into the start of
  // the body of the first protected record before that record is opened, and when the masked
  // record does not open the record as received is opened instead. FirstRecordMasked tells,
  // after the handshake, whether the masked form opened. (A server that proves a shared secret
  // this way cannot be told from any other by an observer.)
  using RecordMask = std::function<std::array<uint8_t, 16>(ByteView server_random)>;
  void SetFirstRecordMask(RecordMask make_mask) { record_mask_ = std::move(make_mask); }
  bool FirstRecordMasked() const { return first_record_masked_; }
  // Client: the whole record that carried its Finished, header included, as sent.
  const Bytes& SentFinishedRecord() const { return sent_finished_record_; }
  // Opens, with the read keys, one protected record (header included) that a layer sharing the
  // connection read after the handshake: the inner content type and the plaintext's length at the
  // start of the body. What the record carries is not acted on.
  Result<RecordCipher::Opened> OpenRecord(std::span<uint8_t> record);
  // Keying material from the handshake's exporter secret; an error before the handshake ended.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const;
  // Client: the ECHConfigList a server that did not accept ECH offered instead (the handshake
  // then failed); empty when it offered none.
  Bytes EchRetryConfigs() const;
  // Server: sign CertificateVerify with this scheme even when the client did not list it (a
  // client of ours that knows the server's key accepts it).
  void SetSignatureScheme(uint16_t scheme) { forced_scheme_ = scheme; }
  // Runs the handshake for QUIC through `mode` (before the handshake starts). The stream then
  // carries no application data; its connection only brings the peer's handshake bytes, framed
  // as unprotected handshake records.
  void SetQuic(std::shared_ptr<const QuicMode> mode) { quic_ = std::move(mode); }

  size_t DecryptedPending() const override;
  std::vector<std::byte> TakeDecrypted() override;
  std::span<const std::byte> RawPending() const override;
  std::vector<std::byte> TakeRawPending() override;

 private:
  struct Private {};

 public:
  EngineStream(Private, common::net::ConnPtr inner, ConfigPtr config, bool client, Recipe recipe);

 private:
  // One record as read: its outer type and its (decrypted) content inside the raw buffer.
  struct Record {
    ContentType type;
    std::span<uint8_t> content;
  };
  // A failure of ours (an alert goes out) or of the inner connection (nothing goes out).
  using Failure = std::variant<Fault, Error>;

  Task<Error> RunHandshake() override;
  void OnHandshakeDone(const Error& err) override;
  Error SealLocked(std::span<const std::byte> chunk) override;
  void QueueCloseNotifyLocked() override;
  Task<Error> RunClientHandshake();
  Task<Error> RunServerHandshake();
  // `public_name`, when set, is the only name checked (ECH was not accepted) and no hook runs.
  std::optional<Fault> CheckServerCertificate(const std::vector<Bytes>& chain, const std::string& public_name = {});
  std::optional<Fault> VerifyPeerSignature(const std::vector<Bytes>& chain, const CertificateVerifyInfo& cv,
                                           ByteView transcript_hash);
  Task<std::optional<Failure>> SendClientCertificate(const CertificateRequestInfo& request);

  // Reads the next record; handshake records are decrypted with the read cipher when it is set.
  Task<std::variant<Record, Failure>> ReadRecord();
  // Reads the next handshake message during the handshake (into hs_buf_).
  Task<std::variant<HandshakeBuffer::Message, Failure>> ReadHandshakeMessage();
  // Handles a post-handshake message (tickets, key updates).
  std::optional<Fault> OnPostHandshake(const HandshakeBuffer::Message& m);
  // Sends a KeyUpdate and moves to the next write key; the caller holds mu_.
  void QueueKeyUpdate(bool request_peer);
  // Reads one inner-connection chunk into the raw buffer.
  Task<Error> FillRaw();
  // Under mu_, after the handshake: the decrypted bytes waiting, then the application data of the
  // whole records received, into `buf`; how many bytes it got. A record of another type, or one
  // that does not open, goes to next_record_ and ends the run.
  size_t DeliverLocked(std::span<std::byte> buf);

  // Seals (or frames, before keys) records into tx_; the caller holds mu_. Whoever holds
  // write_mu_ writes them out: DrainTx runs until tx_ is empty.
  void QueueRecords(ContentType type, ByteView data);
  void QueueAlert(AlertCode code);
  // Turns a failure into the stream's error, sending the alert when there is one.
  Task<Error> Fail(Failure f);
  Error FaultError(const Fault& f) const;
  Error OnAlert(ByteView content);

  void SetReadSecret(ByteView secret);
  void SetWriteSecret(ByteView secret);
  Bytes TranscriptHash() const;

  const ConfigPtr config_;
  const bool client_;
  const Recipe recipe_;
  HelloHook hello_hook_;
  uint16_t forced_scheme_ = 0;
  RecordMask record_mask_;
  std::optional<std::array<uint8_t, 16>> pending_mask_;  // for the next protected record
  bool first_record_masked_ = false;
  Bytes sent_finished_record_;
  Bytes ech_retry_configs_;  // under mu_
  std::shared_ptr<const QuicMode> quic_;
  uint8_t quic_read_level_ = 0, quic_write_level_ = 0;  // how many secrets each way so far
  // Over QUIC: checks and hands on the peer's transport parameters.
  std::optional<Fault> TakeQuicParams(const std::optional<Bytes>& params);

  // Handshake state (the handshake task only).
  Bytes transcript_;
  HandshakeBuffer hs_buf_;
  std::optional<KeySchedule> schedule_;
  const CipherSuite* suite_ = nullptr;
  Bytes read_secret_, write_secret_;
  Bytes resumption_master_;
  Bytes exporter_master_;  // set before the handshake is marked complete
  bool sent_ccs_ = false;
  Bytes sent_hello_;
  // First-record version: 0x0301 on the first ClientHello, as every browser sends.
  uint16_t record_version_ = 0x0301;

  // Under mu_ (the base's): what the reader, writer and Close share besides the base's buffers.
  std::vector<uint8_t> rx_;
  size_t rx_begin_ = 0, rx_end_ = 0;
  bool rx_filled_ = false;  // the last read took all the room there was
  // Decrypted application data not handed out yet: [plain_begin_, plain_end_) inside rx_, which
  // a later fill never moves past.
  size_t plain_begin_ = 0, plain_end_ = 0;
  // A record DeliverLocked opened (its content in rx_) or failed on: what ReadRecord returns next.
  std::optional<std::variant<Record, Failure>> next_record_;
  Error read_err_;   // the inner connection's read error, after the bytes before it
  Error fatal_;      // a failure that ended the connection
  std::atomic<bool> close_notify_{false};
  std::unique_ptr<RecordCipher> read_cipher_;
  std::unique_ptr<RecordCipher> write_cipher_;
  // Handshake outcome for State().
  ConnectionState state_;
};

}  // namespace ferrox::component::tls::engine
