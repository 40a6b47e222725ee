/*
 * Reads the client's hello from the raw connection, picks one of two TLS servers by the versions
 * it lists, and from then on forwards to that server. Read and Write run Handshake first, so
 * whichever comes first triggers the choice. choose_mu_ lets one task at a time read the hello,
 * while mu_ guards the chosen pointer for the plain calls, which answer with an empty or default
 * value until it is set.
 */
#include "component/tls/hello_dispatch_stream.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/net/buffered_conn.hpp"
#include "common/net/read_full.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/openssl_stream.hpp"
#include "component/tls/record_stream.hpp"

namespace ferrox::component::tls {

namespace {

constexpr uint8_t kHandshakeRecord = 0x16;
constexpr uint8_t kClientHelloType = 0x01;
// No client's hello is larger; past this the engine gets the connection and refuses it.
constexpr size_t kMaxHello = 64 * 1024;

// The records of the ClientHello as read (`raw`) and the handshake message they carry (`hello`,
// complete or not: whatever the records held before something else came).
struct ReadHello {
  std::vector<std::byte> raw;
  std::vector<uint8_t> hello;
  bool complete = false;
};

// Gathers handshake records until the whole message is in. The size test comes before each record,
// so `raw` may pass kMaxHello by up to one record; an empty record still adds its 5 header bytes,
// so the loop ends.
Task<Result<ReadHello>> ReadClientHello(common::net::Conn& conn) {
  ReadHello out;
  while (out.raw.size() < kMaxHello) {
    std::array<std::byte, 5> header;
    if (IoResult r = co_await common::net::ReadFull(conn, header); r.err) co_return r.err;
    out.raw.insert(out.raw.end(), header.begin(), header.end());
    // The body of such a record stays unread in the connection; its header is in `raw` and is
    // replayed before it.
    if (std::to_integer<uint8_t>(header[0]) != kHandshakeRecord) co_return out;
    // Big-endian length: header 16 03 01 02 00 gives 2 << 8 | 0 = 512 body bytes.
    const size_t len = std::to_integer<size_t>(header[3]) << 8 | std::to_integer<size_t>(header[4]);
    std::vector<std::byte> body(len);
    if (IoResult r = co_await common::net::ReadFull(conn, body); r.err) co_return r.err;
    out.raw.insert(out.raw.end(), body.begin(), body.end());
    for (std::byte b : body) out.hello.push_back(std::to_integer<uint8_t>(b));
    // The 4-byte message header may itself be split over records.
    if (out.hello.size() < 4) continue;
    // Type byte, then a 24-bit length: 01 00 01 FC needs 4 + 508 = 512 bytes.
    const size_t need = 4 + (size_t{out.hello[1]} << 16 | size_t{out.hello[2]} << 8 | out.hello[3]);
    if (out.hello[0] != kClientHelloType) co_return out;
    if (out.hello.size() >= need) {
      // Bytes after the hello leave the parsed copy only; `raw` still has them for the server.
      out.hello.resize(need);
      out.complete = true;
      co_return out;
    }
  }
  co_return out;
}

// Only a complete hello that lists no TLS 1.3 goes to OpenSSL; anything odd is the engine's to
// refuse with its own alert.
bool OnlyOlderVersions(const ReadHello& h) {
  if (!h.complete) return false;
  auto ch = engine::ParseClientHello(std::span<const uint8_t>(h.hello).subspan(4));
  if (!ch) return false;
  return std::find(ch->versions.begin(), ch->versions.end(), kVersionTLS13) == ch->versions.end();
}

// The settings of `config` without its ECH keys, made once per configuration so that its OpenSSL
// context is built once; entries of configurations gone are dropped as new ones come.
ConfigPtr WithoutEch(const ConfigPtr& config) {
  // The weak keys compare by control block, which they keep allocated, so a new configuration
  // can't be mistaken for one that is gone.
  static std::mutex mu;
  static std::map<std::weak_ptr<Config>, ConfigPtr, std::owner_less<>> made;
  std::lock_guard lock(mu);
  auto it = made.find(config);
  if (it != made.end()) return it->second;
  std::erase_if(made, [](const auto& entry) { return entry.first.expired(); });
  auto plain = std::make_shared<Config>(*config);
  plain->encrypted_client_hello_keys = nullptr;
  made.emplace(config, plain);
  return plain;
}

}  // namespace

HelloDispatchStream::HelloDispatchStream(common::net::ConnPtr inner, ConfigPtr config)
    : Stream(std::move(inner)), config_(std::move(config)) {}

StreamPtr HelloDispatchStream::Chosen() const {
  std::lock_guard lock(mu_);
  return chosen_;
}

Task<Result<StreamPtr>> HelloDispatchStream::Choose() {
  CO_TRY(ReadHello h, co_await ReadClientHello(*inner_));
  const bool older = OnlyOlderVersions(h);
  // The chosen server must see the hello as if nobody had read it, so the consumed bytes go back
  // in front.
  auto conn = common::net::NewCachedConn(inner_, std::move(h.raw));
  if (older) {
    CO_TRY(auto s, OpenSslStream::Make(std::move(conn), WithoutEch(config_), false));
    co_return StreamPtr(std::move(s));
  }
  CO_TRY(auto s, engine::EngineStream::Server(std::move(conn), config_));
  co_return StreamPtr(std::move(s));
}

Task<Error> HelloDispatchStream::Handshake() {
  if (StreamPtr s = Chosen()) co_return co_await s->Handshake();
  {
    auto guard = co_await choose_mu_.ScopedLock();
    if (!guard) co_return Error::Canceled();
    // A failed choice is final: the hello's bytes are already taken from the connection, so a
    // second try could not read them.
    if (choose_err_) co_return choose_err_;
    // Another task may have chosen while this one waited for the lock.
    if (!Chosen()) {
      auto chosen = co_await Choose();
      if (!chosen) {
        choose_err_ = chosen.error();
        co_return choose_err_;
      }
      std::lock_guard lock(mu_);
      chosen_ = *chosen;
    }
  }
  // Runs with both locks released, so other callers go straight to the chosen stream and don't
  // queue behind this handshake.
  co_return co_await Chosen()->Handshake();
}

bool HelloDispatchStream::HandshakeComplete() const {
  StreamPtr s = Chosen();
  return s && s->HandshakeComplete();
}

ConnectionState HelloDispatchStream::State() const {
  StreamPtr s = Chosen();
  return s ? s->State() : ConnectionState{};
}

bool HelloDispatchStream::CloseNotifyReceived() const {
  StreamPtr s = Chosen();
  return s && s->CloseNotifyReceived();
}

Task<IoResult> HelloDispatchStream::Read(std::span<std::byte> buf) {
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  co_return co_await Chosen()->Read(buf);
}

Task<IoResult> HelloDispatchStream::Write(std::span<const std::byte> data) {
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  co_return co_await Chosen()->Write(data);
}

Error HelloDispatchStream::CloseWrite() {
  StreamPtr s = Chosen();
  return s ? s->CloseWrite() : Error::New(std::string(kEarlyCloseWriteText));
}

// Before a choice there is no TLS state to end, so the connection itself is closed.
Error HelloDispatchStream::Close() {
  StreamPtr s = Chosen();
  return s ? s->Close() : inner_->Close();
}

size_t HelloDispatchStream::DecryptedPending() const {
  StreamPtr s = Chosen();
  return s ? s->DecryptedPending() : 0;
}

std::vector<std::byte> HelloDispatchStream::TakeDecrypted() {
  StreamPtr s = Chosen();
  return s ? s->TakeDecrypted() : std::vector<std::byte>{};
}

std::span<const std::byte> HelloDispatchStream::RawPending() const {
  StreamPtr s = Chosen();
  return s ? s->RawPending() : std::span<const std::byte>{};
}

std::vector<std::byte> HelloDispatchStream::TakeRawPending() {
  StreamPtr s = Chosen();
  return s ? s->TakeRawPending() : std::vector<std::byte>{};
}

}  // namespace ferrox::component::tls
