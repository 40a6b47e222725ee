// Address validation by token: the server hands each client a token bound to its IP once the
// handshake is done, and a later Initial that carries a token it can open counts as coming from a
// validated address (no anti-amplification limit). A token it cannot open is ignored: the
// connection goes on unvalidated rather than failing.
#include "transport/quic/endpoint_detail.hpp"
#include "transport/quic/token_store.hpp"

namespace ferrox::transport::quic {

namespace {

// How long a handed-out token is honoured.
constexpr auto kTokenLifetime = std::chrono::hours(24);

const std::array<uint8_t, 32>& TokenSecret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    KeyBytes(s);
    return s;
  }();
  return secret;
}

}  // namespace

void TokenStore::Put(const std::string& origin, std::vector<uint8_t> token) {
  if (max_origins_ == 0 || per_origin_ == 0) return;
  std::lock_guard lock(mu_);
  auto it = Find(origin);
  if (it == origins_.end()) {
    if (origins_.size() >= max_origins_) origins_.pop_back();
    origins_.emplace_front(origin, std::deque<std::vector<uint8_t>>{});
    it = origins_.begin();
  }
  auto& tokens = it->second;
  if (tokens.size() >= per_origin_) tokens.pop_front();
  tokens.push_back(std::move(token));
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = Find(origin);
  if (it == origins_.end()) return std::nullopt;
  std::vector<uint8_t> token = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) origins_.erase(it);
  return token;
}

// Moves a found origin to the front: it is the one used most recently.
std::list<TokenStore::Entry>::iterator TokenStore::Find(const std::string& origin) {
  for (auto it = origins_.begin(); it != origins_.end(); ++it) {
    if (it->first != origin) continue;
    origins_.splice(origins_.begin(), origins_, it);
    return origins_.begin();
  }
  return origins_.end();
}

bool Connection::AcceptAddressToken(std::span<const uint8_t> token, uint64_t now) {
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) return false;
  auto ra = ToSockAddr(remote_);
  if (!ra) return false;
  const auto& secret = TokenSecret();
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kTokenLifetime).count();
  return ngtcp2_crypto_verify_regular_token(token.data(), token.size(), secret.data(), secret.size(),
                                            reinterpret_cast<const ngtcp2_sockaddr*>(&ra->ss), ra->len,
                                            static_cast<ngtcp2_duration>(lifetime), now) == 0;
}

void Connection::SendAddressToken() {
  auto ra = ToSockAddr(remote_);
  if (!ra) return;
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN> token;
  const auto& secret = TokenSecret();
  const ngtcp2_ssize n = ngtcp2_crypto_generate_regular_token(
      token.data(), secret.data(), secret.size(), reinterpret_cast<const ngtcp2_sockaddr*>(&ra->ss), ra->len, Now());
  // Without a token the client's next connection is only validated the usual way.
  if (n > 0) ngtcp2_conn_submit_new_token(conn_, token.data(), static_cast<size_t>(n));
}

int Callbacks::RecvNewToken(ngtcp2_conn*, const uint8_t* token, size_t tokenlen, void* user_data) {
  auto& c = C(user_data);
  if (c.tokens_) c.tokens_->Put(c.token_origin_, std::vector<uint8_t>(token, token + tokenlen));
  return 0;
}

}  // namespace ferrox::transport::quic
