/*
 * Reads protobuf primitives by cutting them off the front of one string view, so the position is
 * simply what is left in it. Tag and Bytes start with Varint, and Skip uses all three to step over
 * a value. A failed Varint consumes nothing, but a failed Tag, Bytes or Skip may already have
 * consumed part of its input, so decoding cannot resume after an error.
 */
#include "component/geodata/router/wire.hpp"

namespace ferrox::component::geodata::router::wire {
namespace {
// Nested groups deeper than this are refused rather than followed.
constexpr int kMaxGroupDepth = 64;
}  // namespace

const Error& ErrInvalidWire() {
  static const Error kErr = Error::Sentinel("proto: cannot parse invalid wire-format data");
  return kErr;
}

const Error& ErrInvalidUTF8() {
  static const Error kErr = Error::Sentinel("proto: string field contains invalid UTF-8");
  return kErr;
}

Error Reader::Varint(uint64_t* v) {
  uint64_t out = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= p_.size()) return ErrInvalidWire();
    const auto b = static_cast<uint8_t>(p_[i]);
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (i == 9 && b > 1) return ErrInvalidWire();
    // Seven bits per byte, lowest group first: AC 02 gives 0x2c | (2 << 7) = 44 + 256 = 300.
    out |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      p_.remove_prefix(i + 1);
      *v = out;
      return {};
    }
  }
  return ErrInvalidWire();
}

Error Reader::Tag(uint32_t* field, WireType* type) {
  uint64_t v = 0;
  if (Error err = Varint(&v)) return err;
  const uint64_t number = v >> 3;
  const auto wt = static_cast<uint8_t>(v & 7);
  // Checked on the 64-bit value, before the cast to 32 bits could fold a too-large number into a
  // valid one.
  if (number == 0 || number > 0x1fffffff || wt > 5) return ErrInvalidWire();
  *field = static_cast<uint32_t>(number);
  *type = static_cast<WireType>(wt);
  return {};
}

Error Reader::Bytes(std::string_view* out) {
  uint64_t len = 0;
  if (Error err = Varint(&len)) return err;
  // Also compared in 64 bits, so a huge length fails here instead of being cut short by substr.
  if (len > p_.size()) return ErrInvalidWire();
  *out = p_.substr(0, len);
  p_.remove_prefix(len);
  return {};
}

Error Reader::Skip(uint32_t field, WireType type, int depth) {
  switch (type) {
    case WireType::kVarint: {
      uint64_t v = 0;
      return Varint(&v);
    }
    case WireType::kFixed64:
      if (p_.size() < 8) return ErrInvalidWire();
      p_.remove_prefix(8);
      return {};
    case WireType::kFixed32:
      if (p_.size() < 4) return ErrInvalidWire();
      p_.remove_prefix(4);
      return {};
    case WireType::kBytes: {
      std::string_view ignored;
      return Bytes(&ignored);
    }
    case WireType::kStartGroup: {
      if (depth >= kMaxGroupDepth) return ErrInvalidWire();
      for (;;) {
        uint32_t f = 0;
        WireType t{};
        if (Error err = Tag(&f, &t)) return err;
        // The end tag must carry the field number of the group it closes; inner groups are
        // consumed whole by the recursive Skip.
        if (t == WireType::kEndGroup) return f == field ? Error{} : ErrInvalidWire();
        if (Error err = Skip(f, t, depth + 1)) return err;
      }
    }
    case WireType::kEndGroup:
      return ErrInvalidWire();  // an end without its start
  }
  return ErrInvalidWire();
}

}  // namespace ferrox::component::geodata::router::wire
