// The zip and tar.gz readers: what the test's writer and common tools (Info-ZIP, plain and zip64,
// GNU tar in its three header forms) write comes back whole; a cut-off or damaged archive fails,
// and never reads back other content than was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "component/archive/reader.hpp"
#include "component/geodata/fixture.hpp"
#include "support/archive_writer.hpp"
#include "support/peer_process.hpp"

namespace ferrox::component::archive {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

struct Got {
  std::string name;
  EntryType type;
  unsigned mode;
  std::string content;
  bool operator==(const Got&) const = default;
};

// Every entry with its content, read in pieces of `piece` bytes.
Result<std::vector<Got>> ReadAll(Result<ReaderPtr> opened, size_t piece = 4096) {
  if (!opened) return opened.error();
  std::vector<Got> out;
  std::string buf(piece, '\0');
  for (;;) {
    Entry e;
    auto more = (*opened)->Next(e);
    if (!more) return more.error();
    if (!*more) return out;
    Got g{e.name, e.type, e.mode, {}};
    for (;;) {
      auto n = (*opened)->Read(buf.data(), buf.size());
      if (!n) return n.error();
      if (*n == 0) break;
      g.content.append(buf, 0, *n);
    }
    if (g.content.size() != e.size) return Error::New("size differs from the entry's");
    out.push_back(std::move(g));
  }
}

std::string Noise(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

const std::vector<ArchiveEntry> kEntries = {
    {"site/", "", ArchiveEntry::kFolder, 0755},
    {"site/index.html", "<html>hello</html>", ArchiveEntry::kFile, 0640},
    {"site/empty", "", ArchiveEntry::kFile, 0600},
    // Past every buffer: the inflater and the reads run many rounds.
    {"site/noise.bin", Noise(300 * 1024) + std::string(200 * 1024, 'a'), ArchiveEntry::kFile, 0755},
    {"site/link", "index.html", ArchiveEntry::kLink, 0777},
};

std::vector<Got> Expected(const std::vector<ArchiveEntry>& entries) {
  std::vector<Got> out;
  for (const auto& e : entries) {
    const EntryType type = e.type == ArchiveEntry::kFolder ? EntryType::kFolder
                           : e.type == ArchiveEntry::kLink ? EntryType::kLink
                                                           : EntryType::kFile;
    // A tar link's target lives in its header; a zip link's is its content.
    out.push_back({e.name, type, e.mode, e.content});
  }
  return out;
}

TEST(ArchiveReader, ReadsBackWhatWasWritten) {
  const std::string tar = test::TarOf(kEntries);
  struct Case {
    const char* name;
    std::string data;
    bool zip;
  };
  const std::vector<Case> cases = {
      {"zip, stored", test::ZipOf(kEntries, false), true},
      {"zip, deflated", test::ZipOf(kEntries, true), true},
      {"tar.gz", test::Gzip(tar), false},
      // gzip itself reads members one after another as one stream.
      {"tar.gz in two gzip members", test::Gzip(tar.substr(0, 1000)) + test::Gzip(tar.substr(1000)), false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{64 * 1024}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << piece);
      auto got = ReadAll(c.zip ? OpenZip(c.data) : OpenTarGz(c.data), piece);
      ASSERT_TRUE(got) << got.error().Message();
      std::vector<Got> want = Expected(kEntries);
      if (!c.zip) want.back().content.clear();
      EXPECT_EQ(*got, want);
    }
  }
}

// What common tools write: long names in each tar form, links, folders, zip64 records.
TEST(ArchiveReader, ReadsWhatCommonToolsWrite) {
  FERROX_REQUIRE_PROGRAM("zip");
  FERROX_REQUIRE_PROGRAM("tar");
  testgeo::TempDir dir;
  const fs::path root = dir.path();
  const std::string deep = "d/" + std::string(90, 'x') + "/" + std::string(60, 'y') + ".txt";
  const std::map<std::string, std::string> files = {
      {"d/a.txt", "first"}, {deep, Noise(70 * 1024)}, {"d/sub/b.txt", std::string(5000, 'b')}};
  for (const auto& [name, content] : files) {
    fs::create_directories((root / "in" / name).parent_path());
    testgeo::WriteFile(root / "in" / name, content);
  }
  fs::create_symlink("a.txt", root / "in/d/link");
  struct Case {
    const char* name;
    std::string command;  // run in the input folder, writes "out.zip"
    bool zip;
  };
  const std::vector<Case> cases = {
      {"Info-ZIP", "zip -qry ../out.zip d", true},
      // Sizes and the directory's place in zip64 records only.
      {"Info-ZIP, zip64", "zip -qry -fz ../out.zip d", true},
      {"GNU tar, gnu", "tar --format=gnu -czf ../out.zip d", false},
      {"GNU tar, pax", "tar --format=pax -czf ../out.zip d", false},
      // The long name fits ustar's prefix and name fields.
      {"GNU tar, ustar", "tar --format=ustar -czf ../out.zip d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "out.zip");
    const std::string command = "cd '" + (root / "in").string() + "' && " + c.command + " 2>&1";
    ASSERT_EQ(test::Shell(command).status, 0) << command;
    const std::string data = testgeo::ReadFile(root / "out.zip");
    auto got = ReadAll(c.zip ? OpenZip(data) : OpenTarGz(data));
    ASSERT_TRUE(got) << got.error().Message();
    std::map<std::string, std::string> seen;
    int links = 0;
    for (const Got& g : *got) {
      if (g.type == EntryType::kFile) seen[g.name] = g.content;
      if (g.type == EntryType::kLink) links += g.name == "d/link";
      if (g.type == EntryType::kFolder) EXPECT_EQ(g.name.back(), '/');
    }
    EXPECT_EQ(seen, files);
    EXPECT_EQ(links, 1);
  }
}

// Each form cut at every length fails: the gzip trailer is read too, past the tar's end.
TEST(ArchiveReader, EveryCutFails) {
  const std::vector<ArchiveEntry> small = {{"a/", "", ArchiveEntry::kFolder, 0755},
                                           {"a/one.txt", std::string(700, '1'), ArchiveEntry::kFile, 0644},
                                           {"a/two.txt", "two", ArchiveEntry::kFile, 0600}};
  for (bool zip : {true, false}) {
    const std::string data = zip ? test::ZipOf(small) : test::TarGzOf(small);
    ASSERT_TRUE(ReadAll(zip ? OpenZip(data) : OpenTarGz(data)));
    for (size_t len = 0; len < data.size(); ++len) {
      SCOPED_TRACE(testing::Message() << (zip ? "zip" : "tar.gz") << " cut to " << len << " of " << data.size());
      const std::string_view cut(data.data(), len);
      EXPECT_FALSE(ReadAll(zip ? OpenZip(cut) : OpenTarGz(cut)));
    }
  }
}

// Damage in one field: the read fails with the reader's word for it.
TEST(ArchiveReader, DamageFails) {
  const std::vector<ArchiveEntry> one = {{"f.txt", std::string(3000, 'f'), ArchiveEntry::kFile, 0644}};
  const std::string stored = test::ZipOf(one, false);
  const std::string deflated = test::ZipOf(one, true);
  const size_t central = stored.size() - 22 - 46 - 5;  // the directory entry of "f.txt"
  const size_t deflated_central = deflated.size() - 22 - 46 - 5;
  auto patch = [](std::string s, size_t at, std::string_view bytes) { return s.replace(at, bytes.size(), bytes); };
  const std::string tar = test::TarOf(one);
  // The first header with its sum made to hold again.
  auto resum = [](std::string t) {
    t.replace(148, 8, "        ");
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += static_cast<uint8_t>(t[i]);
    return t.replace(148, 6, fmt::format("{:06o}", sum));
  };
  struct Case {
    const char* name;
    std::string data;
    bool zip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stored content altered", patch(stored, 40, "g"), true, "zip: checksum error"},
      {"deflated content altered", patch(deflated, 36, "\xff\xff\xff"), true, "zip"},
      {"size larger than the content", patch(deflated, deflated_central + 24, "\xb9\x0b"), true,
       "zip: content size does not match its entry"},
      {"stored sizes differ", patch(stored, central + 20, "\xb7\x0b"), true, "zip: content size does not match its entry"},
      {"encrypted", patch(stored, central + 8, "\x01"), true, "zip: encrypted entries are not supported"},
      {"other method", patch(stored, central + 10, "\x0c"), true, "zip: unsupported compression method 12"},
      {"local header beyond the data", patch(stored, central + 42, "\xff\xff\xff\x0f"), true,
       "zip: damaged local header"},
      {"directory beyond the data", patch(stored, stored.size() - 6, "\xff\xff"), true, "zip: the archive ends early"},
      {"more entries than the directory holds", patch(stored, stored.size() - 12, "\x09"), true,
       "zip: not a valid zip file"},
      {"over several disks", patch(stored, stored.size() - 18, "\x01"), true,
       "zip: archives over several disks are not supported"},
      {"not a zip", "PK\x03\x04 and nothing more", true, "zip: not a valid zip file"},
      {"tar header sum wrong", test::Gzip(patch(tar, 148, "0000001")), false, "tar: invalid header"},
      {"tar size not a number", test::Gzip(resum(patch(tar, 124, "0000000009x"))), false, "tar: invalid header"},
      {"tar size beyond the data", test::Gzip(resum(patch(tar, 124, "00000100000"))), false,
       "tar: the archive ends early"},
      {"tar mode not a number", test::Gzip(resum(patch(tar, 100, "07x4"))), false, "tar: invalid header"},
      {"gzip trailer altered", patch(test::Gzip(tar), test::Gzip(tar).size() - 8, "\xde\xad"), false,
       "gzip: incorrect data check"},
      {"not gzip", std::string("\x1f\x8b\x08\x00", 4) + " and nothing more", false, "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAll(c.zip ? OpenZip(c.data) : OpenTarGz(c.data));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << got.error().Message();
  }
}

// Pax records override the header's name and size; a malformed record fails.
TEST(ArchiveReader, PaxRecords) {
  auto pax_then = [](std::string_view records, const ArchiveEntry& e) {
    std::string tar = test::TarOf({{"PaxHeader", std::string(records), static_cast<ArchiveEntry::Type>('x'), 0644}, e});
    return test::Gzip(tar);
  };
  const std::string long_name = std::string(150, 'n') + ".txt";
  const std::string record = fmt::format("{} path={}\n", long_name.size() + 10, long_name);
  auto got = ReadAll(OpenTarGz(pax_then(record, {"short", "body", ArchiveEntry::kFile, 0644})));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, long_name);
  EXPECT_EQ((*got)[0].content, "body");
  for (const char* bad : {"99 path=x\n", "5 path=x\n", "x path=y\n", "9 pathx\n\n"}) {
    SCOPED_TRACE(bad);
    auto refused = ReadAll(OpenTarGz(pax_then(bad, {"short", "body", ArchiveEntry::kFile, 0644})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tar: invalid pax record");
  }
}

}  // namespace
}  // namespace ferrox::component::archive
