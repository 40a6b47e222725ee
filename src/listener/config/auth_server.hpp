// The settings of one HTTP, SOCKS or mixed listener, built in code (never decoded or printed).
#pragma once

#include <string>

#include "listener/auth/auth.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

struct AuthServer : TlsKeys {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  config::RealityConfig RealityConfig;  // named like its type, as the settings call it
};

}  // namespace ferrox::listener::config
