// KIP messages: everything the two ends say above the record layer. A message is "kip", a type
// byte, a 16-bit big-endian payload length and the payload. The hellos carry the X25519 exchange;
// then one session message says what the connection is for.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::sudoku {

enum class KIPType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kOpenTCP = 16,
  kStartMux = 17,
  kStartUoT = 18,
  kKeepAlive = 20,  // means nothing: the server skips these before the session message
};

struct KIPMessage {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// The features word every client sends; the server answers with the client's word masked by it.
inline constexpr uint32_t kKIPFeatures = 0x17;
inline constexpr size_t kClientHelloSize = 68;  // without the table hint
inline constexpr size_t kServerHelloSize = 52;

// "kip protocol error": the cause callers compare the message errors against.
const Error& ErrKIPProtocol();

// Writes the header and then the payload (nothing for an empty one), as two writes.
Task<Error> WriteKIPMessage(common::net::Conn* w, uint8_t type, std::span<const uint8_t> payload);
// Reads one message; errors of the stream come back unchanged.
Task<Result<KIPMessage>> ReadKIPMessage(common::net::Conn* r);

struct KIPClientHello {
  int64_t timestamp = 0;  // seconds since 1970
  std::array<uint8_t, 8> user_hash{};
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> client_pub{};
  uint32_t features = 0;
  uint32_t table_hint = 0;
  bool has_table_hint = false;

  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> payload);

struct KIPServerHello {
  std::array<uint8_t, 16> nonce{};
  std::array<uint8_t, 32> server_pub{};
  uint32_t selected_feats = 0;

  std::vector<uint8_t> EncodePayload() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> payload);

}  // namespace ferrox::transport::sudoku
