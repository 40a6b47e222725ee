// The engine updater against a local nginx serving a channel's version file, a package and its
// ".sha256": a matching digest replaces a copy of a program and keeps a backup; a wrong or missing
// digest, a folder entry and a left-over work folder replace nothing; archive paths that escape
// the work folder are refused.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime/runtime.hpp"
#include "component/geodata/fixture.hpp"
#include "component/http/http.hpp"
#include "component/resource/nginx.hpp"
#include "component/updater/core.hpp"
#include "component/updater/geo.hpp"
#include "constant/version.hpp"
#include "support/archive_writer.hpp"
#include "support/co_run.hpp"
#include "support/digest.hpp"

namespace ferrox::component::updater {
namespace {

namespace fs = std::filesystem;
using testgeo::ReadFile;
using testgeo::WriteFile;

using ferrox::testing::RunOnEngine;

// Sets one mode for all entries, so the mode that tests later find on an installed program can be
// told apart from the archive's own.
std::string MakeZip(const std::vector<test::ArchiveEntry>& entries) {
  std::vector<test::ArchiveEntry> all = entries;
  for (auto& e : all) e.mode = 0755;
  return test::ZipOf(all);
}

// Writes a gzip file whose header carries a chosen original file name, which is the name
// UnpackCore is tested on.
std::string MakeGz(const std::string& stored_name, const std::string& content) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one; without it
  // there would be no header to hold a name.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header head{};
  // zlib keeps only a pointer to the name and reads it when deflate writes the header, so this
  // copy has to live until then. deflateSetHeader must come after deflateInit2 and before the
  // first deflate.
  std::string name = stored_name;
  head.name = reinterpret_cast<Bytef*>(name.data());
  deflateSetHeader(&zs, &head);
  // The extra 1024 bytes leave room for the header, the name and the trailer of the small contents
  // used here, so a single deflate call with Z_FINISH completes the stream.
  std::string out(content.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

using test::Sha256Hex;

// Gives each test a temporary folder with an nginx serving the release channel and an old program
// in bin/. A test calls Publish to set what the server offers, then Update, then looks at the
// program, the backup and the work folder.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-core-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string, not a literal.
    root_ = ::mkdtemp(tmpl.data());
    nginx_ = std::make_unique<testing::resource::Nginx>(root_ + "/nginx");
    ASSERT_TRUE(nginx_->Ready());
    fs::create_directories(root_ + "/nginx/www/release");
    fs::create_directories(root_ + "/bin");
    exe_ = root_ + "/bin/core";
    WriteFile(exe_, "old program");
    ::chmod(exe_.c_str(), 0750);
    // The downloader is set for the whole updater namespace, not for one CoreUpdater. It has to be
    // in place before the download below, and TearDown resets it.
    updater::SetDownloader(http::Downloader());
    // The first request reads the system's certificate pool; under the sanitizers on a loaded
    // machine that alone can outlast the version check's five seconds, so it is read here.
    ASSERT_TRUE(RunOnEngine(updater::Download(nginx_->Url("/file"))));
    // The first address is served from the www/release folder that Publish fills.
    updater_ = std::make_unique<CoreUpdater>(CoreChannels{nginx_->Url("/release/"), nginx_->Url("/alpha/")});
  }
  void TearDown() override {
    updater::SetDownloader({});
    // nginx keeps its files under root_, so it is stopped before the folder is removed. The
    // error_code form keeps a failed removal from throwing.
    nginx_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Publishes `version` with `package`; `digest` is the ".sha256" file's text (none when nullopt).
  void Publish(const std::string& version, const std::string& package, std::optional<std::string> digest) {
    const std::string dir = root_ + "/nginx/www/release/";
    // The extra line breaks check that the version text is trimmed; otherwise it would not lead to
    // the package name built below.
    WriteFile(dir + "version.txt", version + "\n\n");
    const std::string name = CorePackageName(version);
    WriteFile(dir + name, package);
    // Versions are published repeatedly within one test. Without this removal the "no digest file"
    // case would find the digest left by the case before it.
    fs::remove(dir + name + ".sha256");
    if (digest) WriteFile(dir + name + ".sha256", *digest);
  }
  Error Update(bool force = false) { return RunOnEngine(updater_->Update(exe_, "release", force)); }
  bool WorkDirGone() const { return !fs::exists(root_ + "/bin/zuna-update"); }

  std::string root_, exe_;
  std::unique_ptr<testing::resource::Nginx> nginx_;
  std::unique_ptr<CoreUpdater> updater_;
};

TEST(CoreUpdaterNames, ChannelChoice) {
  struct Case {
    std::string_view channel, version, want;
  };
  // A known channel name wins whatever its case and whatever the version. An empty or unknown name
  // falls back to the version: "alpha-2c4f1e" gives "alpha", "1.9" gives "release".
  const Case cases[] = {{"Alpha", "1.10.0", "alpha"},       {"RELEASE", "alpha-1", "release"},
                        {"", "1.10.0", "release"},          {"", "alpha-2c4f1e", "alpha"},
                        {"nightly", "alpha-x", "alpha"},    {"nightly", "1.9", "release"}};
  for (const Case& c : cases) EXPECT_EQ(ChooseCoreChannel(c.channel, c.version), c.want) << c.channel << " " << c.version;
  EXPECT_EQ(CorePackageName("1.2.3"), CoreStem() + "-1.2.3.zip");
  EXPECT_TRUE(CoreStem().starts_with("ferrox-linux-"));
}

TEST_F(CoreUpdaterTest, MatchingDigestReplacesTheProgramAndKeepsABackup) {
  // The program sits in a subfolder of the archive and is still expected to be found and
  // installed.
  const std::string package = MakeZip({{"dist/" + CoreUpdateExeName(), "new program"}, {"README", "x"}});
  // The digest file in the form sha256sum writes, upper case accepted.
  std::string digest = Sha256Hex(package);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Publish("1.10.1", package, digest + "  " + CorePackageName("1.10.1") + "\n");
  ASSERT_FALSE(Update());
  EXPECT_EQ(ReadFile(exe_), "new program");
  // 0750 is the mode SetUp gave the old program, while the archive entry says 0755, so this shows
  // that the replaced file's mode is carried over.
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_EQ(ReadFile(root_ + "/bin/zuna-backup/core"), "old program");
  EXPECT_TRUE(WorkDirGone());
}

TEST_F(CoreUpdaterTest, RefusalsReplaceNothing) {
  const std::string good = MakeZip({{CoreUpdateExeName(), "new program"}});
  const std::string folder_first = MakeZip({{"bin/", "", test::ArchiveEntry::kFolder}, {CoreUpdateExeName(), "x"}});
  const std::string other_name = MakeZip({{"other", "x"}});
  // 32 << 20 is 33554432 bytes, the very number in the expected error, so a package of exactly
  // that size is already refused. Its digest is correct, which leaves the size as the only reason.
  const std::string big(32 << 20, 'p');
  struct Case {
    const char* name;
    std::string version;
    // A reference keeps the 32 MiB package from being copied into the table. It must name a string
    // that outlives the table, as the locals above do.
    const std::string& package;
    std::optional<std::string> digest;  // the ".sha256" file; none when nullopt
    std::string want;                   // the error's text starts with this
  };
  const std::vector<Case> cases = {
      {"wrong digest", "1.10.1", good, Sha256Hex("something else"),
       "downloading: digest mismatch: the package has sha256 " + Sha256Hex(good)},
      {"no digest file", "1.10.1", good, std::nullopt, "downloading: digest file: unexpected status 404"},
      {"latest already", std::string(constant::kVersion), good, Sha256Hex(good),
       "update error: already using latest version 1.10.0"},
      {"folder first", "1.10.1", folder_first, Sha256Hex(folder_first),
       "unpacking: .zip unpack failed: the target file is a directory"},
      {"other program name", "1.10.1", other_name, Sha256Hex(other_name), "replacing: open "},
      {"package of 32 MiB", "1.10.1", big, Sha256Hex(big), "downloading: attempted to read more than 33554432 bytes"},
  };
  // The cases share one program file and stop at different stages, from the version check to the
  // final replacement. Since each must leave "old program" in place, the next case starts from the
  // same state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.version, c.package, c.digest);
    Error err = Update();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(ReadFile(exe_), "old program");
    EXPECT_TRUE(WorkDirGone());
  }
  // Forced, the running version is installed again.
  Publish(std::string(constant::kVersion), good, Sha256Hex(good));
  // The same version was refused as "latest already" in the table, so only the force flag makes
  // the difference here.
  ASSERT_FALSE(Update(true));
  EXPECT_EQ(ReadFile(exe_), "new program");
}

TEST_F(CoreUpdaterTest, LeftOverWorkFolderFailsOnceThenIsGone) {
  const std::string package = MakeZip({{CoreUpdateExeName(), "new program"}});
  Publish("1.10.1", package, Sha256Hex(package));
  // An existing work folder makes the updater's mkdir fail. The failed run still removes the
  // folder, which is why the second Update succeeds without any help from the test.
  fs::create_directories(root_ + "/bin/zuna-update");
  Error err = Update();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("downloading: mkdir error: ")) << err.Message();
  EXPECT_TRUE(WorkDirGone());
  EXPECT_FALSE(Update());
  EXPECT_EQ(ReadFile(exe_), "new program");
}

TEST(CoreUnpack, EscapingPathsAreRefused) {
  std::string tmpl = (fs::temp_directory_path() / "ferrox-unpack-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string work = root + "/work";
  fs::create_directories(work);
  struct Case {
    const char* name;
    std::string file, bytes, want, installed;  // `want` empty: success, `installed` is written
  };
  // "../evil" resolved from the work folder is root + "/evil", and a last element of ".." is root
  // itself; both lie outside. A gzip file without a stored name takes the package's name without
  // ".gz". Forty bytes of a zip lose the directory at its end, so it cannot be opened.
  const std::vector<Case> cases = {
      {"gz stored name climbing", "p.gz", MakeGz("../evil", "x"), ".gz unpack failed: invalid file path: " + root + "/evil", ""},
      {"gz stored name", "p.gz", MakeGz("prog", "gz program"), "", "prog"},
      {"gz without a name", "pkg.gz", MakeGz("", "plain"), "", "pkg"},
      {"zip entry ending in ..", "p.zip", MakeZip({{"a/..", "x"}}), ".zip unpack failed: invalid file path: " + root, ""},
      // Only the last element of a zip entry's name is used, so a climbing name lands inside.
      {"zip entry climbing", "p.zip", MakeZip({{"../../prog2", "zip program"}}), "", "prog2"},
      {"cut-off zip", "p.zip", MakeZip({{"prog", "x"}}).substr(0, 40),
       ".zip unpack failed: open zip archive " + root + "/p.zip: zip: not a valid zip file", ""},
      {"unknown extension", "p.tar", "x", "unknown package extension", ""},
  };
  // The work folder is shared by all cases, but the successful ones install different names
  // ("prog", "pkg", "prog2"), so a file left by one cannot satisfy the check of another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = root + "/" + c.file;
    WriteFile(pkg, c.bytes);
    // 0700 differs from the 0755 stored in the zip entries, so the permission check below shows
    // that the mode passed in is the one applied.
    Error err = UnpackCore(work, pkg, 0700);
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_FALSE(ReadFile(work + "/" + c.installed).empty());
      EXPECT_EQ(fs::status(work + "/" + c.installed).permissions() & fs::perms::all, static_cast<fs::perms>(0700));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  // The error text alone would not show that nothing was written before the refusal, so the target
  // outside the work folder is checked as well.
  EXPECT_FALSE(fs::exists(root + "/evil"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace ferrox::component::updater
