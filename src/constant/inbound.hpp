// Named inbounds, as the configuration and the listener registry handle them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/net/addr.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::constant {

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Equal configurations let a running listener be kept across a reload.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The listening address as bound.
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Starts accepting and hands every connection to the tunnel.
  virtual Error Listen(TunnelPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The address as configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  // The socket addresses being served.
  virtual std::vector<common::net::Addr> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};
using MultiAddrListenerPtr = std::shared_ptr<MultiAddrListener>;

}  // namespace ferrox::constant
