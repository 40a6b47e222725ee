// The wire reader and packer of DNS messages, shared by the message codec and the record-data codecs.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "component/dnsmsg/message.hpp"

namespace ferrox::component::dnsmsg {

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxPointerOffset = 0x3FFF;

inline Error ParseError(std::string_view what) { return Error::New(fmt::format("dns: {}", what)); }

// ---------------------------------------------------------------------------------------------
// Names

inline bool NeedsEscape(uint8_t c) { return c == '.' || c == '\\' || c < 0x21 || c > 0x7e; }

inline void AppendLabelText(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (!NeedsEscape(c)) {
      out += static_cast<char>(c);
    } else if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03d}", c);
    }
  }
}

// A presentation name as its wire labels (without the final root label).
// The byte an escape at name[i] (a backslash) stands for, `\DDD` or `\c`, with i moved to its
// last character; -1 for a bad escape.
inline int NameEscape(std::string_view name, size_t& i) {
  if (i + 1 >= name.size()) return -1;
  auto digit = [&name](size_t j) { return j < name.size() && name[j] >= '0' && name[j] <= '9'; };
  if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
    const int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
    i += 3;
    return v > 255 ? -1 : v;
  }
  i += 1;
  return static_cast<uint8_t>(name[i]);
}

inline Result<std::vector<std::string>> NameLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string cur;
  size_t wire = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      const int v = NameEscape(name, i);
      if (v < 0) return ParseError(fmt::format("bad escape in name {}", name));
      cur += static_cast<char>(v);
    } else if (c == '.') {
      if (cur.empty()) return ParseError(fmt::format("empty label in name {}", name));
      if (cur.size() > kMaxLabel) return ParseError(fmt::format("label too long in name {}", name));
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) {
    if (cur.size() > kMaxLabel) return ParseError(fmt::format("label too long in name {}", name));
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return ParseError(fmt::format("name too long: {}", name));
  return labels;
}

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t off() const { return off_; }
  size_t remaining() const { return msg_.size() - off_; }

  Result<uint8_t> U8() {
    if (remaining() < 1) return Short();
    return msg_[off_++];
  }
  Result<uint16_t> U16() {
    if (remaining() < 2) return Short();
    uint16_t v = static_cast<uint16_t>(msg_[off_] << 8 | msg_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (remaining() < 4) return Short();
    uint32_t v = uint32_t(msg_[off_]) << 24 | uint32_t(msg_[off_ + 1]) << 16 |
                 uint32_t(msg_[off_ + 2]) << 8 | uint32_t(msg_[off_ + 3]);
    off_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (remaining() < n) return Short();
    auto s = msg_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // A name, following compression pointers. Pointers must point backwards, which also rules out
  // loops.
  Result<std::string> Name() {
    std::string out;
    size_t pos = off_;
    size_t wire = 1;
    bool jumped = false;
    size_t limit = off_;  // a pointer must point before the label that holds it
    for (;;) {
      if (pos >= msg_.size()) return Short();
      uint8_t len = msg_[pos];
      if (len == 0) {
        if (!jumped) off_ = pos + 1;
        break;
      }
      switch (len & 0xC0) {
        case 0x00: {
          if (pos + 1 + len > msg_.size()) return Short();
          wire += len + 1;
          if (wire > kMaxNameWire) return ParseError("name too long");
          AppendLabelText(out, msg_.data() + pos + 1, len);
          out += '.';
          pos += 1 + len;
          break;
        }
        case 0xC0: {
          if (pos + 2 > msg_.size()) return Short();
          size_t target = (size_t(len & 0x3F) << 8) | msg_[pos + 1];
          if (!jumped) off_ = pos + 2;
          if (target >= limit || target >= pos) return ParseError("bad compression pointer");
          jumped = true;
          limit = target;
          pos = target;
          break;
        }
        default:
          return ParseError("bad label type");
      }
    }
    if (out.empty()) out = ".";
    return out;
  }

 private:
  static Error Short() { return ParseError("message too short"); }

  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

// Writes into a caller's area while the bytes fit and moves to a buffer of its own when they do
// not, so that a reply that fits is packed in place.
class Packer {
 public:
  Packer(std::span<uint8_t> area, bool compress) : area_(area), compress_(compress) {}

  size_t len() const { return len_; }

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    Put(b, 4);
  }
  void Put(const uint8_t* p, size_t n) {
    if (!heap_mode_ && len_ + n > area_.size()) {
      heap_.assign(area_.begin(), area_.begin() + static_cast<ptrdiff_t>(len_));
      heap_mode_ = true;
    }
    if (heap_mode_) {
      heap_.insert(heap_.end(), p, p + n);
    } else if (n > 0) {
      std::memcpy(area_.data() + len_, p, n);
    }
    len_ += n;
  }
  void SetU16(size_t at, uint16_t v) {
    uint8_t* base = heap_mode_ ? heap_.data() : area_.data();
    base[at] = uint8_t(v >> 8);
    base[at + 1] = uint8_t(v);
  }

  Status Name(std::string_view name, bool may_compress) {
    WireName w;
    if (!w.Assign(name)) {
      auto labels = NameLabels(name);  // the reason the name is refused
      return labels ? ParseError(fmt::format("bad name {}", name)) : labels.error();
    }
    // The key of a suffix is its wire form, so equal suffixes share one pointer target.
    for (size_t i = 0; i < w.count; ++i) {
      const std::string_view key = w.Suffix(i);
      const uint32_t hash = KeyHash(key);
      const Target* known = compress_ ? Find(key, hash) : nullptr;
      if (known != nullptr && may_compress) {
        U16(static_cast<uint16_t>(0xC000 | known->at));
        return {};
      }
      if (compress_ && known == nullptr && len_ <= kMaxPointerOffset) {
        targets_.push_back({hash, static_cast<uint32_t>(keys_.size()), static_cast<uint16_t>(key.size()),
                            static_cast<uint16_t>(len_)});
        keys_.append(key);
      }
      const std::string_view label = w.Label(i);
      U8(static_cast<uint8_t>(label.size()));
      Put(reinterpret_cast<const uint8_t*>(label.data()), label.size());
    }
    U8(0);
    return {};
  }

  // Returns to an earlier length, forgetting compression targets written after it.
  void Rewind(size_t mark) {
    len_ = mark;
    if (heap_mode_) heap_.resize(mark);
    std::erase_if(targets_, [mark](const Target& t) { return t.at >= mark; });
  }

  Packed Finish() && {
    Packed p;
    if (heap_mode_) {
      p.owned_ = std::move(heap_);
      p.in_place_ = false;
    } else {
      p.area_ = area_.data();
      p.size_ = len_;
      p.in_place_ = true;
    }
    return p;
  }

 private:
  std::span<uint8_t> area_;
  bool compress_;
  size_t len_ = 0;
  bool heap_mode_ = false;
  // A name's labels in wire form (without the root label), built without an allocation.
  struct WireName {
    // False for a name that NameLabels refuses (a label too long, the name too long, an empty
    // label, a bad escape).
    bool Assign(std::string_view name) {
      if (name.empty() || name == ".") return true;
      bool open = false;
      auto put = [&](char c) {
        if (!open) {
          if (count == sizeof starts / sizeof starts[0] || len + 2 > sizeof bytes) return false;
          starts[count++] = static_cast<uint16_t>(len);
          bytes[len++] = 0;
          open = true;
        }
        uint8_t& n = bytes[starts[count - 1]];
        if (n == kMaxLabel || len + 1 > sizeof bytes) return false;
        ++n;
        bytes[len++] = static_cast<uint8_t>(c);
        return true;
      };
      for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\') {
          const int v = NameEscape(name, i);
          if (v < 0 || !put(static_cast<char>(v))) return false;
        } else if (c == '.') {
          if (!open) return false;
          open = false;
        } else if (!put(c)) {
          return false;
        }
      }
      return len + 1 <= kMaxNameWire;
    }
    std::string_view Suffix(size_t i) const {
      return {reinterpret_cast<const char*>(bytes) + starts[i], len - starts[i]};
    }
    std::string_view Label(size_t i) const {
      return {reinterpret_cast<const char*>(bytes) + starts[i] + 1, bytes[starts[i]]};
    }

    uint8_t bytes[kMaxNameWire + 1];
    size_t len = 0;
    uint16_t starts[kMaxNameWire / 2 + 1];
    size_t count = 0;
  };
  // A compression target: the wire form of a suffix (in keys_) and where it was written.
  struct Target {
    uint32_t hash;
    uint32_t key_at;
    uint16_t key_len;
    uint16_t at;
  };
  static uint32_t KeyHash(std::string_view key) {
    uint32_t h = 2166136261u;
    for (char c : key) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
  }
  // The first target written for `key`.
  const Target* Find(std::string_view key, uint32_t hash) const {
    for (const Target& t : targets_) {
      if (t.hash == hash && std::string_view(keys_).substr(t.key_at, t.key_len) == key) return &t;
    }
    return nullptr;
  }

  std::vector<uint8_t> heap_;
  std::vector<Target> targets_;
  std::string keys_;
};

// The record data of one record, `len` bytes from the reader's position.
Result<RData> ReadRData(Reader& r, uint16_t rrtype, size_t len, uint16_t rrclass, uint32_t ttl);
Status WriteRData(Packer& p, const RData& data);
// An EDNS option as the OPT pseudo-section of a message's text shows it.
std::string OptionText(const EdnsOption& o);

}  // namespace ferrox::component::dnsmsg
