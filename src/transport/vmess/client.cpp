/*
 * Derives one user's keys and alter IDs in New, after which streams are opened without changing
 * the client. Open draws one random header through Request and uses it for the sealed bytes sent
 * first, for the write keys and, through ResponseKeys, for the read keys. An empty alter_ids_
 * selects the AEAD form, a filled one the legacy form, for the request and the expected response
 * alike.
 */
#include "transport/vmess/client.hpp"

#include "base/text.hpp"
#include "base/process_clock.hpp"

namespace ferrox::transport::vmess {

namespace {

uint32_t RandomBelow(uint32_t n) {
  uint32_t v = 0;
  RandomFill(std::span(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  // n must not be zero, since the remainder would be undefined.
  return v % n;
}

uint8_t AutoSecurity() {
#if defined(__x86_64__) || defined(__aarch64__)
  return kSecurityAes128Gcm;  // hardware AES is the rule on these
#else
  return kSecurityChacha20Poly1305;
#endif
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::New(std::string_view id, std::string_view security, int alter_id,
                                                  ClientOptions options) {
  std::shared_ptr<Client> c(new Client());
  const std::string name = ToLowerASCII(security);
  // "zero" shares its security value with "none"; zero_ alone tells them apart later, when Request
  // picks the options.
  if (name == "auto") c->security_ = AutoSecurity();
  else if (name == "none") c->security_ = kSecurityNone;
  else if (name == "zero") c->security_ = kSecurityNone, c->zero_ = true;
  else if (name == "aes-128-cfb") c->security_ = kSecurityAes128Cfb;
  else if (name == "aes-128-gcm") c->security_ = kSecurityAes128Gcm;
  else if (name == "chacha20-poly1305") c->security_ = kSecurityChacha20Poly1305;
  else return Error::Format("unknown vmess security: {}", security);
  c->id_ = UserID(id);
  c->cmd_key_ = CmdKey(c->id_);
  c->auth_id_key_ = AuthIDKey(c->cmd_key_);
  Bytes16 next = c->id_;
  // Each ID is derived from the one before, starting at the user's own, which is not itself in the
  // list. A count of zero or less leaves the list empty.
  for (int i = 0; i < alter_id; ++i) c->alter_ids_.push_back(next = NextAlterID(next));
  if (!options.now) options.now = ProcessNow;
  c->options_ = std::move(options);
  return std::shared_ptr<const Client>(std::move(c));
}

RequestHeader Client::Request(Command command, const net::Addr& destination) const {
  RequestHeader h;
  RandomFill(h.body_iv);
  RandomFill(h.body_key);
  RandomFill(std::span(&h.response_v, 1));
  h.security = security_;
  h.command = command;
  if (command != Command::kMux) h.destination = destination;
  // A zero-overhead stream has no chunks; datagrams still need them for their boundaries.
  if (!zero_ || command == Command::kUDP) h.options = kOptionChunkStream | kOptionChunkMasking;
  if (options_.global_padding && !zero_ && security_ != kSecurityNone) h.options |= kOptionGlobalPadding;
  // The length is sealed only along with an AEAD payload; for the other securities the setting is
  // silently ignored.
  if (options_.authenticated_length &&
      (security_ == kSecurityAes128Gcm || security_ == kSecurityChacha20Poly1305)) {
    h.options |= kOptionAuthenticatedLength;
  }
  return h;
}

std::vector<uint8_t> Client::Seal(const RequestHeader& header) const {
  std::array<uint8_t, 15> padding{};
  // Draws 0 to 15 bytes, so the longest padding just fills the array.
  auto pad = std::span(padding).first(RandomBelow(16));
  RandomFill(pad);
  const std::vector<uint8_t> plain = EncodeRequest(header, pad);
  const int64_t now = options_.now().Unix();
  if (alter_ids_.empty()) {
    std::array<uint8_t, 4> rand4{};
    std::array<uint8_t, 8> nonce{};
    RandomFill(rand4);
    RandomFill(nonce);
    const Bytes16 auth_id = MakeAuthID(AesBlock(auth_id_key_), now, rand4);
    return SealAeadRequest(cmd_key_, auth_id, nonce, plain);
  }
  // Shifts the time by -30 to +30 seconds: at 1000, a draw of 0 gives 970 and a draw of 60 gives
  // 1030. The auth bytes and the header cipher must use this same value.
  const uint64_t ts = static_cast<uint64_t>(now + static_cast<int64_t>(RandomBelow(61)) - 30);
  const Bytes16 auth = LegacyAuth(alter_ids_[RandomBelow(static_cast<uint32_t>(alter_ids_.size()))], ts);
  std::vector<uint8_t> out(auth.begin(), auth.end());
  // The auth bytes stay as they are in front; the cipher covers what follows them.
  const size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  LegacyHeaderCipher(cmd_key_, ts, true).Apply(std::span(out).subspan(at));
  return out;
}

StreamConnPtr Client::Open(net::ConnPtr carrier, Command command, const net::Addr& destination) const {
  const RequestHeader header = Request(command, destination);
  const bool legacy = !alter_ids_.empty();
  BodyParams write{header.security, header.options, {header.body_key, header.body_iv}};
  BodyParams read{header.security, header.options, ResponseKeys(header, legacy)};
  return std::make_shared<StreamConn>(std::move(carrier), Seal(header), std::make_unique<ChunkSealer>(write), read,
                                      ResponseExpect{legacy, header.response_v});
}

}  // namespace ferrox::transport::vmess
