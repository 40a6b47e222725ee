// A small MaxMind DB writer for fixtures the Perl writer cannot make: records of any type at the
// root, lists of codes in particular. IPv6 tree, 24-bit records; IPv4 networks go under ::/96 as
// readers look them up there. Networks must not overlap.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/net/netip.hpp"

namespace ferrox::testmmdb {

struct U16 {
  uint16_t v;
};
struct U64 {
  uint64_t v;
};
struct Value {
  // text, unsigned 32-bit, unsigned 16-bit, unsigned 64-bit, list, map (sorted keys)
  std::variant<std::string, uint32_t, U16, U64, std::vector<Value>, std::map<std::string, Value>> v;
};

// Keeps only the significant bytes: 300 becomes 01 2c, and zero becomes an empty string, which the
// format reads as zero. Encode takes the size for the header from the result.
inline std::string BigEndian(uint64_t x) {
  std::string bytes;
  for (; x; x >>= 8) bytes.insert(bytes.begin(), static_cast<char>(x & 0xff));
  return bytes;
}

// The control byte has the type in its top three bits and the size in the low five. A text of 40
// bytes gives 0x5d 0x0b: type 2 with marker 29, then 40 - 29 = 11. The two-byte form reaches up to
// 65820, the largest size a caller may pass.
inline void EncodeHeader(std::string& out, int type, size_t size) {
  const int t = type <= 7 ? type : 0;
  uint8_t first = static_cast<uint8_t>(t << 5);
  std::string extra;
  if (size < 29) {
    first |= static_cast<uint8_t>(size);
  } else if (size < 285) {
    first |= 29;
    extra += static_cast<char>(size - 29);
  } else {
    first |= 30;
    const size_t s = size - 285;
    extra += static_cast<char>(s >> 8);
    extra += static_cast<char>(s);
  }
  out += static_cast<char>(first);
  // Types above 7 leave zero in the control byte and put type - 7 in the next one, ahead of the
  // size bytes, which therefore wait in extra. A list, type 11, gets 4.
  if (type > 7) out += static_cast<char>(type - 7);
  out += extra;
}

inline void Encode(std::string& out, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    EncodeHeader(out, 2, s->size());
    out += *s;
  } else if (const auto* u = std::get_if<uint32_t>(&value.v)) {
    const std::string bytes = BigEndian(*u);
    EncodeHeader(out, 6, bytes.size());
    out += bytes;
  } else if (const auto* u16 = std::get_if<U16>(&value.v)) {
    const std::string bytes = BigEndian(u16->v);
    EncodeHeader(out, 5, bytes.size());
    out += bytes;
  } else if (const auto* u64 = std::get_if<U64>(&value.v)) {
    const std::string bytes = BigEndian(u64->v);
    EncodeHeader(out, 9, bytes.size());
    out += bytes;
  } else if (const auto* l = std::get_if<std::vector<Value>>(&value.v)) {
    EncodeHeader(out, 11, l->size());
    for (const Value& e : *l) Encode(out, e);
  } else {
    const auto& m = std::get<std::map<std::string, Value>>(value.v);
    // The size of a map counts pairs, though two values follow for each.
    EncodeHeader(out, 7, m.size());
    for (const auto& [k, e] : m) {
      Encode(out, Value{k});
      Encode(out, e);
    }
  }
}

// Keeps a binary tree whose records are signed: zero and up is a node index, -1 is empty, -2 and
// below stands for an offset into data_. Insert grows both, and Bytes turns the records into file
// values, which needs the final number of nodes.
class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) { nodes_.push_back({kEmpty, kEmpty}); }

  void Insert(const std::string& prefix_text, const Value& value) {
    auto prefix = common::net::Prefix::Parse(prefix_text).value();
    // IPv4 networks sit under ::/96 (zeros, not the ::ffff: mapped form).
    std::array<uint8_t, 16> b{};
    std::copy(prefix.Addr().data(), prefix.Addr().data() + prefix.Addr().size(), b.begin() + (16 - prefix.Addr().size()));
    // An IPv4 /24 becomes 120 levels, the first 96 of them zero bits.
    const int bits = prefix.Addr().Is4() ? prefix.Bits() + 96 : prefix.Bits();
    // Taken before Encode appends, so it marks the first byte of this value; offset 5 becomes -7.
    const int64_t data = -2 - static_cast<int64_t>(data_.size());
    Encode(data_, value);
    size_t node = 0;
    for (int i = 0; i < bits; ++i) {
      const int bit = (b[i / 8] >> (7 - i % 8)) & 1;
      if (i == bits - 1) {
        nodes_[node][bit] = data;
        break;
      }
      if (nodes_[node][bit] < 0) {
        // The size before push_back is the index the new node gets.
        nodes_[node][bit] = static_cast<int64_t>(nodes_.size());
        nodes_.push_back({kEmpty, kEmpty});
      }
      node = static_cast<size_t>(nodes_[node][bit]);
    }
  }

  std::string Bytes() const {
    const auto count = static_cast<uint32_t>(nodes_.size());
    std::string out;
    for (const auto& n : nodes_) {
      for (int64_t r : n) {
        // Readers subtract the node count and measure from the end of the tree, so the 16
        // separator bytes are added in. With 100 nodes, an empty record is 100 and offset 5 is 100
        // + 16 + 5 = 121.
        uint32_t v = r >= 0 ? static_cast<uint32_t>(r) : r == kEmpty ? count : count + 16 + static_cast<uint32_t>(-2 - r);
        out += static_cast<char>(v >> 16);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
      }
    }
    out += std::string(16, '\0');
    out += data_;
    out += "\xAB\xCD\xEFMaxMind.com";
    std::map<std::string, Value> meta;
    meta["node_count"] = Value{count};
    meta["record_size"] = Value{U16{24}};
    meta["ip_version"] = Value{U16{6}};
    meta["database_type"] = Value{type_};
    meta["languages"] = Value{std::vector<Value>{Value{std::string("en")}}};
    meta["binary_format_major_version"] = Value{U16{2}};
    meta["binary_format_minor_version"] = Value{U16{0}};
    meta["build_epoch"] = Value{U64{1700000000}};
    meta["description"] = Value{std::map<std::string, Value>{{"en", Value{std::string("fixture")}}}};
    Encode(out, Value{meta});
    return out;
  }

 private:
  static constexpr int64_t kEmpty = -1;
  std::string type_;
  std::vector<std::array<int64_t, 2>> nodes_;
  std::string data_;
};

}  // namespace ferrox::testmmdb
