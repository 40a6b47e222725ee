// caddy as an independent HTTP/3 server: one site on a fresh loopback port (TCP for TLS, UDP of the
// same number for QUIC) with the given certificate, its state kept in a directory of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::test {

class Caddy {
 public:
  // `site` holds the directives of the site block ("file_server", "reverse_proxy …"); the block
  // already binds 127.0.0.1, serves `cert_chain_pem` / `key_pem` and has Dir() as its root.
  Caddy(const std::string& cert_chain_pem, const std::string& key_pem, const std::string& site);
  // True once its TLS port accepts connections (its UDP listener may follow a little later).
  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  const TempDir& Dir() const { return dir_; }
  std::string Output() const { return process_ ? process_->Output() : std::string(); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace ferrox::test
