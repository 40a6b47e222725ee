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
#include "support/peer_process.hpp"

namespace ferrox::testing::resource {

class Nginx {
 public:
  explicit Nginx(const std::string& dir) : dir_(dir), port_(test::FreePort()) {
    std::filesystem::create_directories(dir_ + "/www");
    testgeo::WriteFile(dir_ + "/www/file", "payload:\n  - example.com\n");
    testgeo::WriteFile(dir_ + "/www/noetag", "a.com\n");
    testgeo::WriteFile(dir_ + "/www/big", std::string(3 << 20, 'b'));
    std::string chain;
    for (int i = 0; i < 10; ++i) chain += fmt::format("    location = /c{} {{ return 302 /c{}; }}\n", i, i + 1);
    const std::string conf = fmt::format(R"(
daemon off; master_process off; worker_processes 1;
error_log {0}/error.log; pid {0}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format probe escape=none '$uri $status [$http_if_none_match]';
  access_log {0}/access.log probe;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1}; listen 127.0.0.2:{1};
    root {0}/www;
    location = /noetag {{ etag off; }}
    location = /n304 {{ return 304; }}
    location = /echo {{ return 200 "$http_authorization|$http_user_agent|$http_x_custom"; }}
    location = /same {{ return 302 /echo; }}
    location = /cross {{ return 302 http://127.0.0.2:{1}/echo; }}
    location = /c10 {{ return 200 "end"; }}
{2}  }}
}}
)",
                                         dir_, port_, chain);
    testgeo::WriteFile(dir_ + "/nginx.conf", conf);
    process_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
    ready_ = process_->WaitForPort(port_);
  }

  bool Ready() const { return ready_; }
  std::string Url(std::string_view path, std::string_view userinfo = {}) const {
    return fmt::format("http://{}{}127.0.0.1:{}{}", userinfo, userinfo.empty() ? "" : "@", port_, path);
  }
  std::string AccessLog() const {
    std::ifstream in(dir_ + "/access.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Replace(std::string_view file, std::string_view content) const {
    testgeo::WriteFile(dir_ + "/www/" + std::string(file), content);
  }

 private:
  std::string dir_;
  uint16_t port_;
  std::unique_ptr<test::PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace ferrox::testing::resource
