// The adapter that reaches destinations through an upstream HTTP proxy with CONNECT, optionally
// inside TLS. TCP only.
#pragma once

#include <map>

#include "adapter/outbound/base.hpp"
#include "component/tls/config.hpp"

namespace ferrox::adapter::outbound {

// The User-Agent of CONNECT requests unless the entry's headers set one.
inline constexpr std::string_view kDefaultUserAgent = "ferrox-http-client/1.1";

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  TLSCertOptions Cert;
  std::map<std::string, std::string> Headers;
  FERROX_FIELDS(HttpOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UserName, R"(proxy:"username,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(Headers, R"(proxy:"headers,omitempty")"))
};

class Http final : public Base {
 public:
  Http(BaseOption base, HttpOption option, component::tls::ConfigPtr tls);

  // TLS (when configured) and the CONNECT exchange over a connection already open to the proxy.
  // Bytes the proxy sent behind its response head are read first from the returned connection.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;

  // The request head exactly as it is sent, for `metadata`'s destination.
  Result<std::string> ConnectRequest(const constant::Metadata& metadata) const;

 private:
  Task<Error> ShakeHand(const constant::Metadata& metadata, common::net::Conn& rw,
                        std::vector<std::byte>& leftover);

  const HttpOption option_;
  const component::tls::ConfigPtr tls_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace ferrox::adapter::outbound
