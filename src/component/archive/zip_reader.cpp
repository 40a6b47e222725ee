// Zip: the central directory at the end names every entry and where its local header lies; the
// content follows that local header. Zip64 records are read where the plain fields overflow.
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "component/archive/inflater.hpp"
#include "component/archive/reader.hpp"

namespace ferrox::component::archive {
namespace {
// Named apart: unity batches join these files into one translation unit.
namespace zip {

constexpr std::string_view kNoDirectory = "zip: not a valid zip file";
constexpr std::string_view kCutShort = "zip: the archive ends early";
constexpr std::string_view kMultiDisk = "zip: archives over several disks are not supported";
constexpr std::string_view kBadEntry = "zip: damaged directory entry";
constexpr std::string_view kBadLocal = "zip: damaged local header";
constexpr std::string_view kEncrypted = "zip: encrypted entries are not supported";
constexpr std::string_view kSizeMismatch = "zip: content size does not match its entry";
constexpr std::string_view kChecksum = "zip: checksum error";

// Signatures are compared with little-endian U32 reads, so 0x06054b50 matches the bytes 50 4b 05
// 06 in the data.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Sizes of the fixed parts only. Names, extra fields and comments follow them, with lengths given
// inside the fixed part.
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
// The systems whose external attributes carry a Unix mode in their upper half.
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostMac = 19;
// Unix file types, written here: the Windows headers know none of them.
constexpr uint32_t kUnixType = 0170000;
constexpr uint32_t kUnixFile = 0100000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint32_t kUnixLink = 0120000;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosFolder = 0x10;

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

// Little-endian fields at checked offsets of a byte range.
struct Bytes {
  std::string_view data;
  // Written as a subtraction so that a huge offset cannot wrap: with 100 bytes, Has(90, 20)
  // compares 20 with 10 and fails. The readers below check nothing themselves, so a range has to
  // be proved before they are called.
  bool Has(uint64_t off, uint64_t n) const { return off <= data.size() && n <= data.size() - off; }
  uint16_t U16(size_t off) const {
    return static_cast<uint16_t>(Byte(off) | Byte(off + 1) << 8);
  }
  uint32_t U32(size_t off) const { return U16(off) | static_cast<uint32_t>(U16(off + 2)) << 16; }
  uint64_t U64(size_t off) const { return U32(off) | static_cast<uint64_t>(U32(off + 4)) << 32; }
  // The cast keeps a byte of 0x80 or more from being sign-extended and spoiling the bits it is
  // combined with.
  unsigned Byte(size_t off) const { return static_cast<uint8_t>(data[off]); }
};

struct Directory {
  uint64_t count = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The end record: the last signature whose comment reaches exactly to the end of the data.
std::optional<size_t> FindEnd(Bytes b) {
  if (b.data.size() < kEndSize) return std::nullopt;
  // The comment length is a 16-bit field, so the record starts at most 65535 bytes before the last
  // place it fits. For 100000 bytes the search covers offsets 99978 down to 34443.
  const size_t lowest = b.data.size() - kEndSize > 0xffff ? b.data.size() - kEndSize - 0xffff : 0;
  // The test comes before the decrement, so the body sees size - 22 first and `lowest` last, and
  // the unsigned counter ends properly even when `lowest` is 0.
  for (size_t at = b.data.size() - kEndSize + 1; at-- > lowest;) {
    if (b.U32(at) == kEndSig && at + kEndSize + b.U16(at + 20) == b.data.size()) return at;
  }
  return std::nullopt;
}

// The locator must sit directly before the plain end record at `end`; it gives the offset of the
// zip64 end record, which is range-checked before it is read.
Result<Directory> ReadZip64End(Bytes b, size_t end) {
  if (end < kEnd64LocatorSize || b.U32(end - kEnd64LocatorSize) != kEnd64LocatorSig) return Fail(kNoDirectory);
  const uint64_t at = b.U64(end - kEnd64LocatorSize + 8);
  if (!b.Has(at, kEnd64Size) || b.U32(at) != kEnd64Sig) return Fail(kNoDirectory);
  if (b.U32(at + 16) != 0 || b.U32(at + 20) != 0) return Fail(kMultiDisk);
  // Directory order is count, offset, size, while the record stores the size (at 40) before the
  // offset (at 48).
  return Directory{b.U64(at + 32), b.U64(at + 48), b.U64(at + 40)};
}

Result<Directory> ReadDirectory(Bytes b) {
  auto end = FindEnd(b);
  if (!end) return Fail(kNoDirectory);
  Directory dir{b.U16(*end + 10), b.U32(*end + 16), b.U32(*end + 12)};
  // One field of all ones is enough to replace all three values by the zip64 ones. The disk
  // numbers are then checked in ReadZip64End instead of the branch below.
  if (dir.count == 0xffff || dir.offset == 0xffffffff || dir.size == 0xffffffff) {
    auto dir64 = ReadZip64End(b, *end);
    if (!dir64) return dir64.error();
    dir = *dir64;
  } else if (b.U16(*end + 4) != 0 || b.U16(*end + 6) != 0) {
    return Fail(kMultiDisk);
  }
  // This also guarantees that offset + size does not overflow, which ZipReader relies on when it
  // computes end_.
  if (!b.Has(dir.offset, dir.size)) return Fail(kCutShort);
  // Each entry takes at least its fixed part: a count beyond that is a lie.
  if (dir.count > dir.size / kCentralSize) return Fail(kNoDirectory);
  return dir;
}

struct Located {
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t size = 0;
  uint64_t local = 0;
};

// The zip64 extra field holds, in this order, the fields whose plain form is all ones.
bool ApplyZip64(Bytes extra, Located& at, bool size_wide, bool packed_wide, bool local_wide) {
  for (size_t off = 0; extra.Has(off, 4);) {
    const uint16_t id = extra.U16(off);
    const uint16_t len = extra.U16(off + 2);
    if (!extra.Has(off + 4, len)) return false;
    if (id == kZip64Extra) {
      Bytes field{extra.data.substr(off + 4, len)};
      size_t pos = 0;
      // Only the wide fields take up room. If size and local are wide but packed is not, size is
      // read from bytes 0-7 and local from bytes 8-15.
      const std::pair<bool, uint64_t*> fields[] = {{size_wide, &at.size}, {packed_wide, &at.packed}, {local_wide, &at.local}};
      for (auto [wide, value] : fields) {
        if (!wide) continue;
        if (!field.Has(pos, 8)) return false;
        *value = field.U64(pos);
        pos += 8;
      }
      return true;
    }
    off += 4 + len;
  }
  // Without a zip64 field the entry is good only if no plain value was all ones.
  return !size_wide && !packed_wide && !local_wide;
}

EntryType TypeOf(const std::string& name, uint8_t host, uint32_t attrs, unsigned& mode) {
  // The shift binds tighter than the mask. Attributes 0x81a40000 give 0100644: a regular file with
  // mode 0644. A zero type falls through to the DOS attributes below.
  const bool unix_mode = (host == kHostUnix || host == kHostMac) && (attrs >> 16 & kUnixType) != 0;
  const bool folder_name = !name.empty() && name.back() == '/';
  if (unix_mode) {
    mode = attrs >> 16 & 0777;
    switch (attrs >> 16 & kUnixType) {
      case kUnixFile: return folder_name ? EntryType::kFolder : EntryType::kFile;
      case kUnixFolder: return EntryType::kFolder;
      case kUnixLink: return EntryType::kLink;
      default: return EntryType::kOther;
    }
  }
  const bool folder = folder_name || (attrs & kDosFolder) != 0;
  mode = folder ? 0777 : 0666;
  // Clears the write bits: a read-only file gets 0444, a read-only folder 0555.
  if (attrs & kDosReadOnly) mode &= ~0222u;
  return folder ? EntryType::kFolder : EntryType::kFile;
}

// Walks the directory forward once. Next takes the metadata from the directory and finds the
// content; Read then delivers it while keeping a running size and checksum.
class ZipReader final : public Reader {
 public:
  ZipReader(std::string_view data, Directory dir)
      : data_{data}, next_(dir.offset), left_(dir.count), end_(dir.offset + dir.size) {}

  Result<bool> Next(Entry& entry) override {
    // Read chooses its path by whether an inflater is set, so one left from a deflated entry would
    // be used for a following stored one. Unread content is simply dropped, unchecked, since the
    // directory leads to the next entry.
    inflater_.reset();
    content_ = {};
    if (left_ == 0) return false;
    --left_;
    Located at;
    if (Error e = ReadCentral(entry, at)) return e;
    if (Error e = Locate(at)) return e;
    entry.size = at.size;
    want_ = at;
    produced_ = 0;
    crc_ = crc32(0, nullptr, 0);
    if (at.method == kDeflated) inflater_.emplace(Inflater::Format::kRaw, content_);
    return true;
  }

  Result<size_t> Read(char* buf, size_t size) override {
    // Past this point n == 0 means the end of the content, so an empty request in mid-entry would
    // be reported as a size mismatch.
    if (size == 0) return size_t{0};
    size_t n = 0;
    if (inflater_) {
      auto got = inflater_->Read(buf, size);
      if (!got) return Error::Wrap("zip", got.error());
      n = *got;
    } else {
      n = std::min<size_t>(size, content_.size());
      std::copy_n(content_.data(), n, buf);
      content_.remove_prefix(n);
    }
    // produced_ never exceeds want_.size, so the subtraction cannot wrap. Content that outgrows
    // its stated size fails here rather than at its end.
    if (n > want_.size - produced_) return Fail(kSizeMismatch);
    produced_ += n;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), n);
    // The final checks run only on the call that yields 0. A caller that stops after exactly
    // entry.size bytes has not had the checksum verified.
    if (n == 0) {
      if (produced_ != want_.size) return Fail(kSizeMismatch);
      if (crc_ != want_.crc) return Fail(kChecksum);
    }
    return n;
  }

 private:
  Error ReadCentral(Entry& entry, Located& at) {
    // next_ stays at or below end_, which lies within the data, so the sum cannot overflow and the
    // fixed part is readable.
    if (next_ + kCentralSize > end_ || data_.U32(next_) != kCentralSig) return Fail(kBadEntry);
    // The upper byte of this field names the host system, which decides how TypeOf reads the
    // attributes.
    const uint8_t host = static_cast<uint8_t>(data_.U16(next_ + 4) >> 8);
    const uint16_t flags = data_.U16(next_ + 8);
    at.method = data_.U16(next_ + 10);
    at.crc = data_.U32(next_ + 16);
    at.packed = data_.U32(next_ + 20);
    at.size = data_.U32(next_ + 24);
    const size_t name_len = data_.U16(next_ + 28);
    const size_t extra_len = data_.U16(next_ + 30);
    const size_t comment_len = data_.U16(next_ + 32);
    const uint32_t attrs = data_.U32(next_ + 38);
    at.local = data_.U32(next_ + 42);
    const uint64_t total = kCentralSize + name_len + extra_len + comment_len;
    // Must precede the name and extra field reads, as it proves that both lie inside the
    // directory.
    if (total > end_ - next_) return Fail(kBadEntry);
    entry.name.assign(data_.data.substr(next_ + kCentralSize, name_len));
    Bytes extra{data_.data.substr(next_ + kCentralSize + name_len, extra_len)};
    if (!ApplyZip64(extra, at, at.size == 0xffffffff, at.packed == 0xffffffff, at.local == 0xffffffff)) {
      return Fail(kBadEntry);
    }
    // Moved before the checks below, so after an encrypted or unsupported entry another call to
    // Next goes on with the following one.
    next_ += total;
    if (flags & 1) return Fail(kEncrypted);
    if (at.method != kStored && at.method != kDeflated) {
      return Error::Format("zip: unsupported compression method {}", at.method);
    }
    // Stored content is copied as it is, so both sizes must agree. The comparison needs the values
    // after ApplyZip64 has widened them.
    if (at.method == kStored && at.packed != at.size) return Fail(kSizeMismatch);
    entry.type = TypeOf(entry.name, host, attrs, entry.mode);
    return {};
  }

  // The content lies after the local header, whose name and extra field may differ in length
  // from the directory's.
  Error Locate(const Located& at) {
    if (!data_.Has(at.local, kLocalSize) || data_.U32(at.local) != kLocalSig) return Fail(kBadLocal);
    // A header at 1000 with an 8-byte name and 20 bytes of extra field puts the content at 1058.
    // The start may fall past the data, which the next check catches.
    const uint64_t start = at.local + kLocalSize + data_.U16(at.local + 26) + data_.U16(at.local + 28);
    if (!data_.Has(start, at.packed)) return Fail(kCutShort);
    content_ = data_.data.substr(start, at.packed);
    return {};
  }

  Bytes data_;
  uint64_t next_;
  uint64_t left_;
  uint64_t end_;
  Located want_;
  // For a stored entry this shrinks as Read copies from it; for a deflated one the inflater
  // advances its own view.
  std::string_view content_;
  std::optional<Inflater> inflater_;
  uint64_t produced_ = 0;
  uLong crc_ = 0;
};

}  // namespace zip
}  // namespace

// Only the end records are examined here; damage in a single entry shows up later, from Next or
// Read.
Result<ReaderPtr> OpenZip(std::string_view data) {
  auto dir = zip::ReadDirectory(zip::Bytes{data});
  if (!dir) return dir.error();
  return ReaderPtr(std::make_unique<zip::ZipReader>(data, *dir));
}

}  // namespace ferrox::component::archive
