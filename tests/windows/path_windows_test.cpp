#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.hpp"
#include "constant/path.hpp"

namespace ferrox::constant {
namespace {

namespace fs = std::filesystem;

// A home folder whose name is outside the ANSI code page is still listed, and paths under it are
// safe by the Windows rules (case-blind, either separator).
TEST(PathWindows, HomeFolderWithAnyName) {
  const fs::path home = fs::temp_directory_path() / (L"ferrox Zo\u00EB \u4E2D " + std::to_wstring(::GetCurrentProcessId()));
  fs::create_directories(home);
  std::ofstream(home / "country.MMDB") << "x";
  const std::u8string u8 = home.u8string();
  const std::string dir(u8.begin(), u8.end());
  PathEnvironment env;
  Path p(env);
  p.SetHomeDir(dir);
  EXPECT_EQ(p.MMDB(), dir + "/country.MMDB");
  EXPECT_TRUE(p.IsSafePath("sub/x.yaml"));
  EXPECT_EQ(p.Resolve("sub/x.yaml"), dir + "\\sub\\x.yaml");
  EXPECT_TRUE(p.IsSafePath(ToUpperASCII(dir) + "/sub\\x"));
  EXPECT_FALSE(p.IsSafePath("sub\\NUL"));
  EXPECT_FALSE(p.IsSafePath("D:\\other\\x"));
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace ferrox::constant
