#include "transport/shadowtls/client.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/net/buffered_conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/config.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/fingerprint.hpp"
#include "transport/shadowtls/data_conn.hpp"

namespace ferrox::transport::shadowtls {
namespace {

namespace tls = component::tls;
using common::net::ConnPtr;

// Sits between the socket and the TLS library during the handshake and hands it whole records
// (so it never reads past the handshake). Version 2 hashes every byte read; version 3 takes the
// server random from the ServerHello and restores the server's rewritten application-data records.
class HandshakeConn final : public common::net::WrapperConn {
 public:
  HandshakeConn(ConnPtr raw, std::string password, int version)
      : WrapperConn(std::move(raw)), password_(std::move(password)), version_(version), read_mac_(password_) {}

  // After the handshake (version 2): records come from the data connection's filter one at a time
  // (Feed), and what the TLS library writes (alerts, key updates) goes nowhere.
  using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  using Records = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;
  enum Event { kHungry, kData, kFailed };
  void StartProbing(const Executor& ex) {
    events_.emplace(ex, 1);
    records_.emplace(ex, 1);
  }
  Events& ProbeEvents() { return *events_; }
  Records& ProbeRecords() { return *records_; }
  void StopProbing() {
    if (events_) events_->close();
    if (records_) records_->close();
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (records_) co_return IoResult{data.size(), {}};
    co_return co_await inner_->Write(data);
  }
  using WrapperConn::Write;

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (held_off_ == held_.size() && records_) {
      // The library has used up the last record without producing data: ask for the next.
      auto [ec] = co_await events_->async_send(boost::system::error_code{}, kHungry, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{0, Error::EOF_()};
      auto [ec2, rec] = co_await records_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec2) co_return IoResult{0, Error::EOF_()};
      held_ = std::move(rec);
      held_off_ = 0;
    }
    if (held_off_ == held_.size()) {
      auto rec = co_await ReadRecord(*inner_);
      if (!rec) co_return IoResult{0, rec.error()};
      held_ = std::move(*rec);
      held_off_ = 0;
      if (version_ == 2) read_mac_.Update(held_);
      if (version_ == 3) Inspect(held_);
    }
    co_return IoResult{CopyHeld(held_, held_off_, buf), {}};
  }

  bool Drained() const { return held_off_ == held_.size(); }
  const RunningMac& ReadMac() const { return read_mac_; }
  bool Tls13() const { return tls13_; }
  bool Authorized() const { return authorized_; }
  const Bytes& ServerRandom() const { return server_random_; }
  std::optional<RunningMac>& ServerRandomMac() { return server_random_mac_; }

 private:
  void Inspect(Bytes& r) {
    if (server_random_.empty() && IsServerHello(r)) {
      server_random_.assign(r.begin() + kRandomOffset, r.begin() + kRandomOffset + 32);
      server_random_mac_.emplace(password_);
      server_random_mac_->Update(server_random_);
      xor_key_ = XorKey(password_, server_random_);
      tls13_ = SelectsTls13(r);
    }
    if (r[0] != kApplicationData) return;
    authorized_ = server_random_mac_ && RestoreServerRecord(r, *server_random_mac_, xor_key_);
  }

  const std::string password_;
  const int version_;
  Bytes held_;
  size_t held_off_ = 0;
  RunningMac read_mac_;
  Bytes server_random_;
  std::optional<RunningMac> server_random_mac_;
  std::array<uint8_t, 32> xor_key_{};
  bool tls13_ = false;
  bool authorized_ = false;
  std::optional<Events> events_;
  std::optional<Records> records_;
};

// Version 2 residual records: each incoming record is handed to the finished TLS session, which
// reads on in a task of its own. The session producing data or asking for the next record means
// the record was a genuine one of the real server (dropped); the session failing means the tunnel
// has started.
class ResidualProbe final : public V2Conn::Probe {
 public:
  ResidualProbe(tls::StreamPtr stream, std::shared_ptr<HandshakeConn> hs) : stream_(std::move(stream)), hs_(std::move(hs)) {
    hs_->StartProbing(hs_->GetExecutor());
    common::runtime::Spawn(hs_->GetExecutor(), Run(stream_, hs_), "shadowtls residual probe");
  }

  Task<bool> IsResidual(ByteView record) override {
    if (!started_) {
      started_ = true;
      if (co_await NextEvent() != HandshakeConn::kHungry) co_return false;
    }
    auto [ec] = co_await hs_->ProbeRecords().async_send(boost::system::error_code{}, Bytes(record.begin(), record.end()),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    for (;;) {
      const int ev = co_await NextEvent();
      if (ev == HandshakeConn::kHungry) co_return true;
      if (ev == HandshakeConn::kFailed) {
        Stop();
        co_return false;
      }
    }
  }
  void Stop() override { hs_->StopProbing(); }

 private:
  Task<int> NextEvent() {
    auto [ec, ev] = co_await hs_->ProbeEvents().async_receive(asio::as_tuple(asio::use_awaitable));
    co_return ec ? int(HandshakeConn::kFailed) : ev;
  }
  static Task<void> Run(tls::StreamPtr stream, std::shared_ptr<HandshakeConn> hs) {
    std::vector<std::byte> buf(16384);
    for (;;) {
      IoResult r = co_await stream->Read(buf);
      if (r.n > 0) {
        auto [ec] = co_await hs->ProbeEvents().async_send(boost::system::error_code{}, int(HandshakeConn::kData),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      if (r.err) {
        hs->ProbeEvents().try_send(boost::system::error_code{}, int(HandshakeConn::kFailed));
        co_return;
      }
    }
  }

  tls::StreamPtr stream_;
  std::shared_ptr<HandshakeConn> hs_;
  bool started_ = false;
};

// The signed session ID: 28 random bytes and the first 4 bytes of HMAC(password, the hello with
// those 4 bytes zero).
void SignSessionId(const std::string& password, std::span<uint8_t> hello) {
  constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;
  auto tag_bytes = hello.subspan(kSessionIdOffset + 28, 4);
  std::fill(tag_bytes.begin(), tag_bytes.end(), 0);
  const Bytes tag = Mac4(password, hello);
  std::copy(tag.begin(), tag.end(), tag_bytes.begin());
}

Result<tls::ConfigPtr> MakeConfig(const ShadowTLSOption& option) {
  auto config = std::make_shared<tls::Config>();
  config->next_protos = option.ALPN;
  config->min_version = tls::kVersionTLS12;
  config->insecure_skip_verify = option.SkipCertVerify;
  config->server_name = option.Host;
  component::ca::Option ca{.TLSConfig = config, .Fingerprint = option.Fingerprint,
                           .Certificate = option.Certificate, .PrivateKey = option.PrivateKey};
  auto done = component::ca::GetTLSConfig(ca);
  if (!done) return done.error();
  if (option.Version == 1) (*done)->max_version = tls::kVersionTLS12;
  return *done;
}

// The TLS client of the handshake: version 1 the ordinary client at most TLS 1.2; otherwise the
// browser imitation of the entry's fingerprint, or the ordinary client without one. Version 3
// needs the signed session ID, which only our own TLS 1.3 stack can send, so its ordinary client
// is that stack with its plain hello.
Result<tls::StreamPtr> MakeStream(ConnPtr conn, tls::ConfigPtr config, const ShadowTLSOption& option) {
  if (option.Version == 1) return tls::Stream::Client(std::move(conn), std::move(config));
  auto id = tls::GetFingerprint(option.ClientFingerprint);
  if (id) {
    // Version 2 drops the X25519MLKEM768 share; no recipe carries it yet, so the ALPN edit, when
    // it applies, is the one that changes the hello.
    tls::HelloEdit edit = option.Version == 2 ? tls::HelloEdit::kRemoveX25519MlKem768 : tls::HelloEdit::kNone;
    if (option.ALPN.size() == 1 && option.ALPN[0] == "http/1.1") edit = tls::HelloEdit::kWebsocket;
    return tls::UClient(std::move(conn), std::move(config), *id, edit);
  }
  if (option.Version == 3) {
    auto recipe = tls::engine::EngineStream::PlainRecipe(*config);
    auto s = tls::engine::EngineStream::Client(std::move(conn), std::move(config), std::move(recipe));
    if (!s) return s.error();
    return tls::StreamPtr(std::move(*s));
  }
  return tls::Stream::Client(std::move(conn), std::move(config));
}

}  // namespace

Task<Result<ConnPtr>> NewShadowTLS(context::ContextPtr ctx, ConnPtr conn, const ShadowTLSOption& option) {
  if (option.Version < 1 || option.Version > 3) co_return Error::Format("shadowtls: unknown version {}", option.Version);
  CO_TRY(tls::ConfigPtr config, MakeConfig(option));
  if (option.Version == 3) {
    config->session_id_generator = [password = option.Password](std::span<uint8_t> hello) {
      SignSessionId(password, hello);
    };
  }

  if (option.Version == 1) {
    CO_TRY(auto stream, MakeStream(conn, config, option));
    if (Error e = co_await stream->Handshake()) co_return e;
    // No records from here on: the inner stream goes raw over the socket.
    auto pending = stream->TakeRawPending();
    if (pending.empty()) co_return conn;
    co_return ConnPtr(common::net::NewCachedConn(conn, std::move(pending)));
  }

  auto hs = std::make_shared<HandshakeConn>(conn, option.Password, option.Version);
  CO_TRY(auto stream, MakeStream(hs, config, option));
  if (Error e = co_await stream->Handshake()) co_return e;
  if (!hs->Drained() || !stream->RawPending().empty()) {
    co_return Error::New("shadowtls: the TLS client read past its handshake");
  }

  if (option.Version == 3) {
    const bool tls13 = stream->State().version == tls::kVersionTLS13;
    if (tls13 && !hs->Authorized()) co_return Error::New("traffic hijacked or TLS1.3 is not supported");
    const Bytes& sr = hs->ServerRandom();
    RunningMac client_mac(option.Password), server_mac(option.Password);
    client_mac.Update(sr);
    client_mac.Update(std::array<uint8_t, 1>{'C'});
    server_mac.Update(sr);
    server_mac.Update(std::array<uint8_t, 1>{'S'});
    co_return ConnPtr(std::make_shared<V3Conn>(conn, std::move(client_mac), std::move(server_mac),
                                               std::move(hs->ServerRandomMac()), !tls13));
  }

  // Version 2: the first record carries the MAC of everything the server sent during the handshake;
  // records of the real session that the server still relays are told apart by trying them on it.
  Bytes first_mac = hs->ReadMac().Tag(8);
  co_return ConnPtr(std::make_shared<V2Conn>(conn, std::move(first_mac), std::make_shared<ResidualProbe>(stream, hs)));
}

}  // namespace ferrox::transport::shadowtls
