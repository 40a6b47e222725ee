#include "transport/shadowtls/server.hpp"

#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/buffered_conn.hpp"
#include "common/net/relay.hpp"
#include "transport/shadowtls/data_conn.hpp"

namespace ferrox::transport::shadowtls {
namespace {

using common::net::ConnPtr;
using namespace asio::experimental::awaitable_operators;

constexpr size_t kV2Mac = 8;
constexpr size_t kV3Tag = 4;
constexpr size_t kV2Snapshots = 10;
constexpr int kV2MismatchBudget = 3;

std::vector<std::byte> AsStdBytes(ByteView v) {
  auto b = std::as_bytes(v);
  return {b.begin(), b.end()};
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The version 3 session-ID check: a ClientHello with a 32-byte session ID whose last 4 bytes are
// HMAC(password, the record's handshake message with those 4 bytes zero). The matching password.
const std::string* Authenticate(ByteView r, const std::vector<std::string>& passwords) {
  if (r.size() < kTagOffset + kV3Tag || r[0] != kHandshake || r[5] != 0x01 || r[kSessionIdLengthOffset] != 32) {
    return nullptr;
  }
  Bytes message(r.begin() + kHeaderSize, r.end());
  std::fill_n(message.begin() + (kTagOffset - kHeaderSize), kV3Tag, 0);
  for (const auto& password : passwords) {
    if (SameBytes(Mac4(password, message), r.subspan(kTagOffset, kV3Tag))) return &password;
  }
  return nullptr;
}

std::string HandshakeServerFor(const ServerOption& o, const std::string& sni, bool authed) {
  if (!sni.empty()) {
    if (auto it = o.HandshakeForServerName.find(sni); it != o.HandshakeForServerName.end()) return it->second;
    if (o.Wildcard == WildcardSni::kAll || (o.Wildcard == WildcardSni::kAuthed && authed)) return sni + ":443";
  }
  return o.Handshake;
}

Task<Result<ConnPtr>> RelayAway(ConnPtr client, ConnPtr hs) {
  client->SetReadDeadline(common::net::kNoDeadline);
  co_await common::net::Relay(std::move(client), std::move(hs));
  co_return ConnPtr{};
}

// Version 1: both directions record by record until each has passed its change_cipher_spec and the
// one record after it.
Task<Error> RelayV1Direction(ConnPtr from, ConnPtr to) {
  bool changed = false;
  for (;;) {
    auto rec = co_await ReadRecord(*from);
    if (!rec) co_return rec.error();
    const uint8_t type = (*rec)[0];
    if (!changed && type != kHandshake && type != kChangeCipherSpec) {
      co_return Error::New("shadowtls: unexpected record during the handshake");
    }
    if (Error e = co_await WriteAll(*to, *rec)) co_return e;
    if (changed) co_return Error{};
    changed = type == kChangeCipherSpec;
  }
}

Task<Result<ConnPtr>> ServeV1(ConnPtr client, ConnPtr hs, Bytes first) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  auto [c2s, s2c] = co_await (RelayV1Direction(client, hs) && RelayV1Direction(hs, client));
  hs->Close();
  if (c2s) co_return c2s;
  if (s2c) co_return s2c;
  client->SetReadDeadline(common::net::kNoDeadline);
  co_return client;
}

// Version 2.
struct V2State {
  explicit V2State(const std::string& password) : sent(password) {}
  RunningMac sent;  // everything written to the client
  bool done = false;
  Bytes first_data;
};

Task<Error> V2ServerToClient(ConnPtr hs, ConnPtr client, std::shared_ptr<V2State> st) {
  for (;;) {
    auto rec = co_await ReadRecord(*hs);
    if (!rec) {
      if (!st->done) client->Close();
      co_return st->done ? Error{} : rec.error();
    }
    st->sent.Update(*rec);
    if (Error e = co_await WriteAll(*client, *rec)) {
      hs->Close();
      co_return e;
    }
  }
}

Task<Error> V2ClientToServer(ConnPtr client, ConnPtr hs, std::shared_ptr<V2State> st) {
  // The first record, already relayed, was the ClientHello.
  bool ccs = false, inspect = true;
  int mismatches = 0;
  std::deque<Bytes> snapshots;
  for (;;) {
    auto rec = co_await ReadRecord(*client);
    if (!rec) {
      hs->Close();
      co_return rec.error();
    }
    const Bytes& r = *rec;
    // Not ours, for good: an ordinary relay from here on, however long the real session lasts.
    auto stop_inspecting = [&] {
      inspect = false;
      client->SetReadDeadline(common::net::kNoDeadline);
    };
    if (inspect && !(r[1] == 0x03 && (r[2] == 0x01 || r[2] == 0x03))) stop_inspecting();
    if (inspect) {
      ccs = ccs || r[0] == kChangeCipherSpec;
      if (ccs && r[0] == kApplicationData && r.size() >= kHeaderSize + kV2Mac) {
        snapshots.push_back(st->sent.Tag(kV2Mac));
        if (snapshots.size() > kV2Snapshots) snapshots.pop_front();
        const ByteView mac = ByteView(r).subspan(kHeaderSize, kV2Mac);
        for (const auto& s : snapshots) {
          if (SameBytes(s, mac)) {
            st->done = true;
            st->first_data.assign(r.begin() + kHeaderSize + kV2Mac, r.end());
            hs->Close();
            co_return Error{};
          }
        }
        if (++mismatches > kV2MismatchBudget) stop_inspecting();
      }
    }
    if (Error e = co_await WriteAll(*hs, r)) {
      client->Close();
      co_return e;
    }
  }
}

Task<Result<ConnPtr>> ServeV2(ConnPtr client, ConnPtr hs, Bytes first, const std::string& password) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  if (first[0] != kHandshake) co_return co_await RelayAway(client, hs);
  auto st = std::make_shared<V2State>(password);
  auto [c2s, s2c] = co_await (V2ClientToServer(client, hs, st) && V2ServerToClient(hs, client, st));
  if (!st->done) co_return c2s ? c2s : s2c ? s2c : Error::EOF_();
  client->SetReadDeadline(common::net::kNoDeadline);
  ConnPtr inner = std::make_shared<V2Conn>(client, Bytes{}, nullptr);
  if (st->first_data.empty()) co_return inner;
  co_return ConnPtr(common::net::NewCachedConn(inner, AsStdBytes(st->first_data)));
}

// Version 3.
struct V3State {
  V3State(const std::string& password, ByteView server_random)
      : client_mac(password), server_random_mac(password), xor_key(XorKey(password, server_random)) {
    client_mac.Update(server_random);
    client_mac.Update(std::array<uint8_t, 1>{'C'});
    server_random_mac.Update(server_random);
  }
  RunningMac client_mac;
  RunningMac server_random_mac;
  std::array<uint8_t, 32> xor_key;
  bool done = false;
  Bytes first_data;
};

Task<Error> V3ClientToServer(ConnPtr client, ConnPtr hs, std::shared_ptr<V3State> st) {
  for (;;) {
    auto rec = co_await ReadRecord(*client);
    if (!rec) {
      hs->Close();
      co_return rec.error();
    }
    const Bytes& r = *rec;
    if (r[0] == kApplicationData && r.size() > kHeaderSize + kV3Tag) {
      const ByteView tag = ByteView(r).subspan(kHeaderSize, kV3Tag), data = ByteView(r).subspan(kHeaderSize + kV3Tag);
      RunningMac probe(st->client_mac);
      probe.Update(data);
      if (SameBytes(probe.Tag(kV3Tag), tag)) {
        probe.Update(tag);
        st->client_mac = std::move(probe);
        st->done = true;
        st->first_data.assign(data.begin(), data.end());
        hs->Close();
        co_return Error{};
      }
    }
    if (Error e = co_await WriteAll(*hs, r)) {
      client->Close();
      co_return e;
    }
  }
}

Task<Error> V3ServerToClient(ConnPtr hs, ConnPtr client, std::shared_ptr<V3State> st) {
  for (;;) {
    auto rec = co_await ReadRecord(*hs);
    if (!rec) {
      if (!st->done) client->Close();
      co_return st->done ? Error{} : rec.error();
    }
    Bytes& r = *rec;
    if (r[0] == kApplicationData) RewriteServerRecord(r, st->server_random_mac, st->xor_key);
    if (Error e = co_await WriteAll(*client, r)) {
      hs->Close();
      co_return e;
    }
  }
}

Task<Result<ConnPtr>> ServeV3(ConnPtr client, ConnPtr hs, Bytes first, const std::string* password, bool strict) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  if (!password) co_return co_await RelayAway(client, hs);
  auto sh = co_await ReadRecord(*hs);
  if (!sh) co_return sh.error();
  if (Error e = co_await WriteAll(*client, *sh)) co_return e;
  const bool tls13 = SelectsTls13(*sh);
  if (!IsServerHello(*sh) || (strict && !tls13)) co_return co_await RelayAway(client, hs);
  const ByteView server_random = ByteView(*sh).subspan(kRandomOffset, 32);
  auto st = std::make_shared<V3State>(*password, server_random);
  auto [c2s, s2c] = co_await (V3ClientToServer(client, hs, st) && V3ServerToClient(hs, client, st));
  if (!st->done) co_return c2s ? c2s : s2c ? s2c : Error::EOF_();
  client->SetReadDeadline(common::net::kNoDeadline);
  RunningMac server_mac(*password);
  server_mac.Update(server_random);
  server_mac.Update(std::array<uint8_t, 1>{'S'});
  ConnPtr inner = std::make_shared<V3Conn>(client, std::move(server_mac), std::move(st->client_mac), std::nullopt, !tls13);
  if (st->first_data.empty()) co_return inner;
  co_return ConnPtr(common::net::NewCachedConn(inner, AsStdBytes(st->first_data)));
}

}  // namespace

WildcardSni ParseWildcardSni(std::string_view text) {
  if (text == "authed") return WildcardSni::kAuthed;
  if (text == "all") return WildcardSni::kAll;
  return WildcardSni::kOff;
}

Task<Result<ConnPtr>> Serve(ConnPtr client, const ServerOption& option) {
  client->SetReadDeadline(common::net::DeadlineAfter(option.HandshakeTimeout));
  auto first = co_await ReadRecord(*client);
  if (!first) co_return first.error();
  const std::string* password = option.Version == 3 ? Authenticate(*first, option.Passwords) : nullptr;
  std::string dest = option.Handshake;
  if (option.Version >= 2) {
    // Version 2 authenticates only later: "authed" then behaves like "all".
    const bool authed = option.Version == 2 || password;
    dest = HandshakeServerFor(option, ClientHelloServerName(*first), authed);
  }
  if (dest.empty()) co_return Error::New("shadowtls: no handshake server for this connection");
  auto hs = co_await option.Dial(dest);
  if (!hs) co_return hs.error();
  switch (option.Version) {
    case 1:
      co_return co_await ServeV1(client, *hs, std::move(*first));
    case 2:
      co_return co_await ServeV2(client, *hs, std::move(*first), option.Passwords.empty() ? std::string() : option.Passwords[0]);
    default:
      co_return co_await ServeV3(client, *hs, std::move(*first), password, option.StrictMode);
  }
}

}  // namespace ferrox::transport::shadowtls
