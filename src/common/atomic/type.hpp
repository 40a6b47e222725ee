// Atomic cells with their JSON, YAML and text forms: Bool, Int64 and Int32Enum. Every operation is
// sequentially consistent and safe from any thread without further locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "common/atomic/json_decode.hpp"

namespace ferrox::common::json {
class Writer;
}

namespace ferrox::common::atomic {

// Decodes into a fresh value and stores it only when decoding succeeded. `decode` fills the value
// it is given and returns an error.
template <typename T, typename Cell, typename Decode>
Error DecodeInto(Cell& cell, Decode&& decode) {
  T fresh{};
  if (Error err = decode(fresh)) return err;
  cell.Store(fresh);
  return {};
}

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v ? 1 : 0) {}

  bool Load() const { return v_.load() != 0; }
  void Store(bool v) { v_.store(v ? 1 : 0); }
  bool Swap(bool v) { return v_.exchange(v ? 1 : 0) != 0; }
  bool CompareAndSwap(bool old_v, bool new_v) {
    uint32_t expected = old_v ? 1 : 0;
    return v_.compare_exchange_strong(expected, new_v ? 1 : 0);
  }

  std::string String() const { return Load() ? "true" : "false"; }
  std::string MarshalJSON() const { return String(); }
  void WriteJSON(json::Writer& w) const;
  Error UnmarshalJSON(std::string_view json) {
    return DecodeInto<bool>(*this, [&](bool& v) { return DecodeJSON(json, v); });
  }
  bool MarshalYAML() const { return Load(); }
  // `decode` is the YAML reader's callback: it fills a bool and returns an error.
  template <typename Decode>
  Error UnmarshalYAML(Decode&& decode) {
    return DecodeInto<bool>(*this, std::forward<Decode>(decode));
  }

 private:
  std::atomic<uint32_t> v_{0};
};

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : v_(v) {}

  int64_t Load() const { return v_.load(); }
  void Store(int64_t v) { v_.store(v); }
  int64_t Swap(int64_t v) { return v_.exchange(v); }
  // Returns the new value.
  int64_t Add(int64_t delta) { return v_.fetch_add(delta) + delta; }
  // Return the old value.
  int64_t And(int64_t mask) { return v_.fetch_and(mask); }
  int64_t Or(int64_t mask) { return v_.fetch_or(mask); }
  bool CompareAndSwap(int64_t old_v, int64_t new_v) { return v_.compare_exchange_strong(old_v, new_v); }

  std::string String() const { return std::to_string(Load()); }
  // A bare number, never quoted.
  std::string MarshalJSON() const { return String(); }
  void WriteJSON(json::Writer& w) const;
  Error UnmarshalJSON(std::string_view json) {
    return DecodeInto<int64_t>(*this, [&](int64_t& v) { return DecodeJSON(json, v); });
  }
  int64_t MarshalYAML() const { return Load(); }
  template <typename Decode>
  Error UnmarshalYAML(Decode&& decode) {
    return DecodeInto<int64_t>(*this, std::forward<Decode>(decode));
  }

 private:
  std::atomic<int64_t> v_{0};
};

// An enumeration whose values fit a signed 32-bit integer, read and written as a whole.
template <typename E>
  requires std::is_enum_v<E>
class Int32Enum {
 public:
  Int32Enum() = default;
  explicit Int32Enum(E v) : v_(static_cast<int32_t>(v)) {}

  E Load() const { return static_cast<E>(v_.load()); }
  void Store(E v) { v_.store(static_cast<int32_t>(v)); }

 private:
  std::atomic<int32_t> v_{0};
};

}  // namespace ferrox::common::atomic
