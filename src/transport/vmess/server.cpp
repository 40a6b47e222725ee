/*
 * Finds out which user sent a VMess request, reads and checks its header, and then either builds
 * the answering stream or winds the connection down. ReadRequest offers the first 16 bytes to
 * Validator as an AEAD auth ID and, failing that, as a legacy hash, and the match decides how the
 * rest is read. Validator guards its hash table and replay histories with one mutex, while its
 * user list is filled in the constructor and read without the lock. Accept continues from a
 * Request, and Refuse takes the error of a failed one.
 */
#include "transport/vmess/server.hpp"

#include "common/net/read_full.hpp"
#include "base/process_clock.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::vmess {

namespace {

// A legacy table refresh covers the window around its own time; it is redone this often.
constexpr int64_t kRefreshSeconds = 10;
// An auth ID may pass the window check up to twice the window after it was first seen.
constexpr int64_t kAuthIDMemory = 2 * kTimeWindowSeconds;
constexpr int64_t kSessionMemory = 180;
// The largest plain request header: fixed part, a 255-byte name, padding and checksum.
constexpr size_t kMaxPlainHeader = 38 + 3 + 256 + 15 + 4;

// `below` must not be zero, and the result lies between 0 and below - 1.
size_t RandomSize(size_t below) {
  uint32_t v = 0;
  RandomFill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  return v % below;
}

const Error& ErrUnknownClient() {
  static const Error e = Error::Sentinel("vmess: unknown client");
  return e;
}
const Error& ErrReplayedSession() {
  static const Error e = Error::Sentinel("vmess: replayed session");
  return e;
}

// Adds `key` until `until`: false when it is already there and not yet expired.
template <typename Map, typename Key>
bool Remember(Map& m, const Key& key, int64_t now, int64_t until) {
  // emplace leaves an existing entry as it is, so the old expiry decides. An entry that runs until
  // 100 still refuses at 100 and is renewed at 101. Expired entries can still be present because
  // Expire runs only when Refresh does its work.
  auto [it, added] = m.emplace(key, until);
  if (added) return true;
  if (it->second >= now) return false;
  it->second = until;
  return true;
}

template <typename Map>
void Expire(Map& m, int64_t now) {
  for (auto it = m.begin(); it != m.end();) it = it->second < now ? m.erase(it) : std::next(it);
}

}  // namespace

Validator::Validator(const std::vector<User>& users, std::function<Time()> now)
    : now_(now ? std::move(now) : std::function<Time()>(ProcessNow)) {
  for (const auto& u : users) {
    const Bytes16 id = UserID(u.id);
    const Bytes16 cmd = vmess::CmdKey(id);
    Entry e{u.name, cmd, AesBlock(AuthIDKey(cmd)), {id}};
    // Each alter ID derives from the one before it, so an alter_id of 2 gives three IDs. They all
    // share the command key of the primary ID.
    for (int i = 0; i < u.alter_id; ++i) e.ids.push_back(NextAlterID(e.ids.back()));
    users_.push_back(std::move(e));
  }
}

// The caller must hold mu_. The table gets 241 entries for each ID, one per second of the window,
// so it is not rebuilt on every request. A clock that went backwards forces a rebuild, since the
// old table lies around a later time.
void Validator::Refresh(int64_t now) {
  if (refreshed_at_ && now >= *refreshed_at_ && now - *refreshed_at_ < kRefreshSeconds) return;
  refreshed_at_ = now;
  legacy_.clear();
  for (size_t u = 0; u < users_.size(); ++u) {
    for (int64_t t = now - kTimeWindowSeconds; t <= now + kTimeWindowSeconds; ++t) {
      for (const auto& id : users_[u].ids) {
        legacy_[LegacyAuth(id, static_cast<uint64_t>(t))] = {u, static_cast<uint64_t>(t)};
      }
    }
  }
  Expire(seen_auth_ids_, now);
  Expire(tainted_, now);
  Expire(sessions_, now);
}

std::optional<size_t> Validator::MatchAead(const Bytes16& auth_id) {
  const int64_t now = now_().Unix();
  for (size_t u = 0; u < users_.size(); ++u) {
    auto ts = OpenAuthID(users_[u].auth_id_key, auth_id);
    if (!ts) continue;
    // The first user whose key fits settles the matter: a time outside the window ends the search
    // instead of trying the next user.
    if (*ts < now - kTimeWindowSeconds || *ts > now + kTimeWindowSeconds) return std::nullopt;
    std::lock_guard lock(mu_);
    Refresh(now);
    // An auth ID is recorded only once its checksum and time have passed, so random bytes do not
    // fill the history.
    if (!Remember(seen_auth_ids_, auth_id, now, now + kAuthIDMemory)) return std::nullopt;
    return u;
  }
  return std::nullopt;
}

std::optional<Validator::LegacyMatch> Validator::MatchLegacy(const Bytes16& hash) {
  const int64_t now = now_().Unix();
  std::lock_guard lock(mu_);
  Refresh(now);
  auto it = legacy_.find(hash);
  if (it == legacy_.end() || tainted_.contains(hash)) return std::nullopt;
  return it->second;
}

void Validator::Taint(const Bytes16& hash, uint64_t time) {
  std::lock_guard lock(mu_);
  // A hash for time 1000 can last enter a table built at 1120, and that table may serve until
  // 1129. The entry runs until 1130 and so outlives it.
  tainted_[hash] = static_cast<int64_t>(time) + kTimeWindowSeconds + kRefreshSeconds;
}

bool Validator::FreshSession(size_t user, const RequestHeader& header) {
  const int64_t now = now_().Unix();
  std::lock_guard lock(mu_);
  Refresh(now);
  return Remember(sessions_, std::make_tuple(user, header.body_key, header.body_iv), now, now + kSessionMemory);
}

Task<std::variant<Request, RequestFailure>> ReadRequest(net::Conn& conn, Validator& validator) {
  auto read = [&](std::span<uint8_t> into) -> Task<Error> {
    IoResult r = co_await common::net::ReadFull(conn, std::as_writable_bytes(into));
    co_return r.err;
  };

  Bytes16 auth{};
  if (Error e = co_await read(auth)) co_return RequestFailure{e};

  if (auto user = validator.MatchAead(auth)) {
    std::array<uint8_t, kSealedLengthSize + kConnectionNonceSize> mid{};
    if (Error e = co_await read(mid)) co_return RequestFailure{e};
    const auto nonce = ByteView(mid).subspan(kSealedLengthSize);
    const Bytes16& cmd = validator.CmdKey(*user);
    auto len = OpenAeadRequestLength(cmd, auth, nonce, std::span(mid).first(kSealedLengthSize));
    if (!len) co_return RequestFailure{ErrUnknownClient()};
    // The largest accepted header is 38 + 3 + 256 + 15 + 4 = 316 bytes. The check comes before the
    // buffer is allocated, so an announced length cannot demand more.
    if (*len > kMaxPlainHeader) co_return RequestFailure{Error::New("vmess: request header too long")};
    std::vector<uint8_t> sealed(*len + 16);
    if (Error e = co_await read(sealed)) co_return RequestFailure{e};
    if (Error e = OpenAeadRequest(cmd, auth, nonce, sealed)) co_return RequestFailure{e};
    auto header = DecodeRequest(ByteView(sealed).first(*len));
    if (!header) co_return RequestFailure{header.error()};
    // The session is recorded last, so only a header that opened and decoded fully enters the
    // history.
    if (!validator.FreshSession(*user, *header)) co_return RequestFailure{ErrReplayedSession()};
    co_return Request{std::move(*header), validator.Name(*user), false};
  }

  auto match = validator.MatchLegacy(auth);
  if (!match) co_return RequestFailure{ErrUnknownClient()};
  LegacyHeaderCipher cipher(validator.CmdKey(match->user), match->time, false);
  std::vector<uint8_t> plain;
  // `plain` holds decrypted bytes, and each round reads just what RequestSize can already vouch
  // for. No byte after the header is taken from the connection, so the body is left for the stream
  // that Accept builds.
  for (;;) {
    auto size = RequestSize(plain);
    if (!size) {
      validator.Taint(auth, match->time);
      co_return RequestFailure{size.error()};
    }
    if (*size <= plain.size()) break;
    const size_t at = plain.size();
    plain.resize(*size);
    if (Error e = co_await read(std::span(plain).subspan(at))) co_return RequestFailure{e};
    cipher.Apply(std::span(plain).subspan(at));
  }
  auto header = DecodeRequest(plain);
  // FreshSession runs only when decoding succeeded, so a valid `header` inside this branch means a
  // replay. Either way the hash is tainted, whereas a failed read above leaves it usable.
  if (!header || !validator.FreshSession(match->user, *header)) {
    validator.Taint(auth, match->time);
    co_return RequestFailure{header ? ErrReplayedSession() : header.error()};
  }
  co_return Request{std::move(*header), validator.Name(match->user), true};
}

StreamConnPtr Accept(net::ConnPtr conn, const Request& request) {
  const RequestHeader& h = request.header;
  const BodyKeys response = ResponseKeys(h, request.legacy);
  // The client's bytes are read under the keys it sent, and the answer is written under the keys
  // derived from them.
  BodyParams read{h.security, h.options, {h.body_key, h.body_iv}};
  BodyParams write{h.security, h.options, response};
  std::vector<uint8_t> pending;
  CfbStreamPtr cfb;
  if (request.legacy) {
    pending = {h.response_v, 0, 0, 0};
    auto cipher = *shadowsocks::shadowstream::AESCFB(std::as_bytes(std::span(response.key)));
    cfb = std::move(*cipher->Encrypter(std::as_bytes(std::span(response.iv))));
    auto b = std::as_writable_bytes(std::span(pending));
    cfb->XORKeyStream(b, b);
    // With a CFB body the keystream runs on from the response header into the body, so the
    // advanced cipher goes to the sealer. Other securities do not continue it and get a null
    // pointer.
    if (h.security != kSecurityAes128Cfb) cfb.reset();
  } else {
    pending = SealAeadResponse(response, h.response_v);
  }
  return std::make_shared<StreamConn>(std::move(conn), std::move(pending),
                                      std::make_unique<ChunkSealer>(write, std::move(cfb)), read, std::nullopt);
}

Task<void> Refuse(net::ConnPtr conn, Error why) {
  if (!why.IsTimeout()) {
    using std::chrono::milliseconds;
    const auto span = std::chrono::duration_cast<milliseconds>(kRefuseHoldMax - kRefuseHoldMin).count();
    // The deadline is set once before the loop, so incoming data does not extend the hold. The
    // span is 8000 ms, and the + 1 makes the full 10 seconds a possible draw.
    conn->SetReadDeadline(
        common::net::DeadlineAfter(kRefuseHoldMin + milliseconds(RandomSize(static_cast<size_t>(span) + 1))));
    std::array<std::byte, 1024> sink;
    for (;;) {
      IoResult r = co_await conn->Read(sink);
      if (r.err) break;
    }
  }
  conn->Close();
}

}  // namespace ferrox::transport::vmess
