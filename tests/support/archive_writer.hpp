// Zip and gzip-compressed tar archives written in the test, for the readers and the updaters:
// the plainest form of each (Unix modes, ustar headers, one deflate stream), which the archive
// tests also check against archives that Info-ZIP, GNU tar and Python write.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ferrox::test {

struct ArchiveEntry {
  enum Type : char { kFile = '0', kFolder = '5', kLink = '2' };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  Type type = kFile;
  unsigned mode = 0644;
};

namespace archive_detail {

inline void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
}
inline void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// `window_bits` as deflateInit2 takes them: -15 bare, 31 gzip.
inline std::string Deflate(std::string_view in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline uint32_t UnixType(ArchiveEntry::Type t) {
  return t == ArchiveEntry::kFolder ? 0040000 : t == ArchiveEntry::kLink ? 0120000 : 0100000;
}

}  // namespace archive_detail

// Entries stored (method 0) or deflated (method 8), made on Unix with their modes.
inline std::string ZipOf(const std::vector<ArchiveEntry>& entries, bool deflate = true) {
  using namespace archive_detail;
  std::string out, central;
  for (const ArchiveEntry& e : entries) {
    const bool packed = deflate && e.type == ArchiveEntry::kFile;
    const std::string data = packed ? Deflate(e.content, -MAX_WBITS) : e.content;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                                     static_cast<uInt>(e.content.size())));
    auto common = [&](std::string& h) {
      Put16(h, 20);                 // version needed
      Put16(h, 0);                  // flags
      Put16(h, packed ? 8 : 0);     // method
      Put16(h, 0);                  // time
      Put16(h, 0x21);               // date: 1980-01-01
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(data.size()));
      Put32(h, static_cast<uint32_t>(e.content.size()));
      Put16(h, static_cast<uint32_t>(e.name.size()));
      Put16(h, 0);                  // extra field
    };
    const uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    common(out);
    out += e.name;
    out += data;
    Put32(central, 0x02014b50);
    Put16(central, 3 << 8 | 20);    // made on Unix
    common(central);
    Put16(central, 0);              // comment
    Put16(central, 0);              // disk
    Put16(central, 0);              // internal attributes
    Put32(central, (UnixType(e.type) | e.mode) << 16);
    Put32(central, offset);
    central += e.name;
  }
  const uint32_t directory = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, directory);
  Put16(out, 0);
  return out;
}

// The ustar stream of `entries` (names up to 100 bytes), before compression.
inline std::string TarOf(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  for (const ArchiveEntry& e : entries) {
    std::string h(512, '\0');
    // Folders and links have no content; every other type (pax and GNU headers too) has.
    const bool file = e.type != ArchiveEntry::kFolder && e.type != ArchiveEntry::kLink;
    auto field = [&h](size_t off, std::string_view v) { h.replace(off, v.size(), v); };
    field(0, e.name.substr(0, 100));
    field(100, fmt::format("{:07o}", e.mode));
    field(108, "0000000");
    field(116, "0000000");
    field(124, fmt::format("{:011o}", file ? e.content.size() : 0));
    field(136, "00000000000");
    field(148, "        ");
    h[156] = static_cast<char>(e.type);
    if (e.type == ArchiveEntry::kLink) field(157, e.content.substr(0, 100));
    field(257, std::string_view("ustar\0" "00", 8));
    unsigned sum = 0;
    for (char c : h) sum += static_cast<uint8_t>(c);
    field(148, fmt::format("{:06o}", sum));
    h[154] = '\0';
    out += h;
    if (!file) continue;
    out += e.content;
    out.append((512 - e.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline std::string Gzip(std::string_view data) { return archive_detail::Deflate(data, 16 + MAX_WBITS); }

inline std::string TarGzOf(const std::vector<ArchiveEntry>& entries) { return Gzip(TarOf(entries)); }

}  // namespace ferrox::test
