#include "support/caddy.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ferrox::test {

Caddy::Caddy(const std::string& cert_chain_pem, const std::string& key_pem, const std::string& site) {
  const std::string cert = dir_.Write("cert.pem", cert_chain_pem);
  const std::string key = dir_.Write("key.pem", key_pem);
  // The port is free when chosen but not reserved: another test may take it before caddy binds it,
  // so a start that fails on a taken address tries a fresh port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = BindLoopback(SOCK_DGRAM, port_);
    if (fd < 0) return;
    ::close(fd);
    const std::string config = dir_.Write(
        "Caddyfile", fmt::format("{{\n  admin off\n  auto_https off\n  storage file_system {0}/data\n"
                                 "  servers {{\n    protocols h1 h2 h3\n  }}\n}}\n"
                                 ":{1} {{\n  bind 127.0.0.1\n  tls {2} {3}\n  root * {0}\n{4}\n}}\n",
                                 dir_.Path(), port_, cert, key, site));
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "env", "HOME=" + dir_.Path(), "XDG_DATA_HOME=" + dir_.Path(), "XDG_CONFIG_HOME=" + dir_.Path(), "caddy", "run",
        "--config", config, "--adapter", "caddyfile"});
    ready_ = process_->WaitForPort(port_);
    if (ready_ || process_->Output().find("address already in use") == std::string::npos) return;
  }
}

}  // namespace ferrox::test
