// The 2022 Shadowsocks request opener over whatever a client may send. The first byte picks the
// form: raw bytes (mostly failing the header's tag), or a request whose salt, identity header and
// fixed header are sound and whose variable header (target, padding, payload) and everything
// after it come from the input, so the target and padding parsing runs behind valid tags. The
// server must end, bounded, and hand out nothing but a SOCKS address first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "one_conn.hpp"
#include "transport/shadowsocks/shadowaead2022/stream.hpp"
#include "transport/socks5/socks5.hpp"

using namespace ferrox;
using namespace ferrox::transport::shadowsocks::shadowaead2022;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::byte> Sealed(const Method& m, bool multi, const Key& identity, const Key& user,
                              std::span<const uint8_t> in) {
  const Key& key = multi ? user : identity;
  std::vector<std::byte> out(m.key_size, std::byte{0x33});
  const std::vector<std::byte> salt = out;
  if (multi) {
    auto eih = StreamIdentityHeader(m, identity, user, salt);
    out.insert(out.end(), eih.begin(), eih.end());
  }
  auto aead = SessionAead(m, key, salt);
  std::array<std::byte, 12> nonce{};
  const size_t var = in.size() < 2 ? 0 : std::min<size_t>(in.size() - 2, size_t(in[0]) << 8 | in[1]);
  std::array<std::byte, 11 + 16> fixed{};
  fixed[0] = std::byte{kClientType};
  PutU64(fixed.data() + 1, static_cast<uint64_t>(NowSeconds()));
  PutU16(fixed.data() + 9, static_cast<uint16_t>(var));
  aead->Seal(nonce, fixed, 11);
  out.insert(out.end(), fixed.begin(), fixed.end());
  nonce[0] = std::byte{1};
  auto body = in.subspan(std::min<size_t>(in.size(), 2));
  const size_t at = out.size();
  out.insert(out.end(), reinterpret_cast<const std::byte*>(body.data()),
             reinterpret_cast<const std::byte*>(body.data() + var));
  out.resize(out.size() + 16);
  aead->Seal(nonce, std::span(out).subspan(at), var);
  out.insert(out.end(), reinterpret_cast<const std::byte*>(body.data() + var),
             reinterpret_cast<const std::byte*>(body.data() + body.size()));
  return out;
}

Task<void> Serve(std::shared_ptr<ServerState> state, common::net::ConnPtr raw) {
  auto conn = Conn::Server(std::move(raw), state);
  std::vector<std::byte> got;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) break;
  }
  if (!got.empty()) {
    auto addr = transport::socks5::SplitAddr({reinterpret_cast<const uint8_t*>(got.data()), got.size()});
    Check(!addr.empty());
  }
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Method& m = *FindMethod(data[0] & 2 ? "2022-blake3-aes-256-gcm" : "2022-blake3-aes-128-gcm");
  const bool multi = data[0] & 4;
  const std::string identity = m.key_size == 16 ? "AAECAwQFBgcICQoLDA0ODw==" : "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=";
  const std::string user = m.key_size == 16 ? "oKGio6SlpqeoqaqrrK2urw==" : "oKGio6SlpqeoqaqrrK2ur6ChoqOkpaanqKmqq6ytrq8=";
  auto state = std::make_shared<ServerState>();
  state->keys = multi ? *ServerKeys::Multi(m, identity, {{"u", user}}) : *ServerKeys::Single(m, identity);
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<std::byte> wire;
  if (data[0] & 1) {
    wire = Sealed(m, multi, *DecodeKey(m, identity), *DecodeKey(m, user), in);
  } else {
    wire.assign(reinterpret_cast<const std::byte*>(in.data()), reinterpret_cast<const std::byte*>(in.data() + in.size()));
  }
  fuzz::RunOneConn(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                   [state](common::net::ConnPtr c) { return Serve(state, std::move(c)); });
  return 0;
}
