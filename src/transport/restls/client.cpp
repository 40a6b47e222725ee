#include "transport/restls/client.hpp"

#include <algorithm>
#include <deque>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/handshake.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/config.hpp"
#include "component/tls/config.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/recipes.hpp"
#include "transport/restls/tls12.hpp"

namespace ferrox::transport::restls {
namespace {

namespace net = common::net;
namespace tls = component::tls;
namespace engine = component::tls::engine;

constexpr size_t kSessionIdAt = 4 + 2 + 32 + 1;

// The session ID of the hello: the MAC of its key shares and PSK identities, then random bytes.
Error SignHello(const Secret& secret, engine::Bytes& message) {
  auto info = engine::ParseClientHello(engine::ByteView(message).subspan(4));
  if (!info || info->session_id.size() != 32) return Error::New("restls: the hello has no 32-byte session id");
  std::vector<KeyShareEntry> shares;
  for (const auto& s : info->key_shares) shares.push_back({s.group, std::as_bytes(std::span(s.key))});
  std::vector<std::span<const std::byte>> ids;
  for (const auto& id : info->psk_identities) ids.push_back(std::as_bytes(std::span(id.identity)));
  const auto auth = HelloAuth(secret, shares, ids);
  auto sid = std::span(message).subspan(kSessionIdAt, 32);
  std::copy(auth.begin(), auth.end(), reinterpret_cast<std::byte*>(sid.data()));
  common::frame::RandomBytes(std::as_writable_bytes(sid.subspan(16)));
  return {};
}

class RestlsConn final : public net::WrapperConn {
 public:
  // After a TLS 1.3 handshake (`session`) or a TLS 1.2 one (`tls12`).
  RestlsConn(net::ConnPtr raw, engine::EngineStreamPtr session, std::unique_ptr<Tls12Session> tls12,
             ClientConfigPtr config, std::vector<std::byte> server_random, std::vector<std::byte> finished)
      : WrapperConn(std::move(raw)),
        session_(std::move(session)),
        tls12_(std::move(tls12)),
        config_(std::move(config)),
        server_random_(std::move(server_random)),
        explicit_out_(tls12_ && tls12_->ExplicitNonce()),
        explicit_in_(tls12_ && tls12_->Parroting()),
        finished_(std::move(finished)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    while (unread_.empty()) {
      if (read_err_) co_return IoResult{0, read_err_};
      if (Error e = co_await NextRecord()) read_err_ = e;
    }
    const size_t n = std::min(buf.size(), unread_.size());
    std::copy_n(unread_.begin(), n, buf.begin());
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<ptrdiff_t>(n));
    co_return IoResult{n, {}};
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (!co_await send_mu_.Lock()) co_return IoResult{0, Error::Canceled()};
    held_.insert(held_.end(), data.begin(), data.end());
    Error err = co_await PumpThenUnlock();
    co_return IoResult{err ? 0 : data.size(), err};
  }
  using Conn::Write;

  // The close_notify of the TLS session goes out once the data held back has left.
  Error CloseWrite() override {
    close_pending_ = true;
    ++signals_;
    Kick();
    return {};
  }
  Error Close() override { return session_ ? session_->Close() : inner_->Close(); }

 private:
  RecordKey Key(Direction d) const { return {&config_->secret, server_random_, d}; }

  // Appends the next record: data from held_ sized by the script line, or (`fake`) padding only.
  void AppendRecord(bool fake, std::vector<std::byte>& out) {
    const auto& script = config_->script;
    const ScriptLine* line = to_server_ < script.size() ? &script[to_server_] : nullptr;
    const size_t pending = fake ? 0 : held_.size();
    size_t take = pending, pad = 0;
    if (line) {
      const size_t target = line->Target();
      if (target == 0) {
        take = 0;
        pad = FakePaddingLength();
      } else {
        take = std::min(pending, target);
        pad = target - take;
      }
    } else if (pending == 0) {
      pad = FakePaddingLength();
    }
    const size_t room = kMaxRecordPayload - kRestlsHeaderSize - (explicit_out_ ? kExplicitNonceSize : 0);
    take = std::min(take, room);
    pad = std::min(pad, room - take);
    Command command;
    if (line && line->responses && !fake) command = {.respond = true, .count = *line->responses};
    std::vector<std::byte> data(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(take));
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(take));
    // Over AES-GCM of TLS 1.2 the nonce goes on from the Finished's 0, as the sequence would.
    const std::optional<uint64_t> nonce = explicit_out_ ? std::optional<uint64_t>(to_server_ + 1) : std::nullopt;
    SealRecord(Key(Direction::kToServer), to_server_, finished_, nonce, data, pad, command, out);
    finished_.clear();
    ++to_server_;
    if (command.respond) waiting_ = true;
  }

  // With send_mu_ held: takes in what the reader signalled (a record arrived: the wait is over; a
  // request for n records: the data held back counts as one, padding-only records make up the
  // rest), sends what may go, and repeats while signals keep coming; then lets send_mu_ go. The
  // reader never waits for a writer, so a peer that stops reading us cannot stop us reading it.
  Task<Error> PumpThenUnlock() {
    for (;;) {
      const uint64_t seen = signals_.load();
      while (!write_err_ && (heard_.load() || close_pending_.load() || !held_.empty())) {
        size_t fakes = 0;
        if (heard_.exchange(false)) {
          fakes = fakes_.exchange(0);
          if (fakes > 0 && waiting_ && !held_.empty()) --fakes;
          waiting_ = false;
        }
        std::vector<std::byte> out;
        while (!held_.empty() && !waiting_) AppendRecord(false, out);
        for (size_t i = 0; i < fakes; ++i) AppendRecord(true, out);
        if (!out.empty()) {
          if (Error e = (co_await inner_->Write(out)).err) write_err_ = e;
        }
        if (close_pending_ && held_.empty() && !close_sent_) {
          close_sent_ = true;
          if (session_) {
            session_->CloseWrite();
          } else if (Error e = (co_await inner_->Write(tls12_->CloseNotify())).err) {
            write_err_ = e;
          }
        }
        if (waiting_ || out.empty()) break;
      }
      Error err = write_err_;
      send_mu_.Unlock();
      // A signal that came after the last look, while we held the lock, is taken by whoever gets
      // the lock next; if nobody does, by us again.
      if (signals_.load() == seen || !send_mu_.TryLock()) co_return err;
    }
  }

  // Called by the reader: runs the pump in a task of its own when no writer is at it.
  void Kick() {
    if (!send_mu_.TryLock()) return;
    common::runtime::Spawn(
        GetExecutor(),
        [](std::shared_ptr<RestlsConn> self) -> Task<void> { (void)co_await self->PumpThenUnlock(); }(
            std::static_pointer_cast<RestlsConn>(shared_from_this())),
        "restls send");
  }

  Task<Error> NextRecord() {
    std::vector<std::byte> record(kTlsHeaderSize);
    if (auto r = co_await net::ReadFull(*inner_, record); r.err) co_return r.err;
    const size_t len = size_t(record[3]) << 8 | size_t(record[4]);
    if (record[0] == std::byte{0x15}) co_return Error::New("restls: alert from the server");
    if (len > kMaxRecordPayload + 256) co_return Error::New("restls: record too long");
    record.resize(kTlsHeaderSize + len);
    if (auto r = co_await net::ReadFull(*inner_, std::span(record).subspan(kTlsHeaderSize)); r.err) {
      co_return r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
    }
    auto opened = OpenRecord(Key(Direction::kToClient), to_client_, {}, explicit_in_, record);
    if (!opened) co_return opened.error();
    ++to_client_;
    if (*opened) {
      const auto& o = **opened;
      unread_.insert(unread_.end(), record.begin() + static_cast<ptrdiff_t>(o.data_offset),
                     record.begin() + static_cast<ptrdiff_t>(o.data_offset + o.data_len));
      if (o.command.respond) fakes_ += o.command.count;
      heard_ = true;
      ++signals_;
      Kick();
      co_return Error{};
    }
    // A record of the handshake server relayed late (a ticket, say): opened with the session and
    // dropped; its close_notify ends the stream.
    if (tls12_) {
      auto genuine = tls12_->OpenGenuine(record);
      if (!genuine) co_return genuine.error();
      if (genuine->type == static_cast<uint8_t>(engine::ContentType::kAlert)) {
        const bool close_notify = genuine->text.size() >= 2 && genuine->text[1] == std::byte{0};
        co_return close_notify ? Error::EOF_() : Error::New("restls: alert from the handshake server");
      }
      co_return Error{};
    }
    auto genuine = session_->OpenRecord(std::span(reinterpret_cast<uint8_t*>(record.data()), record.size()));
    if (!genuine) co_return genuine.error();
    if (genuine->type == engine::ContentType::kAlert) {
      const bool close_notify = genuine->length >= 2 && record[kTlsHeaderSize + 1] == std::byte{0};
      co_return close_notify ? Error::EOF_() : Error::New("restls: alert from the handshake server");
    }
    co_return Error{};
  }

  const engine::EngineStreamPtr session_;
  const std::unique_ptr<Tls12Session> tls12_;
  const ClientConfigPtr config_;
  const std::vector<std::byte> server_random_;
  const bool explicit_out_;  // our records carry an explicit nonce
  const bool explicit_in_;   // and the server's too (it parrots the handshake server's)

  // Write side (under send_mu_).
  common::runtime::AsyncMutex send_mu_;
  std::vector<std::byte> finished_;  // MACed into the first record only
  std::deque<std::byte> held_;
  bool waiting_ = false;  // the script asked for responses; nothing goes until a record arrives
  uint64_t to_server_ = 0;
  Error write_err_;
  bool close_sent_ = false;
  // Signals from the reader and CloseWrite.
  std::atomic<bool> heard_{false};
  std::atomic<size_t> fakes_{0};
  std::atomic<bool> close_pending_{false};
  std::atomic<uint64_t> signals_{0};  // counts the signals, so that one after the last look is seen

  // Read side.
  uint64_t to_client_ = 0;
  std::vector<std::byte> unread_;
  Error read_err_;
};

// Keeps the ServerHello's random as the handshake passes it to the mask.
struct HandshakeNotes {
  std::vector<std::byte> server_random;
};

Task<Result<net::ConnPtr>> HandshakeTls12(context::ContextPtr ctx, net::ConnPtr conn, ClientConfigPtr config,
                                          tls::ConfigPtr tls_config, engine::Recipe recipe) {
  auto guard = net::SetupContextForConn(ctx, conn);
  auto session = co_await Tls12Session::Handshake(conn, config->secret, std::move(tls_config), std::move(recipe));
  Error err = session ? Error{} : session.error();
  co_await guard->Finish(&err);
  if (err) co_return err;
  if (!(*session)->Authenticated()) co_return Error::New("restls: the server did not prove the password");
  auto random = (*session)->ServerRandom();
  std::vector<std::byte> server_random(random.begin(), random.end());
  co_return net::ConnPtr(std::make_shared<RestlsConn>(std::move(conn), nullptr, std::move(*session), std::move(config),
                                                      std::move(server_random), std::vector<std::byte>{}));
}

}  // namespace

Result<ClientConfigPtr> NewClientConfig(std::string host, std::string_view password, std::string_view version_hint,
                                        std::string_view script, std::string_view client_fingerprint) {
  auto config = std::make_shared<ClientConfig>();
  const std::string hint = ToLowerASCII(version_hint);
  if (hint != "tls12" && hint != "tls13") return Error::New("invalid version hint: should be either tls12 or tls13");
  config->tls12 = hint == "tls12";
  config->host = std::move(host);
  config->secret = DeriveSecret(password);
  auto lines = ParseScript(script);
  if (!lines) return lines.error();
  config->script = std::move(*lines);
  if (!client_fingerprint.empty()) config->identity = tls::GetFingerprint(client_fingerprint);
  return ClientConfigPtr(std::move(config));
}

Task<Result<net::ConnPtr>> NewRestls(context::ContextPtr ctx, net::ConnPtr conn, ClientConfigPtr config) {
  const tls::ClientHelloId id = config->identity.value_or(tls::ClientHelloId{"Chrome", "106"});
  engine::Recipe recipe;
  if (!engine::RecipeFor(id.client, id.version, id.seed, recipe)) {
    co_return Error::Format("restls: no ClientHello recipe for {} {}", id.client, id.version);
  }
  // Resumption would put the ticket into the proof; the client starts afresh every time.
  auto base = std::make_shared<tls::Config>();
  base->server_name = config->host;
  auto tls_config = component::ca::GetTLSConfig(component::ca::Option{.TLSConfig = base});
  if (!tls_config) co_return tls_config.error();
  if (config->tls12) co_return co_await HandshakeTls12(std::move(ctx), std::move(conn), std::move(config),
                                                       *tls_config, std::move(recipe));
  auto made = engine::EngineStream::Client(conn, *tls_config, std::move(recipe));
  if (!made) co_return made.error();
  engine::EngineStreamPtr session = std::move(*made);
  auto notes = std::make_shared<HandshakeNotes>();
  session->SetHelloHook([config](engine::Bytes& message, const std::vector<engine::KeyShare>&) {
    return SignHello(config->secret, message);
  });
  session->SetFirstRecordMask([config, notes](engine::ByteView random) {
    notes->server_random.assign(reinterpret_cast<const std::byte*>(random.data()),
                                reinterpret_cast<const std::byte*>(random.data() + random.size()));
    const auto mask = ServerMask(config->secret, std::as_bytes(random));
    std::array<uint8_t, 16> out;
    std::memcpy(out.data(), mask.data(), out.size());
    return out;
  });

  auto guard = net::SetupContextForConn(ctx, conn);
  Error err = co_await session->Handshake();
  co_await guard->Finish(&err);
  if (err) co_return err;
  if (!session->FirstRecordMasked()) co_return Error::New("restls: the server did not prove the password");
  std::vector<std::byte> finished(reinterpret_cast<const std::byte*>(session->SentFinishedRecord().data()),
                                  reinterpret_cast<const std::byte*>(session->SentFinishedRecord().data()) +
                                      session->SentFinishedRecord().size());
  net::ConnPtr raw = conn;
  if (auto pending = session->TakeRawPending(); !pending.empty()) raw = net::NewCachedConn(conn, std::move(pending));
  co_return net::ConnPtr(std::make_shared<RestlsConn>(std::move(raw), std::move(session), nullptr, std::move(config),
                                                      std::move(notes->server_random), std::move(finished)));
}

}  // namespace ferrox::transport::restls
