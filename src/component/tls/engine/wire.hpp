// Reading and writing the big-endian, length-prefixed fields of TLS messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "component/tls/engine/crypto.hpp"

namespace ferrox::component::tls::engine {

// Reads fields from a view; any read past the end sets the failed flag and yields zeros or an
// empty view, so a parser checks Ok() once at the end.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  bool Ok() const { return ok_; }
  bool Empty() const { return pos_ == data_.size(); }
  // True when everything was read and nothing failed.
  bool Done() const { return ok_ && Empty(); }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }

  uint8_t U8() { return static_cast<uint8_t>(Uint(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Uint(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Uint(3)); }
  ByteView Take(size_t n) {
    if (!ok_ || Remaining() < n) {
      ok_ = false;
      return {};
    }
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A field prefixed by its length in `width` bytes.
  ByteView Prefixed(int width) { return Take(static_cast<size_t>(Uint(width))); }
  // A prefixed list of 16-bit values.
  std::vector<uint16_t> U16List(int width) {
    WireReader r(Prefixed(width));
    std::vector<uint16_t> out;
    if (r.Remaining() % 2) ok_ = false;
    while (ok_ && !r.Empty()) out.push_back(r.U16());
    return out;
  }

 private:
  uint64_t Uint(int width) {
    ByteView b = Take(static_cast<size_t>(width));
    uint64_t v = 0;
    for (uint8_t c : b) v = (v << 8) | c;
    return v;
  }

  ByteView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to a byte vector; Open/Close bracket a length-prefixed field.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Uint(v, 2); }
  void U24(uint32_t v) { Uint(v, 3); }
  void Put(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Starts a field prefixed by its length in `width` bytes; returns the mark that Close takes.
  size_t Open(int width) {
    size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return mark;
  }
  void Close(size_t mark, int width) {
    size_t len = out_.size() - mark - static_cast<size_t>(width);
    for (int i = width - 1; i >= 0; --i, len >>= 8) out_[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(len);
  }
  void Prefixed(int width, ByteView b) {
    size_t m = Open(width);
    Put(b);
    Close(m, width);
  }
  size_t Size() const { return out_.size(); }

 private:
  void Uint(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

}  // namespace ferrox::component::tls::engine
