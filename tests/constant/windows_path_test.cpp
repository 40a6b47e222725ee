/*
 * Feeds the Windows path functions literal inputs and compares whole results, printing the input
 * when a table row fails. Both slashes separate elements on input, while cleaned results use
 * backslashes.
 */
#include "constant/windows_path.hpp"

#include <gtest/gtest.h>

#include "constant/path.hpp"

namespace ferrox::constant::windows_path {
namespace {

// A drive or share root cannot be climbed above, so C:\..\x becomes C:\x. C: without a slash is
// relative: in C:x\..\..\y the first .. cancels x and the second has to stay, giving C:..\y.
TEST(WindowsPath, CleanJoinAndAbsolute) {
  struct Case {
    std::string_view in, cleaned;
    bool abs;
  } cases[] = {
      {"C:\\Users\\me", "C:\\Users\\me", true},
      {"c:/Users//me/./x/..", "c:\\Users\\me", true},
      {"C:", "C:.", false},
      {"C:x\\..\\..\\y", "C:..\\y", false},
      {"C:\\..\\x", "C:\\x", true},
      {"\\\\host\\share\\a\\..\\..\\b", "\\\\host\\share\\b", true},
      {"//host/share", "\\\\host\\share\\", true},
      {"\\x\\y", "\\x\\y", false},  // rooted but on no drive
      {"a/b\\c/", "a\\b\\c", false},
      {"..\\a", "..\\a", false},
      {"", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.cleaned) << c.in;
    EXPECT_EQ(IsAbs(c.in), c.abs) << c.in;
  }
  EXPECT_EQ(Join({"C:\\Users\\me", "proxies", "x"}), "C:\\Users\\me\\proxies\\x");
  // No separator goes in here: C:\a would turn a drive-relative path into an absolute one.
  EXPECT_EQ(Join({"C:", "a"}), "C:a");
  EXPECT_EQ(Join({"", "a/", "", "b"}), "a\\b");
  EXPECT_EQ(Join({"", ""}), "");
  // The "/" join keeps a Windows home as written and adds "/" elements.
  EXPECT_EQ(JoinPath({"C:\\Users\\me", ".config", "ferrox"}), "C:\\Users\\me/.config/ferrox");
}

// Rel gives nullopt where the text alone yields no route: another drive, absolute against
// relative, or a base that starts with .. and so climbs out of an unnamed directory.
TEST(WindowsPath, RelativePathsAndLocality) {
  struct RelCase {
    std::string_view base, target;
    std::optional<std::string> rel;
  } rels[] = {
      {"C:\\Users\\me", "C:\\Users\\me\\a\\b", "a\\b"},
      {"C:\\Users\\me", "c:\\USERS\\ME\\a", "a"},  // drives and names without case
      {"C:\\Users\\me", "C:\\Users\\you\\a", "..\\you\\a"},
      {"C:\\Users\\me", "C:\\Users\\me", "."},
      {"C:\\Users\\me", "D:\\Users\\me\\a", std::nullopt},
      {"C:\\Users\\me", "Users\\me", std::nullopt},
      {"\\\\host\\share\\x", "\\\\HOST\\share\\x\\y", "y"},
      {"..\\a", "b", std::nullopt},
  };
  for (const RelCase& c : rels) EXPECT_EQ(Rel(c.base, c.target), c.rel) << c.base << " -> " << c.target;

  // Device names are refused in any element, whatever the case, extension or trailing space; com0
  // and lpt10 are ordinary names.
  struct LocalCase {
    std::string_view path;
    bool local;
  } locals[] = {
      {"a\\b", true},   {".", true},          {"a/../b", true},       {"..", false},
      {"..\\a", false}, {"a\\..\\..", false}, {"\\a", false},         {"/a", false},
      {"a:b", false},   {"", false},          {"sub\\NUL", false},    {"nul.txt", false},
      {"Com1 ", false}, {"lpt\u00B9", false}, {"CONOUT$", false},     {"aux\\x", false},
      {"com0", true},   {"con1", true},       {"nullable", true},     {"lpt10", true},
  };
  for (const LocalCase& c : locals) EXPECT_EQ(IsLocal(c.path), c.local) << c.path;
}

// Quotes shield a semicolon and are then dropped, as are blanks around an entry and empty entries.
TEST(WindowsPath, SafePathListSplitsOnSemicolons) {
  EXPECT_EQ(SplitPathList(" C:\\a ;;\"D:\\b;c\"; ", ';'), (std::vector<std::string>{"C:\\a", "D:\\b;c"}));
  EXPECT_EQ(SplitPathList("C:\\a:D:\\b", ';'), (std::vector<std::string>{"C:\\a:D:\\b"}));
}

}  // namespace
}  // namespace ferrox::constant::windows_path
