/*
 * Turns the wire bytes of an ECHConfigList into ECHConfig values that own their data.
 * ParseECHConfigList checks the outer length, then calls ParseECHConfig on the bytes that remain
 * until none are left, and that function reads the fields in wire order through a Cursor. The
 * first failure ends the whole parse with an error, so a caller never gets a partial list.
 */
#include "component/ech/config_list.hpp"

#include <fmt/format.h>

namespace ferrox::component::ech {
namespace {

constexpr std::string_view kMalformedList = "tls: malformed ECHConfigList";

// Big-endian reads that fail instead of running past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }
  bool U8(uint8_t& out) {
    if (data_.empty()) return false;
    out = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(uint16_t& out) {
    if (data_.size() < 2) return false;
    out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // When the body is shorter than its prefix says, this fails with the prefix already consumed. A
  // cursor that returned false is therefore not at a field boundary, and the parsers below return
  // at once.
  bool U8Prefixed(std::span<const uint8_t>& out) {
    uint8_t n;
    return U8(n) && Bytes(n, out);
  }
  bool U16Prefixed(std::span<const uint8_t>& out) {
    uint16_t n;
    return U16(n) && Bytes(n, out);
  }

 private:
  std::span<const uint8_t> data_;
};

// Cursor hands out views into the caller's input; copying them lets a config outlive that input.
std::vector<uint8_t> Copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Error::Format("tls: malformed ECHConfig, invalid {} field", field);
}

Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data) {
  Cursor s(data);
  ParsedECHConfig out;
  ECHConfig& ec = out.config;
  if (!s.U16(ec.Version)) return EchConfigErr("version");
  if (!s.U16(ec.Length)) return EchConfigErr("length");
  if (data.size() < size_t{ec.Length} + 4) return EchConfigErr("length");
  // The length check comes before this one, so a skipped config is known to be wholly present and
  // the list can step over it.
  if (ec.Version != kECHConfigVersion) {
    out.skip = true;
    out.config = ECHConfig{};
    return out;
  }
  // Includes the 4 header bytes: a Length of 58 gives 62 bytes of raw.
  ec.raw = Copy(data.first(size_t{ec.Length} + 4));

  std::span<const uint8_t> field;
  if (!s.U8(ec.ConfigID)) return EchConfigErr("config_id");
  if (!s.U16(ec.KemID)) return EchConfigErr("kem_id");
  if (!s.U16Prefixed(field)) return EchConfigErr("public_key");
  ec.PublicKey = Copy(field);
  if (!s.U16Prefixed(field)) return EchConfigErr("cipher_suites");
  // Each suite takes 4 bytes. A 6-byte field yields one suite, then a KDF id, and fails on the
  // missing AEAD id; an empty field is accepted and yields no suites.
  for (Cursor suites(field); !suites.Empty();) {
    ECHCipher c;
    if (!suites.U16(c.KDFID)) return EchConfigErr("cipher_suites kdf_id");
    if (!suites.U16(c.AEADID)) return EchConfigErr("cipher_suites aead_id");
    ec.SymmetricCipherSuite.push_back(c);
  }
  if (!s.U8(ec.MaxNameLength)) return EchConfigErr("maximum_name_length");
  if (!s.U8Prefixed(field)) return EchConfigErr("public_name");
  ec.PublicName = Copy(field);
  if (!s.U16Prefixed(field)) return EchConfigErr("extensions");
  for (Cursor exts(field); !exts.Empty();) {
    ECHExtension e;
    std::span<const uint8_t> body;
    if (!exts.U16(e.Type)) return EchConfigErr("extensions type");
    if (!exts.U16Prefixed(body)) return EchConfigErr("extensions data");
    e.Data = Copy(body);
    ec.Extensions.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  // The two bytes 00 00 are a valid list and give an empty vector, not an error.
  if (data.size() < 2) return Error::New(std::string(kMalformedList));
  const uint16_t declared = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // The length field is 16 bits wide; the comparison is made in that width.
  if (declared != static_cast<uint16_t>(data.size() - 2)) return Error::New(std::string(kMalformedList));
  std::vector<ECHConfig> configs;
  std::span<const uint8_t> rest = data.subspan(2);
  while (!rest.empty()) {
    // Keeps the reads of rest[2] and rest[3] in range.
    if (rest.size() < 4) return EchConfigErr();
    // Taken from the bytes because a skipped config comes back cleared, its Length included. Bytes
    // 00 3a give 58, so the list moves on by 62.
    const size_t length = static_cast<size_t>(rest[2] << 8 | rest[3]);
    auto parsed = ParseECHConfig(rest);
    if (!parsed) return parsed.error();
    rest = rest.subspan(length + 4);  // ParseECHConfig checked that these bytes exist
    if (!parsed->skip) configs.push_back(std::move(parsed->config));
  }
  return configs;
}

}  // namespace ferrox::component::ech
