// Routing, middleware order and the response conventions, over real HTTP.
#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace ferrox::hub::route::testing {
namespace {

// Answers 200 with the label, then each captured parameter as "key=value;", then the query value
// q, so one body shows which route matched and what it captured. With no parameters and no q, the
// label "root" gives "root  q=" with two spaces.
HandlerFunc Echo(std::string label) {
  return [label](RouteRequest& r, ResponseWriter& w) -> Task<void> {
    std::string params;
    for (const auto& [k, v] : r.params) params += k + "=" + v + ";";
    WriteText(w, 200, label + " " + params + " q=" + r.Query("q"));
    co_return;
  };
}

class RouterTest : public RouteFixture {};

TEST_F(RouterTest, MatchesPatternsMountsAndGroups) {
  auto sub = Router::New();
  sub->Get("/", Echo("sub-root"));
  sub->Get("/{name}", Echo("sub-one"));
  sub->Put("/{name}", Echo("sub-put"));
  sub->Get("/{name}/delay", Echo("sub-delay"));
  auto r = Router::New();
  auto g = r->Group();
  g->Use([](HandlerFunc next) -> HandlerFunc {
    return [next](RouteRequest& req, ResponseWriter& w) -> Task<void> {
      // Set before `next` runs, since headers added after the inner handler has written its answer
      // would come too late.
      w.Header().Set("X-Group", "1");
      co_await next(req, w);
    };
  });
  g->Get("/", Echo("root"));
  // Mounted inside the group, so the middleware also wraps the 404 and 405 answers of `sub`. A
  // POST to "/" matches no method of the outer router and gets its 405 without the group's header.
  g->Mount("/proxies", sub);
  r->Handle(kAnyMethod, "/files/*", Echo("files"));
  Serve(r);

  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;  // "" when not checked
    bool group;
  };
  // "a%2Fb" stays one segment and is captured still escaped, while the query "x+y" arrives decoded
  // as "x y".
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root  q=", true},
      {"GET", "/proxies", 200, "sub-root  q=", true},
      {"GET", "/proxies/", 200, "sub-root  q=", true},
      {"GET", "/proxies/a%2Fb?q=x+y", 200, "sub-one name=a%2Fb; q=x y", true},
      {"PUT", "/proxies/GLOBAL", 200, "sub-put name=GLOBAL; q=", true},
      {"GET", "/proxies/x/delay", 200, "sub-delay name=x; q=", true},
      {"DELETE", "/proxies/x", 405, "", true},
      {"GET", "/proxies/x/other", 404, "404 page not found\n", true},
      {"POST", "/", 405, "", false},
      {"GET", "/nothing", 404, "404 page not found\n", false},
      {"GET", "/proxiesx", 404, "404 page not found\n", false},
      {"POST", "/files/a/b", 200, "files *=a/b; q=", false},
      {"GET", "/files/", 200, "files *=; q=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply reply = Do(c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    // A 405 must have an empty body, so there "" is compared.
    if (!c.body.empty() || c.status == 405) EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("X-Group") == "1", c.group);
  }
}

}  // namespace
}  // namespace ferrox::hub::route::testing
