// ECH on the client side: the "ech-opts" block of a proxy (and of a plugin's obfs options) becomes
// a Config that hands each handshake its ECHConfigList, from the option text or from the DNS HTTPS
// record of the server name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/structure/fields.hpp"
#include "component/tls/config.hpp"
#include "context/context.hpp"

namespace ferrox::component::ech {

using context::ContextPtr;

class Config {
 public:
  // (context, the handshake's server name) → the ECHConfigList for that handshake.
  using ConfigListFn = std::function<Task<Result<std::vector<uint8_t>>>(ContextPtr, std::string)>;

  explicit Config(ConfigListFn fn) : get_config_list_(std::move(fn)) {}

  const ConfigListFn& GetEncryptedClientHelloConfigList() const { return get_config_list_; }

  // Puts the ECHConfigList into `config` (the connection's own copy) right before its handshake,
  // and raises a set minimum or maximum version below TLS 1.3 to TLS 1.3. Runs in the dialing
  // task.
  Task<Error> ClientHandle(ContextPtr ctx, tls::Config& config) const;

 private:
  ConfigListFn get_config_list_;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Tolerates an absent Config: nothing to do then.
Task<Error> ClientHandle(const ConfigPtr& ech, ContextPtr ctx, tls::Config& config);

struct ECHOptions {
  bool Enable = false;
  std::string Config;           // the ECHConfigList in standard padded base64; empty: ask DNS
  std::string QueryServerName;  // the name whose HTTPS record is asked for; empty: the server name

  FERROX_FIELDS(ECHOptions,
                FERROX_FIELD(Enable, R"(proxy:"enable,omitempty" obfs:"enable,omitempty")"),
                FERROX_FIELD(Config, R"(proxy:"config,omitempty" obfs:"config,omitempty")"),
                FERROX_FIELD(QueryServerName,
                             R"(proxy:"query-server-name,omitempty" obfs:"query-server-name,omitempty")"))

  // nullptr (and no error) when ECH is not enabled.
  Result<ConfigPtr> Parse() const;
};

}  // namespace ferrox::component::ech
