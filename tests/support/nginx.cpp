/*
 * Writes an nginx configuration around the caller's http body, runs nginx on it as a child process
 * and waits for its ports. NewPort has to come before Start, which waits only for ports recorded
 * there.
 */
#include "support/nginx.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ferrox::test {

Nginx::Nginx(std::string dir) {
  // Kept in own_ so that the temporary directory lives as long as this object.
  if (dir.empty()) dir = own_.emplace().Path();
  std::filesystem::create_directories(dir);
  dir_ = std::move(dir);
}

uint16_t Nginx::NewPort() { return ports_.emplace_back(FreePort()); }

bool Nginx::Start(const std::string& http) {
  const std::string conf = dir_ + "/nginx.conf";
  // The unnamed stream closes at the end of this statement, so the file is complete before nginx
  // opens it.
  std::ofstream(conf) << fmt::format(R"(daemon off; master_process off; worker_processes 1;
pid {0}/nginx.pid; error_log stderr;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
{1}
}}
)",
                                     dir_, http);
  // -e: the error log nginx opens before it has read the configuration.
  process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"nginx", "-p", dir_, "-c", conf, "-e", "stderr"});
  ready_ = true;
  // After one port fails the && skips the remaining waits.
  for (uint16_t port : ports_) ready_ = ready_ && process_->WaitForPort(port);
  if (!ready_) ADD_FAILURE() << "nginx did not start: " << process_->Output();
  return ready_;
}

}  // namespace ferrox::test
