/*
 * Tests how file locations are worked out under a home directory and which paths count as
 * permitted. MakePath gives a Path a fixed home plus optional SAFE_PATHS and skip settings, so the
 * checks do not depend on the machine's environment. TempDir provides a real directory for the
 * lookups that read the disk. Those lookups remember the names they find, so the order of steps in
 * the database test matters.
 */
#include "constant/path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ferrox::constant {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array. The result is then copied into dir_, which outlives it.
    char tmpl[] = "/tmp/ferrox-path-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  const std::string& str() const { return dir_; }
  void Touch(const std::string& name) const { std::ofstream(dir_ + "/" + name) << "x"; }

 private:
  std::string dir_;
};

std::unique_ptr<Path> MakePath(std::string home, std::optional<std::string> safe_paths = {},
                               std::optional<std::string> skip = {}) {
  PathEnvironment env;
  env.safe_paths = std::move(safe_paths);
  env.skip_safe_path_check = std::move(skip);
  auto p = std::make_unique<Path>(env);
  p->SetHomeDir(std::move(home));
  return p;
}

TEST(Path, SafePathTable) {
  auto p = MakePath("/home/u/.config/ferrox", "/srv/a:rel/dir");
  struct Case {
    const char* path;
    bool safe;
  };
  // Paths are compared after "." and ".." are worked out, and by whole components: "sub/../x"
  // style detours are fine while they end inside, whereas "ferrox-other" and "/srv/ab" share the
  // leading text of a permitted directory but lie outside it.
  const Case cases[] = {
      {"/home/u/.config/ferrox", true},
      {"/home/u/.config/ferrox/", true},
      {"config.yaml", true},
      {"sub/x.yaml", true},
      {"/home/u/.config/ferrox/sub/../x", true},
      {"/home/u/.config/ferrox/../x", false},
      {"../x", false},
      {"sub/../../x", false},
      {"/home/u/.config/ferrox-other/x", false},
      {"/home/u/.config/FERROX/x", false},  // case-sensitive
      {"sub/NUL", true},                    // no reserved device names here
      {"sub/a:b", false},
      {"/srv/a/b", true},
      {"/srv/a", true},
      {"/srv/ab", false},
      {"/rel/dir/x", false},  // a relative SAFE_PATHS entry never admits an absolute path
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->IsSafePath(c.path), c.safe) << c.path;
}

TEST(Path, SkipSafePathCheckTakesOnlyBooleans) {
  // The text "yes" is not a recognised boolean, so the check stays on just as it does for "0".
  EXPECT_FALSE(MakePath("/h", {}, "yes")->IsSafePath("/etc/passwd"));
  EXPECT_FALSE(MakePath("/h", {}, "0")->IsSafePath("/etc/passwd"));
  EXPECT_TRUE(MakePath("/h", {}, "True")->IsSafePath("/etc/passwd"));
  EXPECT_TRUE(MakePath("/h", {}, "1")->IsSafePath("/etc/passwd"));
}

TEST(Path, SafePathsAreSplitTrimmedAndQuoted) {
  // Entries are trimmed, the empty one between the two colons is dropped, and quotes keep the
  // colon in "/b:c" from splitting it.
  EXPECT_EQ(SplitSafePaths("  /a  ::\"/b:c\""), (std::vector<std::string>{"/a", "/b:c"}));
  EXPECT_EQ(SplitSafePaths(""), std::vector<std::string>{});
  auto p = MakePath("/h", " /a :: \"/b:c\" ");
  // The home directory comes first in the list, and the error text below prints the list in this
  // order.
  EXPECT_EQ(p->SafePaths(), (std::vector<std::string>{"/h", "/a", "/b:c"}));
  Error e = p->ErrNotSafePath("../x");
  EXPECT_EQ(e.Message(), "path is not subpath of home directory or SAFE_PATHS: ../x \n allowed paths: [/h /a /b:c]");
  ASSERT_NE(e.Payload<NotSafePath>(), nullptr);
  EXPECT_EQ(e.Payload<NotSafePath>()->Path, "../x");
}

TEST(Path, ResolveAndJoins) {
  auto p = MakePath("/home/u/.config/ferrox");
  EXPECT_EQ(p->Resolve("/x/y"), "/x/y");
  EXPECT_EQ(p->Resolve("/x/../y"), "/x/../y");  // absolute paths come back unchanged
  EXPECT_EQ(p->Resolve("x/y"), "/home/u/.config/ferrox/x/y");
  EXPECT_EQ(p->Resolve("./x//y/"), "/home/u/.config/ferrox/x/y");
  EXPECT_EQ(p->Cache(), "/home/u/.config/ferrox/cache.db");
  EXPECT_EQ(p->Config(), "config.yaml");
  EXPECT_EQ(p->GetPathByHash("proxies", ""), "/home/u/.config/ferrox/proxies/d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p->GetAssetLocation("ui"), "/home/u/.config/ferrox/ui");
  // From /a/b the way leads up one step to /a and then down to c/d. The next two have no answer:
  // one mixes a relative with an absolute path, the other would need the name of the directory
  // that ".." leaves.
  EXPECT_EQ(RelPath("/a/b", "/a/c/d"), std::optional<std::string>("../c/d"));
  EXPECT_EQ(RelPath("a", "/a"), std::nullopt);
  EXPECT_EQ(RelPath("../a", "b"), std::nullopt);
}

TEST(Path, HomeDirectoryFromTheEnvironment) {
  TempDir tmp;
  PathEnvironment env;
  env.home = tmp.str();
  EXPECT_EQ(Path(env).HomeDir(), tmp.str() + "/.config/ferrox");  // missing, no XDG_CONFIG_HOME
  env.xdg_config_home = "";
  EXPECT_EQ(Path(env).HomeDir(), "ferrox");  // set but empty still counts
  env.xdg_config_home = tmp.str() + "/xdg";
  EXPECT_EQ(Path(env).HomeDir(), tmp.str() + "/xdg/ferrox");
  // Creating the default directory changes the result although env is the same, because each new
  // Path looks at the disk again.
  fs::create_directories(tmp.str() + "/.config/ferrox");
  EXPECT_EQ(Path(env).HomeDir(), tmp.str() + "/.config/ferrox");  // present: XDG is not consulted
  // With no home known, the working directory takes its place as the base.
  env.home.clear();
  env.working_dir = "/work/dir";
  env.xdg_config_home.reset();
  EXPECT_EQ(Path(env).HomeDir(), "/work/dir/.config/ferrox");
}

TEST(Path, DatabaseLookupsIgnoreCase) {
  TempDir tmp;
  auto p = MakePath(tmp.str());
  // Nothing has been created yet, so the path is built from the default name.
  EXPECT_EQ(p->MMDB(), tmp.str() + "/geoip.zunadb");
  tmp.Touch("geoip.DB");
  tmp.Touch("Country.mmdb");
  fs::create_directory(tmp.str() + "/ASN.MMDB");  // directories are skipped
  EXPECT_EQ(p->MMDB(), tmp.str() + "/Country.mmdb");
  EXPECT_EQ(p->ASN(), tmp.str() + "/ASN.mmdb");
  tmp.Touch("asn.MMDB");
  tmp.Touch("geosite.DAT");
  EXPECT_EQ(p->ASN(), tmp.str() + "/asn.MMDB");
  EXPECT_EQ(p->GeoSite(), tmp.str() + "/geosite.DAT");
  // The lookup just before also updates this name, which is read without a Path object. The call
  // order matters here.
  EXPECT_EQ(GeoSiteName(), "geosite.DAT");
  fs::remove(tmp.str() + "/asn.MMDB");
  EXPECT_EQ(p->ASN(), tmp.str() + "/asn.MMDB");  // the last name found stays the default
  // A directory that cannot be read gives an empty path here, not an error.
  EXPECT_EQ(MakePath("/nonexistent/dir")->GeoIP(), "");
}

}  // namespace
}  // namespace ferrox::constant
