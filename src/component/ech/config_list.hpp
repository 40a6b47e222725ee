// The ECHConfigList wire form (the ECH draft's ECHConfigList): the list a client receives in an
// option or in a DNS HTTPS record, and the configurations a server's keys carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace ferrox::component::ech {

// The only ECHConfig version we read; configurations of other versions are skipped.
inline constexpr uint16_t kECHConfigVersion = 0xfe0d;

struct ECHCipher {
  uint16_t KDFID = 0;
  uint16_t AEADID = 0;
  bool operator==(const ECHCipher&) const = default;
};

struct ECHExtension {
  uint16_t Type = 0;
  std::vector<uint8_t> Data;
  bool operator==(const ECHExtension&) const = default;
};

struct ECHConfig {
  std::vector<uint8_t> raw;  // the 4-byte header and the Length bytes that follow it
  uint16_t Version = 0;
  uint16_t Length = 0;
  uint8_t ConfigID = 0;
  uint16_t KemID = 0;
  std::vector<uint8_t> PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  uint8_t MaxNameLength = 0;
  std::vector<uint8_t> PublicName;
  std::vector<ECHExtension> Extensions;
};

// "tls: malformed ECHConfig", or "tls: malformed ECHConfig, invalid <field> field" when a field is
// named.
Error EchConfigErr(std::string_view field = {});

struct ParsedECHConfig {
  bool skip = false;  // a version we do not read: the config is empty and must be passed over
  ECHConfig config;
};

// One ECHConfig at the start of `data`. Its fields are read from everything after the header, not
// only its declared length, the way the list has always been read: a config whose fields run past
// its length reads into the next one, and the list still moves on by the declared length.
Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data);

// Every ECHConfig of a list that we can read, in order (possibly none).
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

}  // namespace ferrox::component::ech
