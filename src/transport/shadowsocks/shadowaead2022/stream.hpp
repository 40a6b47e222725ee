// The 2022 stream format. Each direction starts with its own salt; the request then carries
// [identity headers] | sealed fixed header (type, time, length) | sealed variable header (target,
// padding, first payload), the response a sealed header (type, time, the request's salt, length)
// in front of its first data; after that both are pairs of sealed 2-byte length and sealed data,
// the nonce a little-endian counter per direction.
//
// The client connection takes the target in SOCKS form at the front of its first write. The server
// connection hands the target in SOCKS form, then the first payload, to its first reads, so the
// listener reads it like any other Shadowsocks stream.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/layer_conn.hpp"
#include "transport/shadowsocks/shadowaead2022/method.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {

// Salts of accepted requests, each kept for twice the time window so that a captured request
// cannot be replayed while its timestamp is still fresh. Exact: no false positives.
class SaltStore {
 public:
  // False when `salt` was stored and has not expired; otherwise stores it.
  bool Add(std::span<const std::byte> salt);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> salts_;
  std::deque<std::pair<Duration, std::string>> order_;  // expiry on the monotonic clock, oldest first
};

// What a server checks requests against: one key, or an identity key with the users behind it.
struct ServerKeys {
  const Method* method = nullptr;
  Key key;  // the single key, or the identity key when `users` is not empty
  struct User {
    std::string name;
    Key key;
  };
  std::unordered_map<std::string, User> users;  // by the key's hash (16 bytes as a string)

  // One key from its base64 text.
  static Result<std::shared_ptr<ServerKeys>> Single(const Method& method, std::string_view key);
  // The identity key and the users' keys (name, base64 text).
  static Result<std::shared_ptr<ServerKeys>> Multi(const Method& method, std::string_view identity,
                                                   const std::vector<std::pair<std::string, std::string>>& users);
};

struct ServerState {
  std::shared_ptr<const ServerKeys> keys;
  SaltStore salts;
};

// Values tests pin so that the output is the published bytes: the salt, and the padding length
// (padding bytes are zeros).
struct Fixed {
  std::vector<std::byte> salt;
  std::optional<size_t> padding;
};

// "bad request": a request or response header that failed a check.
const Error& ErrBadHeader();

class Conn final : public common::net::LayerConn {
 public:
  static std::shared_ptr<Conn> Client(common::net::ConnPtr inner, const Method& method,
                                      std::shared_ptr<const Keys> keys, Fixed fixed = {});
  static std::shared_ptr<Conn> Server(common::net::ConnPtr inner, std::shared_ptr<ServerState> server,
                                      Fixed fixed = {});
  Conn(common::net::ConnPtr inner, const Method& method, bool client, Fixed fixed);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;

  // Server side: the name of the user whose key opened the request (empty for a single key).
  const std::string& User() const { return user_; }

 private:
  enum class Unit { kRequest, kVariableHeader, kResponseHeader, kLength, kBody };
  // A 96-bit little-endian counter from zero.
  class Nonce {
   public:
    std::span<const std::byte> Get() const { return n_; }
    void Advance() {
      for (auto& b : n_) {
        b = std::byte(uint8_t(b) + 1);
        if (b != std::byte{0}) return;
      }
    }

   private:
    std::array<std::byte, 12> n_{};
  };

  // Decodes the unit at rx_[r_, r_ + need_); may leave plaintext in [plain_b_, plain_e_).
  Error Decode();
  Error DecodeRequest(std::span<std::byte> unit);
  Error DecodeVariableHeader(std::span<std::byte> unit);
  Error DecodeResponseHeader(std::span<std::byte> unit);
  // The server's answer to bad input: half-close, read on until the peer gives up, report.
  Task<Error> Refuse();
  // Seals the first `n` bytes of `out` in place, the tag behind them; the bytes taken.
  size_t SealInPlace(std::span<std::byte> out, size_t n);
  // Writes length/data pairs of `data` to the front of `out` (at least PairsSize bytes); the
  // bytes written.
  size_t SealPairsTo(std::span<const std::byte> data, std::span<std::byte> out);
  static size_t PairsSize(size_t n);
  // The first write of each side, whole, in one send buffer.
  Result<common::buf::PooledBuffer> FirstRequest(std::span<const std::byte> data);
  common::buf::PooledBuffer FirstResponse(std::span<const std::byte> data);
  std::span<std::byte> Rx() const { return {rx_.get(), rx_size_}; }
  // A receive buffer of `size` bytes in place of none.
  void TakeRx(size_t size);

  // The largest unit read at once is a full data chunk; room for two keeps a read going while one
  // is decoded.
  static constexpr size_t kRxSize = 2 * (kMaxChunk + 2 * common::frame::kTagSize + 2);
  // Until the peer's fixed header is in, the buffer is a small one: a server holds many
  // connections that sent a byte or two and may never send a request. The buffer takes its full
  // size for the first unit after the header (or a header larger than this).
  static constexpr size_t kFirstRxSize = 2048;

  const Method& method_;
  const bool client_;
  Fixed fixed_;
  std::shared_ptr<const Keys> keys_;        // client
  std::shared_ptr<ServerState> server_;     // server
  Key key_;                                 // the user key in use
  std::vector<std::byte> request_salt_;     // client: sent; server: received
  std::string user_;

  // Reading.
  common::frame::AeadPtr rx_aead_;
  Nonce rx_nonce_;
  std::unique_ptr<std::byte[]> rx_;  // rx_size_ bytes from the first read on, never zero-filled
  size_t rx_size_ = 0;
  size_t r_ = 0, w_ = 0, plain_b_ = 0, plain_e_ = 0;
  Unit unit_;
  size_t need_;
  Error read_err_;

  // Writing.
  common::frame::AeadPtr tx_aead_;
  Nonce tx_nonce_;
  Error write_err_;
};

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
