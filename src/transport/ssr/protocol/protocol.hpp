// The ShadowsocksR protocol plugins: the layer above the stream cipher that frames plaintext into
// authenticated, padded blocks and opens each connection with an authentication header. A plugin
// picked by name serves one proxy; it makes one codec per stream connection and per datagram
// socket. Each codec has a client and a server role: the client is what the adapter uses, the
// server is our own counterpart (it reads the client's header and blocks and answers with server
// blocks).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "transport/ssr/tools/tools.hpp"

namespace ferrox::transport::ssr::protocol {

using tools::Bytes;

struct Base {
  Bytes Key;
  int Overhead = 0;
  std::string Param;
};

// One connection's (or one socket's) codec.
class Codec {
 public:
  virtual ~Codec() = default;
  // Appends the wire form of `data` (the header first, on a client's first call).
  virtual Error Encode(Bytes& out, std::span<const std::byte> data) = 0;
  // Consumes every complete block of `in`, appending its plaintext to `out`; an incomplete block
  // stays in `in`.
  virtual Error Decode(Bytes& out, Bytes& in) = 0;
  virtual Error EncodePacket(Bytes& out, std::span<const std::byte> payload) {
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  virtual Result<std::span<std::byte>> DecodePacket(std::span<std::byte> datagram) { return datagram; }
};

// What the block-framed codecs share: the role, the IV of the cipher below, the header flags and
// the switch to passing bytes through once decoding has failed for good.
class BlockCodec : public Codec {
 protected:
  BlockCodec(Base base, std::span<const std::byte> iv, bool server)
      : base_(std::move(base)), iv_(iv.begin(), iv.end()), server_(server) {}
  // Moves all of `in` to `out` when decoding has failed for good; whether it did.
  bool PassRaw(Bytes& out, Bytes& in);
  // Drops the unread input and reports `err`; with `raw`, later input passes undecoded.
  Error Fail(Bytes& in, const Error& err, bool raw);
  // The IV followed by the key: the key of the authentication MACs.
  Bytes HeaderKey() const;
  // Cuts `data` into pieces of at most `max` bytes, each handed to `block`.
  template <typename F>
  static void Pieces(std::span<const std::byte> data, size_t max, F&& block) {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), max);
      block(data.first(n));
      data = data.subspan(n);
    }
  }

  const Base base_;
  const Bytes iv_;
  const bool server_;
  bool sent_header_ = false, got_header_ = false, raw_ = false;
};

// The identifiers of the authentication header.
struct AuthData {
  std::array<std::byte, 4> client_id{};
  uint32_t connection_id = 0;
  // The 12-byte plain record: time, client id, connection id.
  void Put(Bytes& out) const;
  // The 16-byte record encrypted under Kdf(base64(user_key) + salt, 16).
  void PutEncrypted(Bytes& out, std::span<const std::byte> user_key, std::string_view salt, uint16_t first,
                    uint16_t second) const;
};
// The inverse of PutEncrypted: the two values, or nothing for a block that is not 16 bytes.
std::array<uint16_t, 2> OpenEncrypted(std::span<const std::byte, 16> record, std::span<const std::byte> user_key,
                                      std::string_view salt);

// The proxy's identifiers, from which every new connection takes the next connection id.
class SharedAuth {
 public:
  AuthData Next();

 private:
  std::mutex mu_;
  AuthData d_;
};

struct UserData {
  Bytes key;
  std::array<std::byte, 4> id{};
};
// The user identity from `param` ("id:key"); `digest` replaces the key text when given.
UserData ParseUser(const Base& base, std::string_view protocol, tools::HashDigestMethod digest);

// How much of a first write goes into the authentication header.
size_t GetDataLength(std::span<const std::byte> data);

class Protocol {
 public:
  virtual ~Protocol() = default;
  // The codecs; nullptr where the plugin passes data through (origin; datagrams of auth_sha1_v4).
  virtual std::unique_ptr<Codec> NewStream(std::span<const std::byte> iv, bool server) = 0;
  virtual std::unique_ptr<Codec> NewPacket(bool server) = 0;

  // The stream wrapper over `conn` (the cipher layer), or `conn` itself.
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn, std::span<const std::byte> iv, bool server = false);
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc,
                                                       bool server = false);
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// The plugin of that exact name; adds its overhead to `base`. "protocol %s not supported".
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// The plugins' constructors (the registry's rows).
ProtocolPtr NewAuthSHA1V4(const Base& base);
ProtocolPtr NewAuthAES128(const Base& base, bool sha1);
ProtocolPtr NewAuthChain(const Base& base, bool b);

}  // namespace ferrox::transport::ssr::protocol
