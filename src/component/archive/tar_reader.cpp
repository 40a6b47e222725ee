// Gzip-compressed tar: 512-byte headers, each followed by its content padded to 512 bytes, all
// inside one gzip stream read on demand. Long names come from GNU "L" entries and pax "path"
// records; a pax "size" record overrides the header's.
#include <algorithm>
#include <array>
#include <optional>

#include "component/archive/inflater.hpp"
#include "component/archive/reader.hpp"

namespace ferrox::component::archive {
namespace {
namespace tar {

constexpr std::string_view kCutShort = "tar: the archive ends early";
constexpr std::string_view kBadHeader = "tar: invalid header";
constexpr std::string_view kBadPax = "tar: invalid pax record";
constexpr std::string_view kTooLong = "tar: extended header too long";

constexpr size_t kBlock = 512;
// A long name or a pax header beyond this is no archive the engine needs.
constexpr uint64_t kMaxExtended = 1 << 20;

// Tar writers pad the archive to a whole record (10 KiB by default).
constexpr uint64_t kMaxTrailer = 1 << 20;

using Block = std::array<char, kBlock>;

Error Fail(std::string_view text) { return Error::New(std::string(text)); }

std::string_view Field(const Block& b, size_t off, size_t len) {
  std::string_view f(b.data() + off, len);
  return f.substr(0, f.find('\0'));
}

// Octal, padded with spaces or NULs; or base-256 (first byte's high bit set) for large sizes.
std::optional<uint64_t> Number(const Block& b, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + off);
  uint64_t v = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative, or more than 64 bits
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = v << 8 | p[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = v << 3 | (p[i] - '0');
  }
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return v;
}

// The header's sum counts its own field as spaces; some writers summed signed bytes.
bool ChecksumHolds(const Block& b) {
  auto stored = Number(b, 148, 8);
  if (!stored) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<uint8_t>(b[i]);
    signed_sum += in_field ? ' ' : static_cast<int8_t>(b[i]);
  }
  return static_cast<int64_t>(*stored) == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

bool AllZero(const Block& b) { return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; }); }

struct Pax {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
Result<Pax> ParsePax(std::string_view text) {
  Pax pax;
  while (!text.empty()) {
    const size_t space = text.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 20) return Fail(kBadPax);
    uint64_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return Fail(kBadPax);
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > text.size() || text[len - 1] != '\n') return Fail(kBadPax);
    const std::string_view record = text.substr(space + 1, len - space - 2);
    text.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return Fail(kBadPax);
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    if (key == "path") pax.path = std::string(value);
    if (key == "size") {
      uint64_t n = 0;
      if (value.empty() || value.size() > 19) return Fail(kBadPax);
      for (char c : value) {
        if (c < '0' || c > '9') return Fail(kBadPax);
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      pax.size = n;
    }
  }
  return pax;
}

EntryType TypeOf(char flag, const std::string& name) {
  switch (flag) {
    case '0':
    case '7': return EntryType::kFile;
    // The oldest writers mark folders by a trailing slash alone.
    case '\0': return !name.empty() && name.back() == '/' ? EntryType::kFolder : EntryType::kFile;
    case '5': return EntryType::kFolder;
    case '2': return EntryType::kLink;
    default: return EntryType::kOther;
  }
}

class TarReader final : public Reader {
 public:
  explicit TarReader(std::string_view data) : stream_(Inflater::Format::kGzip, data) {}

  Result<bool> Next(Entry& entry) override {
    if (ended_) return false;
    if (Error e = Skip(left_ + Padding(size_))) return e;
    std::optional<std::string> long_name;
    Pax pax;
    for (;;) {
      Block b{};
      auto got = Fill(b.data(), kBlock);
      if (!got) return got.error();
      if (*got > 0 && *got < kBlock) return Fail(kCutShort);
      if (*got == 0 || AllZero(b)) {
        ended_ = true;
        if (Error e = Drain()) return e;
        return false;
      }
      if (!ChecksumHolds(b)) return Fail(kBadHeader);
      auto size = Number(b, 124, 12);
      if (!size) return Fail(kBadHeader);
      const char flag = b[156];
      // Headers about the next entry (a long link text and global records are of no use here).
      if (flag == 'L' || flag == 'x' || flag == 'K' || flag == 'g') {
        auto text = Extended(*size);
        if (!text) return text.error();
        if (flag == 'L') {
          long_name = text->substr(0, text->find('\0'));
        } else if (flag == 'x') {
          auto parsed = ParsePax(*text);
          if (!parsed) return parsed.error();
          pax = std::move(*parsed);
        }
        continue;
      }
      entry.name = pax.path ? *pax.path : long_name ? *long_name : NameOf(b);
      entry.type = TypeOf(flag, entry.name);
      auto mode = Number(b, 100, 8);
      if (!mode) return Fail(kBadHeader);
      entry.mode = static_cast<unsigned>(*mode & 0777);
      size_ = pax.size ? *pax.size : *size;
      // Link, folder and device headers carry no content whatever their size field says,
      // except in the GNU forms that hold data (sparse files, volume labels): those are passed over.
      if (entry.type == EntryType::kLink || entry.type == EntryType::kFolder || flag == '1' ||
          flag == '3' || flag == '4' || flag == '6') {
        size_ = 0;
      }
      entry.size = size_;
      left_ = size_;
      return true;
    }
  }

  Result<size_t> Read(char* buf, size_t size) override {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return size_t{0};
    auto got = Fill(buf, want);
    if (!got) return got.error();
    if (*got < want) return Fail(kCutShort);
    left_ -= want;
    return want;
  }

 private:
  static uint64_t Padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

  static std::string NameOf(const Block& b) {
    const std::string_view name = Field(b, 0, 100);
    // Only the POSIX form has the prefix field there; GNU's puts times in its place.
    const bool posix = std::string_view(b.data() + 257, 8) == std::string_view("ustar\0" "00", 8);
    const std::string_view prefix = posix ? Field(b, 345, 155) : std::string_view();
    return prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  }

  // As many bytes as asked, unless the stream ends first.
  Result<size_t> Fill(char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
      auto got = stream_.Read(buf + done, size - done);
      if (!got) return Error::Wrap("gzip", got.error());
      if (*got == 0) break;
      done += *got;
    }
    return done;
  }

  Error Skip(uint64_t n) {
    std::array<char, 16 * 1024> sink;
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sink.size()));
      auto got = Fill(sink.data(), step);
      if (!got) return got.error();
      if (*got < step) return Fail(kCutShort);
      n -= step;
    }
    return {};
  }

  // What follows the end (the rest of the last record, the gzip trailer) is read through so that
  // the stream's checksum is checked; a writer that pads beyond any record size is let be.
  Error Drain() {
    std::array<char, 16 * 1024> sink;
    for (uint64_t drained = 0; drained < kMaxTrailer;) {
      auto got = Fill(sink.data(), sink.size());
      if (!got) return got.error();
      if (*got < sink.size()) return {};
      drained += *got;
    }
    return {};
  }

  Result<std::string> Extended(uint64_t size) {
    if (size > kMaxExtended) return Fail(kTooLong);
    std::string text(size, '\0');
    auto got = Fill(text.data(), text.size());
    if (!got) return got.error();
    if (*got < size) return Fail(kCutShort);
    if (Error e = Skip(Padding(size))) return e;
    return text;
  }

  Inflater stream_;
  uint64_t size_ = 0;  // the current entry's content size
  uint64_t left_ = 0;  // its bytes not yet read
  bool ended_ = false;
};

}  // namespace tar
}  // namespace

Result<ReaderPtr> OpenTarGz(std::string_view data) { return ReaderPtr(std::make_unique<tar::TarReader>(data)); }

}  // namespace ferrox::component::archive
