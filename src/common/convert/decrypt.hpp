// Unpacking of configuration files stored AES-encrypted, in base64, or in base64 with a substituted
// alphabet. Nothing here fails: what cannot be unpacked comes back as it was, and the YAML parse
// that follows reports what is wrong with it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::common::convert {

// The plain configuration, or `data` unchanged.
std::string DecryptConfig(std::string_view data);

// AES-128-CBC, as base64 or raw ciphertext, with the key and initialisation vector of the settings
// below; `data` unchanged when they are not set or the data is not in that form.
std::string DecodeAESBase64(std::string_view data);
// AES-128-CBC without a vector in the ciphertext; PKCS #7 padding removed when it is well formed.
Result<std::string> aesDecryptCBC(std::string_view ciphertext, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv);
// Base64 written with the substituted alphabet; `data` unchanged unless it decodes to a configuration.
std::string DecodeObfuscatedBase64(std::string_view data);

// A configuration marker among the first 512 bytes ("proxies:", "proxy-groups:", "rules:",
// "mixed-port:", "port:"); never for data shorter than 10 bytes.
bool isYAMLConfig(std::string_view data);
// Any of the eight markers anywhere, or bracketed by "{}" or "[]".
bool isValidConfig(std::string_view data);

// The key and the initialisation vector are not part of the program: each comes from a setting
// holding four pieces of 8 hexadecimal digits (32 digits in all), masked with the 8 hexadecimal
// digits of a third setting (no mask when unset). Without a key or vector the AES form is not read.
inline constexpr const char* kAESKeyEnv = "FERROX_CONFIG_AES_KEY";
inline constexpr const char* kAESIVEnv = "FERROX_CONFIG_AES_IV";
inline constexpr const char* kAESMaskEnv = "FERROX_CONFIG_AES_MASK";

// 16 bytes from four pieces of 4 bytes each, every byte combined with the mask by exclusive or;
// nothing when a piece is not 8 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> assembleParts(const std::array<std::string_view, 4>& pieces,
                                                     const std::array<uint8_t, 4>& mask);
// The mask setting decoded, or four zero bytes.
std::array<uint8_t, 4> obfuscationMask();
// Overwrites the bytes with zeros in a way the compiler keeps.
void zeroize(std::span<uint8_t> bytes);

// The substituted alphabet that DecodeObfuscatedBase64 reads (exposed for tests and for packing).
std::string_view ObfuscatedAlphabet();

}  // namespace ferrox::common::convert
