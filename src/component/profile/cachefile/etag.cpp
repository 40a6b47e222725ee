/*
 * Turns the ETag record into MessagePack bytes and back. The encoder appends to one string through
 * the Put helpers, each choosing the smallest header that fits its value. The decoder walks the
 * bytes once with a Reader, whose calls share a single position, so they must follow the order of
 * the stored bytes. A failed read does not rewind, so decoding stops at the first failure.
 */
#include "component/profile/cachefile/etag.hpp"

namespace ferrox::component::profile::cachefile {

namespace {

// MessagePack markers used by the record.
constexpr uint8_t kFixMap = 0x80;
constexpr uint8_t kFixStr = 0xa0;
constexpr uint8_t kBin8 = 0xc4, kBin16 = 0xc5, kBin32 = 0xc6;
constexpr uint8_t kExt8 = 0xc7;
constexpr uint8_t kFixExt4 = 0xd6, kFixExt8 = 0xd7;
constexpr uint8_t kStr8 = 0xd9, kStr16 = 0xda, kStr32 = 0xdb;
constexpr uint8_t kMap16 = 0xde, kMap32 = 0xdf;
constexpr uint8_t kTimestampType = 0xff;  // extension type -1

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The length picks the header: 4 bytes of text give the single byte 0xa4, 40 bytes give 0xd9 0x28.
void PutStr(std::string& out, std::string_view s) {
  if (s.size() < 32) {
    out += static_cast<char>(kFixStr | s.size());
  } else if (s.size() <= 0xff) {
    out += static_cast<char>(kStr8);
    PutBE(out, s.size(), 1);
  } else if (s.size() <= 0xffff) {
    out += static_cast<char>(kStr16);
    PutBE(out, s.size(), 2);
  } else {
    out += static_cast<char>(kStr32);
    PutBE(out, s.size(), 4);
  }
  out += s;
}

void PutTime(std::string& out, const ferrox::Time& t) {
  const int64_t sec = t.Unix();
  const uint64_t nsec = static_cast<uint64_t>(t.Nanosecond());
  // Seconds must be non-negative and fit 34 bits for the packed forms; times before 1970 take the
  // 12-byte form below.
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    const uint64_t packed = (nsec << 34) | static_cast<uint64_t>(sec);
    // The upper half is zero only when the nanoseconds are 0 and the seconds fit 32 bits. With 5 s
    // and 1 ns, packed is 2^34 + 5, which needs 8 bytes.
    if ((packed & 0xffffffff00000000ULL) == 0) {
      out += static_cast<char>(kFixExt4);
      out += static_cast<char>(kTimestampType);
      PutBE(out, packed, 4);
    } else {
      out += static_cast<char>(kFixExt8);
      out += static_cast<char>(kTimestampType);
      PutBE(out, packed, 8);
    }
    return;
  }
  out += static_cast<char>(kExt8);
  out += static_cast<char>(12);
  out += static_cast<char>(kTimestampType);
  PutBE(out, nsec, 4);
  // The cast keeps the two's complement bits, so -1 is written as eight 0xff bytes and the
  // reader's cast back restores it.
  PutBE(out, static_cast<uint64_t>(sec), 8);
}

class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Byte(uint8_t& b) {
    if (pos_ >= d_.size()) return false;
    b = static_cast<uint8_t>(d_[pos_++]);
    return true;
  }
  bool BE(int bytes, uint64_t& v) {
    v = 0;
    for (int i = 0; i < bytes; ++i) {
      uint8_t b;
      if (!Byte(b)) return false;
      v = (v << 8) | b;
    }
    return true;
  }
  bool Bytes(uint64_t n, std::string_view& out) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
    // stored length.
    if (n > d_.size() - pos_) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Str(std::string_view& out) {
    uint8_t m;
    if (!Byte(m)) return false;
    uint64_t n = 0;
    // A marker whose length bytes are cut short falls through the remaining tests to the final
    // false.
    if ((m & 0xe0) == kFixStr) n = m & 0x1f;
    else if (m == kStr8 && BE(1, n)) {}
    else if (m == kStr16 && BE(2, n)) {}
    else if (m == kStr32 && BE(4, n)) {}
    else return false;
    return Bytes(n, out);
  }
  bool Bin(std::string_view& out) {
    uint8_t m;
    if (!Byte(m)) return false;
    uint64_t n = 0;
    int width = m == kBin8 ? 1 : m == kBin16 ? 2 : m == kBin32 ? 4 : 0;
    if (width == 0 || !BE(width, n)) return false;
    return Bytes(n, out);
  }
  bool Time(ferrox::Time& t) {
    uint8_t m, type;
    if (!Byte(m)) return false;
    uint64_t len = 0;
    if (m == kFixExt4) len = 4;
    else if (m == kFixExt8) len = 8;
    else if (m == kExt8 && BE(1, len)) {}
    else return false;
    if (!Byte(type) || type != kTimestampType) return false;
    uint64_t a = 0, b = 0;
    switch (len) {
      case 4:
        if (!BE(4, a)) return false;
        t = ferrox::Time::FromUnix(static_cast<int64_t>(a), 0);
        return true;
      case 8:
        if (!BE(8, a)) return false;
        // Undoes the packing: the low 34 bits are seconds, the rest nanoseconds, so 2^34 + 5 gives
        // 5 s and 1 ns.
        t = ferrox::Time::FromUnix(static_cast<int64_t>(a & ((uint64_t{1} << 34) - 1)), static_cast<int64_t>(a >> 34));
        return true;
      case 12:
        if (!BE(4, a) || !BE(8, b)) return false;
        t = ferrox::Time::FromUnix(static_cast<int64_t>(b), static_cast<int64_t>(a));
        return true;
      default:
        return false;
    }
  }

 private:
  // A view: the bytes given to the constructor must outlive the reader and the views it hands out.
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  std::string out;
  out += static_cast<char>(kFixMap | 3);
  PutStr(out, "Hash");
  out += static_cast<char>(kBin8);
  out += static_cast<char>(record.Hash.size());
  out.append(reinterpret_cast<const char*>(record.Hash.data()), record.Hash.size());
  PutStr(out, "ETag");
  PutStr(out, record.ETag);
  PutStr(out, "Time");
  PutTime(out, record.Time);
  return out;
}

// Accepts the keys in whatever order; a repeated key overwrites the earlier value. A key missing
// from the map leaves its field in `out` as the caller passed it, so start from a fresh record. An
// unknown key fails, and bytes after the last entry are not looked at.
bool DecodeEtagWithHash(std::string_view data, EtagWithHash& out) {
  Reader r(data);
  uint8_t m;
  if (!r.Byte(m)) return false;
  uint64_t entries = 0;
  if ((m & 0xf0) == kFixMap) entries = m & 0x0f;
  else if (m == kMap16 && r.BE(2, entries)) {}
  else if (m == kMap32 && r.BE(4, entries)) {}
  else return false;
  for (uint64_t i = 0; i < entries; ++i) {
    std::string_view key;
    if (!r.Str(key)) return false;
    if (key == "Hash") {
      std::string_view bytes;
      // The length is checked before the copy because Hash is a fixed array.
      if (!r.Bin(bytes) || bytes.size() != out.Hash.size()) return false;
      std::copy(bytes.begin(), bytes.end(), out.Hash.begin());
    } else if (key == "ETag") {
      std::string_view s;
      if (!r.Str(s)) return false;
      out.ETag = std::string(s);
    } else if (key == "Time") {
      if (!r.Time(out.Time)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace ferrox::component::profile::cachefile
