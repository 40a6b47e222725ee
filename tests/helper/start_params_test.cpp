/*
 * Feeds literal JSON bodies to DecodeStartParams and checks either the decoded fields or the error
 * text. One test holds bodies that must decode, as an object or as a positional array; the other
 * holds bodies that must fail, with the message naming the problem and then its line and column.
 * Nothing is shared between cases, so a row can be added to either table on its own.
 */
#include "helper/service/hub/start_params.hpp"

#include <gtest/gtest.h>

namespace ferrox::helper::service::hub {
namespace {

TEST(StartParamsTest, ReadsObjectsAndThreeElementArrays) {
  struct Case {
    std::string body;
    std::optional<std::string> home_dir;
  };
  // A missing home_dir and an explicit null both give nullopt, while "" stays a set but empty
  // string. The unknown key x is skipped whole, so the path nested in it neither replaces the
  // outer one nor counts as a duplicate.
  const Case cases[] = {
      {R"({"path":"p","arg":"a"})", std::nullopt},
      {R"({"arg":"a","home_dir":null,"path":"p"})", std::nullopt},
      {R"( {"path":"p","x":[1,{"path":2}],"arg":"a","home_dir":"/h"} )", "/h"},
      {R"({"path":"p","arg":"a","home_dir":""})", ""},
      {R"(["p","a",null])", std::nullopt},
      {R"(["p","a","/h"])", "/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<StartParams> params = DecodeStartParams(c.body);
    // Must be fatal: the lines below dereference the result.
    ASSERT_TRUE(params.has_value()) << params.error().Message();
    EXPECT_EQ(params->path, "p");
    EXPECT_EQ(params->arg, "a");
    EXPECT_EQ(params->home_dir, c.home_dir);
  }
}

TEST(StartParamsTest, NamesTheFirstProblemAndWhereItIs) {
  struct Case {
    std::string body;
    std::string error;  // followed by " at line L column C"
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"path":"p")", "EOF while parsing"},
      {R"({"path":"p"})", "missing field `arg`"},
      {R"({"path":"p","arg":"a","path":"q"})", "duplicate field `path`"},
      {R"({"path":"p","arg":5})", "invalid type: integer `5`, expected a string"},
      {R"({"path":"p","arg":null})", "invalid type: null, expected a string"},
      {R"({"path":["p"],"arg":"a"})", "invalid type: sequence, expected a string"},
      {R"({"path":"p","arg":"a","home_dir":true})", "invalid type: boolean `true`, expected a string"},
      {R"("p")", "invalid type: string \"p\", expected struct StartParams"},
      {"5", "invalid type: integer `5`, expected struct StartParams"},
      {R"(["p","a"])", "invalid length 2, expected struct StartParams with 3 elements"},
      {R"(["p","a",null,"x"])", "trailing characters"},
      {R"({"path":"p","arg":"a"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<StartParams> params = DecodeStartParams(c.body);
    ASSERT_FALSE(params.has_value());
    // Every body in the table is a single line, so the line is fixed at 1 and only the column is
    // left open.
    EXPECT_TRUE(params.error().Message().starts_with(c.error + " at line 1 column ")) << params.error().Message();
  }
  // Positions count lines from 1 and columns within the line.
  EXPECT_EQ(DecodeStartParams("").error().Message(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(DecodeStartParams("{\n\"arg\":\"a\"\n}").error().Message(), "missing field `path` at line 3 column 0");
  // Two blanks precede the x on the second line, hence column 3.
  EXPECT_EQ(DecodeStartParams("{\"path\":\"p\",\"arg\":\"a\"}\n  x").error().Message(),
            "trailing characters at line 2 column 3");
}

}  // namespace
}  // namespace ferrox::helper::service::hub
