// The Restls record layer and its keys: the password's traffic secret, the keyed MACs that prove a
// client hello and a server, the framed and padded records after the handshake (a truncated MAC
// over the header and body, the data length and command masked), and the script that sizes them.
// Client and server share it; nothing here does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::restls {

inline constexpr size_t kTlsHeaderSize = 5;
inline constexpr size_t kExplicitNonceSize = 8;
// auth (8), masked data length (2), masked command (2).
inline constexpr size_t kRestlsHeaderSize = 12;
// Everything after the TLS header of one record.
inline constexpr size_t kMaxRecordPayload = 16384;

using Secret = std::array<std::byte, 32>;

// The traffic secret of a password.
Secret DeriveSecret(std::string_view password);

// The keyed MAC of the concatenated `parts`, truncated to out.size() (at most 32) bytes.
void Mac(const Secret& secret, std::initializer_list<std::span<const std::byte>> parts, std::span<std::byte> out);

// The first 16 session-id bytes of a TLS 1.3 hello: the MAC of every key-share entry (its group
// big-endian, then its key) and then every PSK identity, in order.
struct KeyShareEntry {
  uint16_t group;
  std::span<const std::byte> key;
};
std::array<std::byte, 16> HelloAuth(const Secret& secret, std::span<const KeyShareEntry> shares,
                                    std::span<const std::span<const std::byte>> psk_identities);

// The 16 bytes the server XORs into its first protected record.
std::array<std::byte, 16> ServerMask(const Secret& secret, std::span<const std::byte> server_random);

enum class Direction { kToServer, kToClient };

// The command of a record: a no-op, or "respond with n records".
struct Command {
  bool respond = false;
  uint8_t count = 0;
};

// What keys the records of one direction: the secret, the server random, the direction.
struct RecordKey {
  const Secret* secret;
  std::span<const std::byte> server_random;
  Direction direction;
};

// Appends one record: `data` then `padding_len` bytes of padding (random unless `padding` is
// given). `counter` is the direction's count before this record; `finished` is the client's
// Finished record for the first client record (empty otherwise); `explicit_nonce` is written
// after the TLS header when given.
void SealRecord(const RecordKey& key, uint64_t counter, std::span<const std::byte> finished,
                std::optional<uint64_t> explicit_nonce, std::span<const std::byte> data, size_t padding_len,
                Command command, std::vector<std::byte>& out, std::span<const std::byte> padding = {});

// One record checked: where its data lies inside the record, and its command.
struct OpenedRecord {
  size_t data_offset = 0;
  size_t data_len = 0;
  Command command;
};
// Checks the whole record `record` (TLS header included). Nothing when it is not a Restls record
// of this direction and counter (another type, too short, or the auth does not match); an error
// when it is one but its fields are invalid (a data length past the body, an unknown command).
Result<std::optional<OpenedRecord>> OpenRecord(const RecordKey& key, uint64_t counter,
                                               std::span<const std::byte> finished, bool explicit_nonce,
                                               std::span<const std::byte> record);

// One line of a script: the target body length (base plus a fresh draw below `range` per record;
// a "?" range is drawn once at parse time) and the responses to ask for.
struct ScriptLine {
  uint32_t base = 0;
  uint32_t range = 0;
  std::optional<uint8_t> responses;
  // The target of one record.
  size_t Target() const;
};
inline constexpr std::string_view kDefaultScript = "178?238<8,614~081<2,031~921,428~066,848~100";
// Parses `text` (spaces ignored, empty lines skipped); an empty text is the built-in script.
// Fails with "invalid restls script" on anything else.
Result<std::vector<ScriptLine>> ParseScript(std::string_view text);

// The body length of a record that carries no data: 19..118 random bytes.
size_t FakePaddingLength();

}  // namespace ferrox::transport::restls
