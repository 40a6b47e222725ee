/*
 * Accepts a client, dials a handshake server and relays the TLS handshake between them until the
 * client's first tunnel frame turns up. Serve reads the first record, picks the destination and
 * branches by version. In versions 2 and 3 two coroutines run side by side on a shared state
 * object: one watches the client's records for a valid MAC, the other feeds or rewrites the
 * server's records. On success the handshake connection is closed and the client connection is
 * wrapped for the local service; otherwise it stays a plain relay or ends with an error.
 */
#include "transport/shadowtls/server.hpp"

#include <deque>
#include <functional>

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
// Three failed candidates are tolerated; the fourth turns inspection off.
constexpr int kV2MismatchBudget = 3;

std::vector<std::byte> AsStdBytes(ByteView v) {
  auto b = std::as_bytes(v);
  return {b.begin(), b.end()};
}

// The inner stream for the service, with the data of the client's first frame in front.
ConnPtr HandOver(const ConnPtr& client, ConnPtr inner, const Bytes& first_data) {
  client->SetReadDeadline(common::net::kNoDeadline);
  if (first_data.empty()) return inner;
  return common::net::NewCachedConn(std::move(inner), AsStdBytes(first_data));
}

bool SameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The version 3 session-ID check: a ClientHello with a 32-byte session ID whose last 4 bytes are
// HMAC(password, the record's handshake message with those 4 bytes zero). The matching password.
const std::string* Authenticate(ByteView r, const std::vector<std::string>& passwords) {
  // The size check comes first because the later tests index up to byte 43 and the tag fills bytes
  // 72 to 75, so at least 76 bytes are needed.
  if (r.size() < kTagOffset + kV3Tag || r[0] != kHandshake || r[5] != 0x01 || r[kSessionIdLengthOffset] != 32) {
    return nullptr;
  }
  Bytes message(r.begin() + kHeaderSize, r.end());
  // The message starts after the 5-byte header, so the tag that sits at record offset 72 is at 67
  // here.
  std::fill_n(message.begin() + (kTagOffset - kHeaderSize), kV3Tag, 0);
  for (const auto& password : passwords) {
    if (SameBytes(Mac4(password, message), r.subspan(kTagOffset, kV3Tag))) return &password;
  }
  return nullptr;
}

// An exact entry for the server name wins over the wildcard, and the default comes last. With the
// wildcard in force, a name "x" is dialed as "x:443" through the default server's dialer.
HandshakeServer HandshakeServerFor(const ServerOption& o, const std::string& sni, bool authed) {
  if (!sni.empty()) {
    if (auto it = o.HandshakeForServerName.find(sni); it != o.HandshakeForServerName.end()) return it->second;
    if (o.Wildcard == WildcardSni::kAll || (o.Wildcard == WildcardSni::kAuthed && authed)) {
      return HandshakeServer{sni + ":443", o.Handshake.Dial};
    }
  }
  return o.Handshake;
}

// The null result tells the caller that the connection has already been served to its end. The
// deadline is lifted first, since it was meant for the handshake and would cut a long session.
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
    // The test uses the value from before this record: the change_cipher_spec itself sets the flag
    // below, and the record after it, of whatever type, is still forwarded before the direction
    // ends.
    if (changed) co_return Error{};
    changed = type == kChangeCipherSpec;
  }
}

Task<Result<ConnPtr>> ServeV1(ConnPtr client, ConnPtr hs, Bytes first) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  auto [c2s, s2c] = co_await (RelayV1Direction(client, hs) && RelayV1Direction(hs, client));
  // The handshake server is no longer needed; from here the raw client connection is the inner
  // stream, with no framing at all.
  hs->Close();
  if (c2s) co_return c2s;
  if (s2c) co_return s2c;
  client->SetReadDeadline(common::net::kNoDeadline);
  co_return client;
}

// Relays the handshake server's records to the client, each passed to `look` first (it may
// rewrite it), until the other direction has found the client's first frame (`done`) and closed
// the handshake connection. A failure while not done ends the client connection too.
Task<Error> ServerToClient(ConnPtr hs, ConnPtr client, const bool* done, std::function<void(Bytes&)> look) {
  for (;;) {
    auto rec = co_await ReadRecord(*hs);
    if (!rec) {
      // Once done is set, a failed read is the expected result of the other direction closing hs,
      // so the client must stay open. Otherwise closing it wakes the other direction, which may be
      // waiting in a read.
      if (!*done) client->Close();
      co_return *done ? Error{} : rec.error();
    }
    // Runs before the write, so the version 2 digest may already cover a record that the client
    // has not received yet.
    look(*rec);
    if (Error e = co_await WriteAll(*client, *rec)) {
      hs->Close();
      co_return e;
    }
  }
}

// Version 2.
struct V2State {
  // Shared by both directions: ServerToClient feeds sent through the hash callback, while
  // V2ClientToServer reads its tags and fills in the result.
  explicit V2State(const std::string& password) : sent(password) {}
  RunningMac sent;  // everything written to the client
  bool done = false;
  Bytes first_data;
};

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
      // Application data counts as a candidate only after the client's change_cipher_spec and only
      // when the body can hold the 8-byte MAC.
      if (ccs && r[0] == kApplicationData && r.size() >= kHeaderSize + kV2Mac) {
        // The client computes its MAC over what it had received when it wrote, which may be less
        // than what has been sent by now. Digests taken at earlier candidates are therefore
        // compared too.
        snapshots.push_back(st->sent.Tag(kV2Mac));
        if (snapshots.size() > kV2Snapshots) snapshots.pop_front();
        const ByteView mac = ByteView(r).subspan(kHeaderSize, kV2Mac);
        for (const auto& s : snapshots) {
          if (SameBytes(s, mac)) {
            // Has to be set before hs is closed, or ServerToClient would take the failed read for
            // a real failure and close the client.
            st->done = true;
            // Data starts at offset 13, after the 5-byte header and the 8-byte MAC; a body of 108
            // bytes leaves 100 for the service.
            st->first_data.assign(r.begin() + kHeaderSize + kV2Mac, r.end());
            hs->Close();
            co_return Error{};
          }
        }
        if (++mismatches > kV2MismatchBudget) stop_inspecting();
      }
    }
    // Records that did not match, failed candidates included, go on to the handshake server, so
    // the real session loses nothing.
    if (Error e = co_await WriteAll(*hs, r)) {
      client->Close();
      co_return e;
    }
  }
}

Task<Result<ConnPtr>> ServeV2(ConnPtr client, ConnPtr hs, Bytes first, const std::string& password) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  // The first record has already been forwarded, so a client that does not open with a handshake
  // record simply continues as a relay.
  if (first[0] != kHandshake) co_return co_await RelayAway(client, hs);
  auto st = std::make_shared<V2State>(password);
  auto hash = [st](Bytes& r) { st->sent.Update(r); };
  // Resumes only when both directions have ended. An Error returned as a value does not cancel the
  // other coroutine, which is why each one closes a connection to release its partner.
  auto [c2s, s2c] = co_await (V2ClientToServer(client, hs, st) && ServerToClient(hs, client, &st->done, hash));
  if (!st->done) co_return c2s ? c2s : s2c ? s2c : Error::EOF_();
  co_return HandOver(client, std::make_shared<V2Conn>(client, Bytes{}, nullptr), st->first_data);
}

// Version 3.
struct V3State {
  // Both MACs start with the password as key and the server random as first input. The extra 'C'
  // separates client frames from the server's 'S' chain, so a frame of one direction does not
  // verify in the other.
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
    // Strictly greater, so the first frame must bring at least one data byte besides the tag.
    if (r[0] == kApplicationData && r.size() > kHeaderSize + kV3Tag) {
      const ByteView tag = ByteView(r).subspan(kHeaderSize, kV3Tag), data = ByteView(r).subspan(kHeaderSize + kV3Tag);
      // Works on a copy: a real TLS record that fails the check must not disturb the chain against
      // which the next candidate is tested.
      RunningMac probe(st->client_mac);
      probe.Update(data);
      if (SameBytes(probe.Tag(kV3Tag), tag)) {
        // Feeding the tag brings the chain to the state V3Conn::Read expects for the second frame;
        // the MAC is later moved into that connection as its receive_.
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

Task<Result<ConnPtr>> ServeV3(ConnPtr client, ConnPtr hs, Bytes first, const std::string* password, bool strict) {
  if (Error e = co_await WriteAll(*hs, first)) co_return e;
  // A null password means that the ClientHello did not authenticate.
  if (!password) co_return co_await RelayAway(client, hs);
  auto sh = co_await ReadRecord(*hs);
  if (!sh) co_return sh.error();
  // The server's first record is forwarded before it is judged, because the client needs it in
  // either case: RelayAway only handles what follows.
  if (Error e = co_await WriteAll(*client, *sh)) co_return e;
  const bool tls13 = SelectsTls13(*sh);
  if (!IsServerHello(*sh) || (strict && !tls13)) co_return co_await RelayAway(client, hs);
  const ByteView server_random = ByteView(*sh).subspan(kRandomOffset, 32);
  auto st = std::make_shared<V3State>(*password, server_random);
  auto rewrite = [st](Bytes& r) {
    // Handshake and change_cipher_spec records pass unchanged, so only application data gains the
    // tag and the XOR.
    if (r[0] == kApplicationData) RewriteServerRecord(r, st->server_random_mac, st->xor_key);
  };
  auto [c2s, s2c] = co_await (V3ClientToServer(client, hs, st) && ServerToClient(hs, client, &st->done, rewrite));
  if (!st->done) co_return c2s ? c2s : s2c ? s2c : Error::EOF_();
  RunningMac server_mac(*password);
  server_mac.Update(server_random);
  // Started fresh here, since the tunnel frames written by V3Conn form a chain of their own, apart
  // from server_random_mac.
  server_mac.Update(std::array<uint8_t, 1>{'S'});
  co_return HandOver(client,
                     std::make_shared<V3Conn>(client, std::move(server_mac), std::move(st->client_mac), std::nullopt, !tls13),
                     st->first_data);
}

}  // namespace

WildcardSni ParseWildcardSni(std::string_view text) {
  if (text == "authed") return WildcardSni::kAuthed;
  if (text == "all") return WildcardSni::kAll;
  return WildcardSni::kOff;
}

// The coroutine keeps a reference to option, and the matched password points into
// option.Passwords, so option must stay alive and unchanged until the call completes.
Task<Result<ConnPtr>> Serve(ConnPtr client, const ServerOption& option) {
  // Set once and not renewed per record, so it bounds the handshake as a whole; the paths that
  // hand over or relay away clear it.
  client->SetReadDeadline(common::net::DeadlineAfter(option.HandshakeTimeout));
  auto first = co_await ReadRecord(*client);
  if (!first) co_return first.error();
  const std::string* password = option.Version == 3 ? Authenticate(*first, option.Passwords) : nullptr;
  HandshakeServer dest = option.Handshake;
  if (option.Version >= 2) {
    // Version 2 authenticates only later: "authed" then behaves like "all".
    const bool authed = option.Version == 2 || password;
    dest = HandshakeServerFor(option, ClientHelloServerName(*first), authed);
  }
  if (dest.Address.empty() || !dest.Dial) co_return Error::New("shadowtls: no handshake server for this connection");
  auto hs = co_await dest.Dial(dest.Address);
  if (!hs) co_return hs.error();
  switch (option.Version) {
    case 1:
      co_return co_await ServeV1(client, *hs, std::move(*first));
    case 2:
      co_return co_await ServeV2(client, *hs, std::move(*first), option.Passwords.empty() ? std::string() : option.Passwords[0]);
    // Takes each version other than 1 and 2, but the password can be non-null only for version 3;
    // other values end up in a plain relay.
    default:
      co_return co_await ServeV3(client, *hs, std::move(*first), password, option.StrictMode);
  }
}

}  // namespace ferrox::transport::shadowtls
