// Installing the dashboard from zip and gzip-compressed tar archives built here, through a fake
// download; entries that would leave the folder are refused and the installed dashboard stays.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "component/updater/geo.hpp"
#include "component/updater/ui.hpp"
#include "constant/path.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime/runtime.hpp"
#include "support/archive_writer.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::updater {
namespace {

namespace fs = std::filesystem;

using ferrox::testing::RunOnEngine;

using Entry = test::ArchiveEntry;

std::string MakeArchive(bool zip, const std::vector<Entry>& entries) {
  return zip ? test::ZipOf(entries) : test::TarGzOf(entries);
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UIUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-ui-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    old_home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(home_);
    SetDownloader([this](std::string url, std::chrono::seconds) -> Task<Result<geodata::HttpResponse>> {
      urls_.push_back(url);
      co_return response_;
    });
  }
  void TearDown() override {
    SetDownloader({});
    constant::path().SetHomeDir(old_home_);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Error Install(const std::string& body, int status = 200) {
    response_ = geodata::HttpResponse{status, body};
    auto ui = NewUiUpdater("", "http://127.0.0.1:1/ui.zip", "");
    return RunOnEngine(ui->DownloadUI());
  }

  std::string home_, old_home_;
  geodata::HttpResponse response_;
  std::vector<std::string> urls_;
};

TEST_F(UIUpdaterTest, InstallsBothArchiveKindsWithoutTheirSingleRoot) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const std::string archive = MakeArchive(zip, {{"dist/", "", Entry::kFolder, 0755},
                                                  {"dist/index.html", "<html>" + std::to_string(zip)},
                                                  {"dist/assets/app.js", "js"},
                                                  {"dist/link", "/etc/passwd", Entry::kLink}});
    ASSERT_FALSE(Install(archive));
    const fs::path ui = fs::path(home_) / "ui";
    EXPECT_EQ(Read(ui / "index.html"), "<html>" + std::to_string(zip));
    EXPECT_EQ(Read(ui / "assets" / "app.js"), "js");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ui / "link")));
    EXPECT_FALSE(fs::exists(fs::path(home_) / "downloadUI.tmp"));
  }
  // Two top-level entries are installed as they are.
  ASSERT_FALSE(Install(MakeArchive(true, {{"a.txt", "a"}, {"b/c.txt", "c"}})));
  EXPECT_EQ(Read(fs::path(home_) / "ui" / "a.txt"), "a");
  EXPECT_EQ(Read(fs::path(home_) / "ui" / "b" / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(fs::path(home_) / "ui" / "index.html"));  // the folder was emptied first
}

TEST_F(UIUpdaterTest, RefusalsLeaveTheDashboardInPlace) {
  ASSERT_FALSE(Install(MakeArchive(false, {{"index.html", "old"}})));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  const std::string tmp = constant::JoinPath({home_, "downloadUI.tmp"});
  const std::vector<Case> cases = {
      {"climbing zip entry", MakeArchive(true, {{"ok.txt", "x"}, {"../../escape.txt", "x"}}), 200,
       "can't extract compressed file: invalid file path: " + constant::JoinPath({tmp, "../../escape.txt"})},
      {"climbing tar entry", MakeArchive(false, {{"../escape.txt", "x"}}), 200,
       "can't extract compressed file: invalid file path: " + constant::JoinPath({tmp, "../escape.txt"})},
      {"three bytes", "PK\x03", 200, "can't extract compressed file: unknown or unsupported file type"},
      {"no signature", "<html>not found</html>", 200, "can't extract compressed file: unknown or unsupported file type"},
      {"not found status", MakeArchive(true, {{"index.html", "new"}}), 404, "can't download file: unexpected status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Install(c.body, c.status);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(fs::exists(fs::path(home_).parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(fs::path(home_) / "escape.txt"));
    EXPECT_FALSE(fs::exists(fs::path(home_) / "downloadUI.tmp"));
    EXPECT_EQ(Read(fs::path(home_) / "ui" / "index.html"), "old");
  }
  // An absolute entry name is taken below the folder, as any other.
  ASSERT_FALSE(Install(MakeArchive(false, {{"/etc/abs.txt", "x"}, {"index.html", "new"}})));
  EXPECT_EQ(Read(fs::path(home_) / "ui" / "etc" / "abs.txt"), "x");
}

TEST_F(UIUpdaterTest, AutomaticDownloadOnlyIntoAnEmptyConfiguredFolder) {
  response_ = geodata::HttpResponse{200, MakeArchive(true, {{"index.html", "auto"}})};
  // Without external-ui and external-ui-name: never automatic.
  auto off = NewUiUpdater("", "http://127.0.0.1:1/ui.zip", "");
  RunOnEngine(off->AutoDownloadUI());
  EXPECT_TRUE(urls_.empty());
  auto on = NewUiUpdater("dash", "http://127.0.0.1:1/ui.zip", "v1");
  EXPECT_EQ(on->Path(), home_ + "/dash/v1");
  RunOnEngine(on->AutoDownloadUI());
  EXPECT_EQ(Read(fs::path(home_) / "dash" / "v1" / "index.html"), "auto");
  // A folder holding anything is left alone.
  RunOnEngine(on->AutoDownloadUI());
  EXPECT_EQ(urls_.size(), 1u);
}

}  // namespace
}  // namespace ferrox::component::updater
