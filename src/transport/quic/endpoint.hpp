// One QUIC endpoint for every QUIC-based transport: a client and a server over a datagram
// connection the application owns (so obfuscation or port hopping can sit beneath), handing out
// streams as ordinary stream connections and unreliable datagrams. TLS 1.3 is GnuTLS through
// ngtcp2's crypto helper where the build has GnuTLS, and our own TLS engine where it has not (and
// for ECH); certificates are checked by a verifier of the caller's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/clock_timer.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/config.hpp"
#include "transport/quic/congestion/sender.hpp"
#include "transport/quic/stream_chunk.hpp"
#include "transport/quic/token_store.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace ferrox::transport::quic {

namespace congestion {
class SenderHost;
}
class EngineTls;
struct GnutlsHooks;

// Checks the peer's certificate chain (DER, leaf first) for `server_name`; an error fails the
// handshake.
using CertVerifier =
    std::function<Error(std::span<const std::span<const std::byte>> chain, const std::string& server_name)>;
// Makes the sender of one connection, given its initial packet size; nullptr keeps ngtcp2's own.
using SenderFactory = std::function<congestion::SenderPtr(uint16_t initial_packet_size)>;

// Carried by the error of a datagram that does not fit: the largest payload that would.
struct DatagramTooLarge {
  size_t max = 0;
};

struct Options {
  std::vector<std::string> alpn;
  // Offers and accepts DATAGRAM frames, up to this frame size.
  bool datagrams = false;
  uint64_t max_datagram_frame_size = 65535;
  // Sends a PING after this much quiet (zero: never).
  Duration keep_alive{};
  Duration idle_timeout = std::chrono::seconds(30);
  Duration handshake_timeout = std::chrono::seconds(10);
  uint64_t stream_window = 8u << 20;
  uint64_t connection_window = 24u << 20;
  // How far the two receive windows may grow as the reader keeps up (0: twice the initial one).
  uint64_t max_stream_window = 0;
  uint64_t max_connection_window = 0;
  // Probes the path for packets larger than the 1200 bytes every path carries.
  bool mtu_discovery = true;
  uint64_t max_streams = 256;
  SenderFactory sender;
  // Gets each TLS secret of the connection as a key log line ("LABEL client_random secret", hex),
  // for a decoder to read the packets with. Unset: none are handed out.
  std::function<void(std::string_view line)> key_log;
};

struct ClientOptions : Options {
  std::string server_name;
  CertVerifier verify;  // required unless insecure
  bool insecure = false;
  // A client certificate (PEM chain and key) offered when the server asks for one.
  std::string cert_chain_pem;
  std::string key_pem;
  // Set: the hello is encrypted (ECH) to the ECHConfigList this gives for each dial, and the
  // handshake runs on our own TLS engine (which neither resumes sessions nor sends early data).
  std::function<Task<Result<std::vector<uint8_t>>>()> ech;
  // The early dial: with a session ticket of this server at hand, Dial hands the connection over
  // before the handshake completes and streams carry their first bytes as 0-RTT data. A server
  // that refuses them gets them again once the handshake is done, nothing lost. Without a ticket
  // it is the ordinary dial. (Sessions are resumed either way.)
  bool early_data = false;
  // Set: the address tokens the server hands out are kept here (by server name and address), and
  // a dial to the same server shows one, so that its address counts as validated at once.
  TokenStorePtr tokens;
};

// Server credentials, shared by the connections that were set up with them.
using ServerCredentials = std::shared_ptr<gnutls_certificate_credentials_st>;

struct ServerOptions : Options {
  std::string cert_chain_pem;
  std::string key_pem;
  // Set: asked for the current pair before each new connection, in place of the two texts above
  // (a loader that rereads its files when they change); connections made after it hands out a new
  // pair present that one, those already made keep theirs.
  std::function<component::ca::KeyPairPtr()> certificate;
  // Set: clients are asked for a certificate, and the chain one sends (leaf first) goes to this
  // check; with `require_client_cert` a client that sends none is refused.
  CertVerifier verify_client;
  bool require_client_cert = false;
  // Handshakes in progress allowed from one address: Initials beyond it are dropped.
  size_t max_half_open_per_ip = 16;
  size_t max_half_open = 1024;
  // Set: hellos encrypted to these keys are answered (ECH), on our own TLS engine.
  std::function<std::shared_ptr<const component::tls::EchServerKeys>()> ech_keys;
  // Accepts 0-RTT data from clients resuming a session (replays refused); the session tickets
  // handed out then allow it. Not on our own TLS engine.
  bool early_data = false;
  // Accept hands a connection out as soon as its client's first flight is in, before the
  // handshake completes (its 0-RTT streams can be served at once).
  bool accept_early = false;
  // The key session tickets are sealed with (64 bytes; empty: one made at start). GnuTLS rotates
  // the keys it derives from it.
  std::vector<uint8_t> ticket_key;
};

class Server;
class Stream;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A new bidirectional (or unidirectional, send-only) stream; waits while the peer's stream
  // limit is reached.
  Task<Result<common::net::ConnPtr>> OpenStream(bool unidirectional = false);
  // The next stream the peer opened (bidirectional or unidirectional).
  Task<Result<common::net::ConnPtr>> AcceptStream();
  // Queues one DATAGRAM frame; an error when datagrams were not negotiated, the connection is
  // closed, or the datagram does not fit a packet.
  Task<Error> SendDatagram(std::span<const std::byte> data);
  Task<Result<std::vector<std::byte>>> ReceiveDatagram();
  // The largest datagram payload the peer accepts (0: none).
  size_t MaxDatagramSize() const;
  // The largest datagram payload that fits one packet on the current path and the peer accepts
  // (0: none). Only on the connection's strand.
  size_t DatagramLimit() const;

  Result<std::vector<std::byte>> ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                      size_t length) const;
  std::string Alpn() const;
  common::net::Addr LocalAddr() const { return local_; }
  common::net::Addr RemoteAddr() const { return remote_; }
  // Both sides know the handshake is over: from now on the client may move to another address
  // (before it the server drops packets from any address but the first). Any thread.
  bool HandshakeConfirmed() const { return confirmed_; }
  // This side's handshake is complete (a connection handed out early may not be there yet); the
  // session was a resumed one; 0-RTT data was accepted. Any thread.
  bool HandshakeCompleted() const { return completed_; }
  bool Resumed() const { return resumed_; }
  // Server: the client's first Initial carried an address token this server had handed out to
  // that IP, so its address counted as validated from the start. Any thread once handed out.
  bool AddressValidatedByToken() const { return token_validated_; }
  bool EarlyDataAccepted() const { return early_accepted_; }
  // Waits for the handshake to complete: an error when the connection ended first.
  Task<Error> Handshake();
  Executor GetExecutor() const { return strand_; }
  // Closes with an application error code (0: no error); any thread.
  void Close(uint64_t app_error = 0, std::string_view reason = {});
  // Set once the connection has ended; any thread. The reason, which is final once Closed() has
  // returned true (before that, only on the connection's strand).
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  Error CloseError() const { return close_error_; }
  // The installed sender, or nullptr (ngtcp2's own). Only on the connection's strand.
  congestion::Sender* Sender();
  // The receive windows this side opened with and may grow to, and whether it probes the path
  // MTU: what ngtcp2 was set up with. Any thread once the connection was handed out.
  struct FlowSettings {
    uint64_t stream_window = 0;
    uint64_t connection_window = 0;
    uint64_t max_stream_window = 0;
    uint64_t max_connection_window = 0;
    bool mtu_discovery = true;
    bool operator==(const FlowSettings&) const = default;
  };
  const FlowSettings& Flow() const { return flow_; }

  struct Private {};
  Connection(Private, Executor strand, common::net::PacketConnPtr pc, common::net::Addr local,
             common::net::Addr remote, bool server);

 private:
  friend class Server;
  friend class Stream;
  friend struct Callbacks;
  friend struct GnutlsHooks;
  friend class EngineTls;
  friend Task<Result<std::shared_ptr<Connection>>> Dial(common::net::PacketConnPtr pc, common::net::Addr remote,
                                                        ClientOptions options);

  struct StreamState;
  using StreamStatePtr = std::shared_ptr<StreamState>;

  // A non-empty `ech_config_list` runs the handshake on our engine; so does a server `engine`
  // configuration.
  Result<void> InitClient(const ClientOptions& o, std::vector<uint8_t> ech_config_list = {});
  Result<void> InitServer(const ServerOptions& o, const void* hd, const ServerCredentials& cred,
                          std::span<const uint8_t> scid, const component::tls::ConfigPtr& engine = nullptr);
  Result<void> InitGnutlsClient(const ClientOptions& o);
  Result<void> InitCommon(const Options& o);
  // The TLS road of a connection, which differs by system (session_tls.cpp): a client's engine
  // configuration (null on the GnuTLS road, whose session is set up here instead); a server's
  // session when `engine` is false; the session's options; its release.
  Result<component::tls::ConfigPtr> InitClientTls(const ClientOptions& o, std::vector<uint8_t> ech_config_list);
  Result<void> InitServerTls(const ServerOptions& o, const ServerCredentials& cred, bool engine);
  Result<void> ConfigureSession(const Options& o);
  void FreeSession();
  // Session resumption and 0-RTT (resumption.cpp): the client takes a remembered ticket of its
  // server before the handshake and remembers each new one; the server seals tickets and watches
  // for replays.
  std::vector<uint8_t> TakeTicket(const ClientOptions& o);
  void UseTicketParams();
  Result<void> InitServerTickets(const ServerOptions& o);
  void OnHandshakeCompleted();
  // Address tokens (address_token.cpp): a server's check of the token a client's first Initial
  // carries, and the token it sends once the handshake is done.
  bool AcceptAddressToken(std::span<const uint8_t> token, uint64_t now);
  void SendAddressToken();
  // Streams opened in 0-RTT that the server refused: opened again, their bytes sent again.
  void ReopenRefusedStreams();
  // Feeds one received packet, read at `now` (ngtcp2 time; 0: the clock's); false when the
  // connection ended.
  bool Receive(std::span<const std::byte> pkt, const common::net::Addr& from, uint64_t now = 0);
  // `self` keeps the connection from the task's creation (a spawned task starts later).
  Task<void> WriteLoop(std::shared_ptr<Connection> self);
  Task<void> Flush();
  // Sends to the peer address of ngtcp2's current path (it moves when the peer migrates).
  void FollowPath();
  void Kick();
  void ArmTimer();
  void ArmWake(uint64_t at);  // the expiry timer's wake-up at ngtcp2 time `at`
  void Terminate(Error err);
  StreamStatePtr AddStream(int64_t id, bool local);
  Task<Error> WaitOn(asio::steady_timer& t, Deadline deadline);
  // The clock seam's monotonic time, never below what this connection was last given: ngtcp2
  // refuses time running backwards, which a test's clock swap would otherwise show it.
  uint64_t Now();
  uint64_t last_ts_ = 0;
  std::vector<uint8_t> send_buf_;  // the packet being built, kept across flushes
  // Stream data chunks (both directions) of a fixed size, emptied ones kept for reuse: a bulk
  // transfer then cycles through a few instead of allocating (and faulting in) fresh memory.
  StreamChunk TakeChunk();
  void GiveBack(StreamChunk&& chunk);
  bool NothingBuffered() const;  // no stream holds bytes to send or to see acknowledged
  std::vector<StreamChunk> spare_chunks_;

  Executor strand_;
  common::net::PacketConnPtr pc_;
  common::net::Addr local_;
  common::net::Addr remote_;
  bool server_;
  Server* owner_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  gnutls_certificate_credentials_st* client_cred_ = nullptr;
  ServerCredentials server_cred_;  // what session_ presents, kept while it lives
  struct ConnRef;
  std::unique_ptr<ConnRef> ref_;
  std::unique_ptr<congestion::SenderHost> sender_;
  std::unique_ptr<EngineTls> engine_tls_;  // instead of session_
  CertVerifier verify_;
  std::function<void(std::string_view)> key_log_;
  std::string server_name_;
  bool datagrams_ = false;
  uint64_t stream_window_ = 0;
  FlowSettings flow_;
  TokenStorePtr tokens_;       // client: where the server's address tokens go
  std::string token_origin_;   // their key there
  bool token_validated_ = false;

  std::map<int64_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> accept_queue_;
  std::deque<std::vector<std::byte>> dgram_in_;
  std::deque<std::vector<std::byte>> dgram_out_;
  std::vector<std::string> cids_;  // our connection IDs, as the server's demultiplexer keys them
  std::string half_open_ip_;       // counted as a handshake in progress from this IP while set

  asio::steady_timer wake_write_;
  asio::steady_timer wake_accept_;
  asio::steady_timer wake_dgram_;
  asio::steady_timer wake_open_;
  asio::steady_timer wake_handshake_;
  ClockTimer expiry_;
  uint64_t wake_at_ = UINT64_MAX;  // when expiry_'s armed wake-up is due; none when UINT64_MAX
  int64_t last_stream_ = -1;  // the stream the writer served last
  bool kicked_ = false;
  bool writer_parked_ = false;  // the write loop waits on wake_write_
  bool handshake_done_ = false;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> resumed_{false};
  std::atomic<bool> early_accepted_{false};
  bool early_attempted_ = false;  // a client that offered 0-RTT data
  bool handed_out_ = false;       // a server connection Accept returned
  std::string ticket_slot_;       // the client's key into the ticket store
  std::vector<uint8_t> ticket_params_;  // the transport parameters remembered with the ticket used
  std::vector<std::vector<std::byte>> resumed_chain_;  // the server chain the ticket used was earned with
  std::array<uint8_t, 64> ticket_key_{};  // the server's ticket key for this connection's parameters
  bool read_any_ = false;  // ngtcp2 took at least one packet
  // Written on the strand only, after close_error_; read by other threads through Closed().
  std::atomic<bool> closed_{false};
  Error close_error_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Dials `remote` over `pc` (which the connection then reads alone) and completes the handshake.
Task<Result<ConnectionPtr>> Dial(common::net::PacketConnPtr pc, common::net::Addr remote, ClientOptions options);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Serves QUIC on `pc`, which it reads alone.
  static Result<std::shared_ptr<Server>> Listen(common::net::PacketConnPtr pc, ServerOptions options);
  ~Server();

  // The next connection whose handshake completed.
  Task<Result<ConnectionPtr>> Accept();
  common::net::Addr LocalAddr() const { return pc_->LocalAddr(); }
  // Closes every connection and the datagram connection; any thread. When the datagram connection
  // closes beneath it, Accept ends with an error as well.
  void Close();
  // Handshakes in progress (connections not yet handed out).
  size_t HalfOpen() const { return half_open_total_; }

  struct Private {};
  Server(Private, common::net::PacketConnPtr pc, ServerOptions options);

 private:
  friend class Connection;
  friend struct Callbacks;
  friend struct GnutlsHooks;
  // `self` keeps the server from the task's creation: Listen's caller may let go of the server
  // before the strand starts the loop.
  Task<void> ReadLoop(std::shared_ptr<Server> self);
  void Dispatch(std::span<const std::byte> pkt, const common::net::Addr& from, uint64_t now);
  void Forget(Connection* c);
  void Established(const ConnectionPtr& c);

  Executor strand_;
  common::net::PacketConnPtr pc_;
  ServerOptions options_;
  // The certificate new connections present: its credentials for GnuTLS and, with ech_keys, the
  // configuration of our own engine; refreshed when options_.certificate hands out a new pair.
  Result<void> UseCurrentCertificate();
  // The TLS set-up for the current pair (session_tls.cpp), and the session tickets' key and
  // replay check (resumption.cpp).
  Result<void> LoadCredentials();
  Result<void> InitTickets();
  ServerCredentials cred_;
  component::ca::KeyPairPtr pair_;
  component::tls::ConfigPtr engine_config_;  // with ech_keys
  // Looked up by a view of each packet's destination ID, without a string of its own.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, ConnectionPtr, CidHash, std::equal_to<>> by_cid_;
  std::unordered_map<std::string, size_t> half_open_;  // by source IP
  size_t half_open_total_ = 0;
  std::deque<ConnectionPtr> ready_;
  asio::steady_timer wake_accept_;
  bool closed_ = false;
  Error read_error_;  // why the read loop ended, when it did on its own
  // 0-RTT replay protection: GnuTLS's check and the ClientHellos it has seen, with their expiry.
  struct AntiReplay;
  std::shared_ptr<AntiReplay> anti_replay_;  // (defined only where the GnuTLS road is built)
  std::array<uint8_t, 64> ticket_master_{};
};

using ServerPtr = std::shared_ptr<Server>;

}  // namespace ferrox::transport::quic
