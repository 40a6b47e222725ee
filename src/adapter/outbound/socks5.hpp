// The adapter that reaches destinations through an upstream SOCKS5 server, optionally inside TLS:
// streams with CONNECT, datagrams with UDP ASSOCIATE. An association lasts as long as the server
// keeps its control connection open.
#pragma once

#include "adapter/outbound/base.hpp"
#include "component/tls/config.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::adapter::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  TLSCertOptions Cert;
  FERROX_FIELDS(Socks5Option,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UserName, R"(proxy:"username,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_EMBED(Cert, ""))
};

// The TLS handshake of a UDP association's control connection has a limit of its own.
inline constexpr Duration kSocks5UDPTLSTimeout = std::chrono::seconds(5);

class Socks5 final : public Base {
 public:
  Socks5(BaseOption base, Socks5Option option, component::tls::ConfigPtr tls);

  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  // The SOCKS handshake bound to `ctx`: the context ending first closes the connection.
  Task<Result<transport::socks5::Addr>> handshake(const ContextPtr& ctx, common::net::ConnPtr c,
                                                  const transport::socks5::Addr& target, uint8_t command);
  std::optional<transport::socks5::User> user() const;

  const Socks5Option option_;
  const component::tls::ConfigPtr tls_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace ferrox::adapter::outbound
