#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/os.hpp"

namespace ferrox {
namespace {

// The home folder is read in UTF-16, so a name outside the ANSI code page survives; the hosts
// file lies under the system folder.
TEST(OsWindows, HomeAndHostsFileFromTheSystem) {
  ASSERT_EQ(::_wputenv_s(L"USERPROFILE", L"C:\\Users\\Zo\u00EB \u4E2D"), 0);
  EXPECT_EQ(os::UserHomeDir(), "C:\\Users\\Zo\xC3\xAB \xE4\xB8\xAD");
  const std::string hosts = os::SystemHostsFile();
  EXPECT_TRUE(hosts.ends_with("/Drivers/etc/hosts")) << hosts;
  EXPECT_EQ(hosts.substr(1, 2), ":\\") << hosts;
}

}  // namespace
}  // namespace ferrox
