// A reader of the Protocol Buffers wire format, for the geo data files' fixed schema. It walks
// one message's fields in order; the decoders in config.cpp pick the fields they know and skip
// the rest, as a generated parser does. Every length is checked against the bytes that remain,
// so a damaged or hostile file gives an error, never a read out of bounds or a large allocation.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace ferrox::component::geodata::router::wire {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,  // length-delimited
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The decoding errors ("proto: ..."): texts of ours, stable for callers that report them.
const Error& ErrInvalidWire();   // truncated or malformed data
const Error& ErrInvalidUTF8();   // a string field that is not valid UTF-8

class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data) {}

  bool Done() const { return p_.empty(); }
  // Reads the next field's tag. Field number 0 and unknown wire types are errors.
  Error Tag(uint32_t* field, WireType* type);
  Error Varint(uint64_t* v);
  // A length-delimited payload (a view into the input).
  Error Bytes(std::string_view* out);
  // Skips the value of a field of the given wire type (groups included, to a bounded depth).
  Error Skip(uint32_t field, WireType type, int depth = 0);

 private:
  std::string_view p_;
};

}  // namespace ferrox::component::geodata::router::wire
