// The system-independent pieces of the Windows service and engine start.
#include <gtest/gtest.h>

#include "helper/service/host/control.hpp"
#include "helper/service/hub/command_line.hpp"

namespace ferrox::helper::service {
namespace {

TEST(WindowsStart, ArgumentSurvivesCommandLineParsing) {
  struct Case {
    std::string_view arg, written;
  } cases[] = {
      {"-d", "-d"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\b"},              // backslashes before anything but a quote stay single
      {"a\\\"b", "a\\\\\\\"b"},      // one before a quote: doubled, then the quote's own
      {"x\\\\", "x\\\\"},            // unquoted: trailing backslashes stay as they are
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // quoted: doubled before the closing quote
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(hub::QuoteWindowsArgument(c.arg), c.written) << c.arg;
  EXPECT_EQ(hub::EngineCommandLine("C:\\Program Files\\core.exe", ""), "\"C:\\Program Files\\core.exe\" \"\"");
  EXPECT_EQ(hub::EngineCommandLine("core.exe", "-d C:\\h"), "\"core.exe\" \"-d C:\\h\"");
}

TEST(WindowsStart, SafePathsReplacedWhateverItsCase) {
  const std::vector<std::string> env = {"PATH=C:\\x", "Safe_Paths=old", "=C:=C:\\", "SAFE_PATHSX=keep"};
  EXPECT_EQ(hub::EngineEnvironment(env, std::nullopt), env);
  EXPECT_EQ(hub::EngineEnvironment(env, "C:\\h;D:\\g"),
            (std::vector<std::string>{"PATH=C:\\x", "=C:=C:\\", "SAFE_PATHSX=keep", "SAFE_PATHS=C:\\h;D:\\g"}));
  EXPECT_EQ(hub::EngineEnvironment({}, ""), std::vector<std::string>{"SAFE_PATHS="});
}

TEST(WindowsStart, OnlyStopAndInterrogateAreAnswered) {
  using host::ControlAnswer;
  EXPECT_EQ(host::AnswerControl(1), ControlAnswer::kEndProcess);
  EXPECT_EQ(host::AnswerControl(4), ControlAnswer::kNoError);
  for (uint32_t control : {0u, 2u, 3u, 5u, 6u, 7u, 10u, 11u, 13u, 14u, 15u, 16u, 32u, 128u, 200u, 255u, 0xFFFFFFFFu}) {
    EXPECT_EQ(host::AnswerControl(control), ControlAnswer::kNotImplemented) << control;
  }
}

}  // namespace
}  // namespace ferrox::helper::service
