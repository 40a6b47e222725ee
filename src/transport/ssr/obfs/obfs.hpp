// The ShadowsocksR obfs plugins, the outermost layer of a ShadowsocksR stream: plain, an HTTP
// request and reply (http_simple, http_post), a random head (random_head) and a fake TLS 1.2
// session resumed with a ticket (tls1.2_ticket_auth, tls1.2_ticket_fastauth). Each has a client side
// (what the adapter uses) and a server side (our own counterpart).
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "transport/ssr/tools/tools.hpp"

namespace ferrox::transport::ssr::obfs {

struct Base {
  std::string Host;
  int Port = 0;
  tools::Bytes Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs : public std::enable_shared_from_this<Obfs> {
 public:
  virtual ~Obfs() = default;
  virtual common::net::ConnPtr StreamConn(common::net::ConnPtr conn) = 0;
  virtual common::net::ConnPtr ServerConn(common::net::ConnPtr conn) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};
// The plugin of that exact name: "Obfs %s not supported".
Result<Picked> PickObfs(std::string_view name, const Base& base);

}  // namespace ferrox::transport::ssr::obfs
