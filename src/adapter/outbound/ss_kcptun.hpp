// The "kcptun" plugin of the Shadowsocks adapter: its plugin-opts, and the KCP tunnel client that
// carries every stream of the proxy (UDP then rides inside streams).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "common/structure/structure.hpp"
#include "transport/kcp/tunnel.hpp"

namespace ferrox::adapter::outbound {

// Decodes the plugin-opts (the tunnel's own keys, zero and empty meaning its defaults) and makes
// the proxy's tunnel client ("ss %s initialize kcptun-plugin error: %w" on failure, with `addr` the
// server address).
Result<std::shared_ptr<transport::kcp::Client>> NewKcptunClient(const std::string& addr,
                                                               const std::optional<common::yaml::Value>& opts);

}  // namespace ferrox::adapter::outbound
