// A local nginx for the download tests: static files with entity tags, redirect chains, an echo
// of the request's credentials and user agent, and an access log the tests read.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "component/geodata/fixture.hpp"
#include "support/nginx.hpp"

namespace ferrox::testing::resource {

// Starts the server in its constructor, so a test should check Ready() before using any URL. The
// document root and the access log both live under the directory passed in, which AccessLog and
// Replace find again through server_.Dir().
class Nginx {
 public:
  explicit Nginx(const std::string& dir) : server_(dir), port_(server_.NewPort()) {
    std::filesystem::create_directories(dir + "/www");
    testgeo::WriteFile(dir + "/www/file", "payload:\n  - example.com\n");
    testgeo::WriteFile(dir + "/www/noetag", "a.com\n");
    // 3 << 20 is 3145728 bytes, which puts the file between a 1 MiB and a 4 MiB size limit.
    testgeo::WriteFile(dir + "/www/big", std::string(3 << 20, 'b'));
    std::string chain;
    // Ten redirects, /c0 to /c1 up to /c9 to /c10; the fixed /c10 location below ends the chain.
    for (int i = 0; i < 10; ++i) chain += fmt::format("    location = /c{} {{ return 302 /c{}; }}\n", i, i + 1);
    server_.Start(fmt::format(R"(
  log_format probe escape=none '$uri $status [$http_if_none_match]';
  server {{
    listen 127.0.0.1:{1}; listen 127.0.0.2:{1};
    access_log {0}/access.log probe;
    root {0}/www;
    location = /noetag {{ etag off; }}
    location = /n304 {{ return 304; }}
    location = /echo {{ return 200 "$http_authorization|$http_user_agent|$http_x_custom"; }}
    location = /same {{ return 302 /echo; }}
    location = /cross {{ return 302 http://127.0.0.2:{1}/echo; }}
    location = /c10 {{ return 200 "end"; }}
{2}  }}
)",
                              dir, port_, chain));
  }

  bool Ready() const { return server_.Ready(); }
  std::string Url(std::string_view path, std::string_view userinfo = {}) const {
    return fmt::format("http://{}{}127.0.0.1:{}{}", userinfo, userinfo.empty() ? "" : "@", port_, path);
  }
  std::string AccessLog() const {
    std::ifstream in(server_.Dir() + "/access.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Replace(std::string_view file, std::string_view content) const {
    testgeo::WriteFile(server_.Dir() + "/www/" + std::string(file), content);
  }

 private:
  // Must stay declared before port_, whose initializer calls NewPort() on it.
  test::Nginx server_;
  uint16_t port_;
};

}  // namespace ferrox::testing::resource
