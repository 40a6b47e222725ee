/*
 * Finds one named entry in a list file and returns its raw bytes, reading other entries only as
 * far as their names. Decode opens the file and takes its size, then Walk steps through tag, entry
 * length, tag, name length and name, and either seeks back to read the whole entry or seeks on to
 * the next one. The steps share the stream's position, and ReadExact checks it against the size
 * before it allocates.
 */
#include "component/geodata/memconservative/decode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "component/geodata/loader.hpp"

namespace ferrox::component::geodata::memconservative {
namespace {

constexpr unsigned char kEntryTag = 0x0A;  // field 1, length-delimited
constexpr size_t kMaxVarintBytes = 10;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Each byte gives seven bits, lowest group first: 0xAC 0x02 is 0x2C + (2 << 7) = 300. *out is
// written only on success.
bool DecodeVarint(const std::string& buf, uint64_t* out) {
  if (buf.empty() || buf.size() > kMaxVarintBytes) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    const auto b = static_cast<uint8_t>(buf[i]);
    // The tenth byte lands at shift 63, where a single bit is left.
    if (i == kMaxVarintBytes - 1 && b > 1) return false;  // overflows 64 bits
    v |= uint64_t{b & 0x7fu} << (7 * i);
  }
  *out = v;
  return true;
}

class Walk {
 public:
  // Borrows the stream: the caller keeps it open during Run and closes it afterwards.
  Walk(std::FILE* f, int64_t size) : f_(f), size_(size) {}

  // For 0A 07 0A 02 "CN" and three more bytes, entry_len is 7, name_len 2 and name_varint_len 1,
  // so 4 bytes of the entry are consumed once the name is read. A match seeks back 4 and reads 7;
  // a miss seeks on 3, to the next entry's tag.
  Result<std::string> Run(std::string_view code) {
    int state = 1;
    uint64_t n_next = 1;
    std::string varint;
    // Tells the two varints apart: false while the entry length is read, true while the name
    // length is.
    bool inner = false;
    uint64_t entry_len = 0, name_len = 0, name_varint_len = 0;
    std::string buf;
    for (;;) {
      if (Error err = ReadExact(n_next, &buf)) return err;
      switch (state) {
        case 1:
        case 3:
          if (static_cast<unsigned char>(buf[0]) != kEntryTag) return ErrInvalidGeodataFile();
          n_next = 1;
          ++state;
          break;
        case 2:
        case 4: {
          varint += buf[0];
          if (static_cast<unsigned char>(buf[0]) > 0x7f) {
            if (varint.size() >= kMaxVarintBytes) return ErrInvalidGeodataVarint();
            break;  // the varint goes on
          }
          uint64_t v = 0;
          if (!DecodeVarint(varint, &v)) return ErrInvalidGeodataVarint();
          const uint64_t v_len = varint.size();
          // Without this the name length would be decoded with the entry length's bytes in front
          // of it.
          varint.clear();
          if (!inner) {
            inner = true;
            entry_len = v;
            n_next = 1;
          } else {
            inner = false;
            name_len = v;
            name_varint_len = v_len;
            // The name must lie inside its entry: anything else would seek backwards below.
            if (entry_len < 1 + name_varint_len || entry_len - 1 - name_varint_len < name_len) {
              return ErrInvalidGeodataFile();
            }
            // May be 0 for an empty name; ReadExact then yields an empty string without reading.
            n_next = name_len;
          }
          ++state;
          break;
        }
        case 5: {
          const uint64_t consumed = 1 + name_varint_len + name_len;
          if (SameListName(buf, code)) {
            std::fseek(f_, -static_cast<long>(consumed), SEEK_CUR);
            n_next = entry_len;
            state = 6;
          } else {
            std::fseek(f_, static_cast<long>(entry_len - consumed), SEEK_CUR);
            n_next = 1;
            state = 1;
          }
          break;
        }
        default:
          return buf;
      }
    }
  }

 private:
  // Exactly n bytes: end of file before the first is "code not found", fewer is a short read.
  Error ReadExact(uint64_t n, std::string* out) {
    const long pos = std::ftell(f_);
    if (pos < 0) return ErrFailedToReadBytes();
    if (n == 0) {
      out->clear();
      return {};
    }
    if (pos >= size_) return ErrCodeNotFound();
    // Tested before the resize, so a false length cannot ask for more memory than the file has
    // bytes left.
    if (n > static_cast<uint64_t>(size_ - pos)) return ErrFailedToReadExpectedLen();
    out->resize(n);
    const size_t got = std::fread(out->data(), 1, n, f_);
    // The size was taken earlier, so a file that has shrunk since, or a read error, still shows up
    // here.
    if (got == 0) return std::ferror(f_) ? ErrFailedToReadBytes() : ErrCodeNotFound();
    if (got < n) return ErrFailedToReadExpectedLen();
    return {};
  }

  std::FILE* f_;
  int64_t size_;
};

}  // namespace

// Each sentinel is a function-local static: built on first use, then the same object for every
// caller.
const Error& ErrCodeNotFound() {
  static const Error kErr = Error::Sentinel("code not found");
  return kErr;
}
const Error& ErrFailedToReadBytes() {
  static const Error kErr = Error::Sentinel("failed to read bytes");
  return kErr;
}
const Error& ErrFailedToReadExpectedLen() {
  static const Error kErr = Error::Sentinel("failed to read expected length of bytes");
  return kErr;
}
const Error& ErrInvalidGeodataFile() {
  static const Error kErr = Error::Sentinel("invalid geodata file");
  return kErr;
}
const Error& ErrInvalidGeodataVarint() {
  static const Error kErr = Error::Sentinel("invalid geodata varint length");
  return kErr;
}

Result<std::string> Decode(const std::string& path, std::string_view code) {
  File f(std::fopen(path.c_str(), "rbe"));
  struct stat st {};
  // The null test comes first because fileno needs an open stream. Either failure leaves its cause
  // in errno.
  if (!f || ::fstat(::fileno(f.get()), &st) != 0) {
    const Error why = Error::FromErrno(errno);
    return Error::Format("failed to open file: {}, base error: open {}: {}", path, path, why.Message());
  }
  return Walk(f.get(), st.st_size).Run(code);
}

}  // namespace ferrox::component::geodata::memconservative
