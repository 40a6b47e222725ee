// What the named protocol servers (Trojan, VLESS) share: the TCP sockets of every listen address
// with their accept tasks, and the entry that starts one server from its record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.hpp"
#include "constant/inbound.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/handler/handler.hpp"
#include "listener/stream_server.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

// What every connection task of a protocol server shares besides its protocol's own settings.
struct ServerBase {
  constant::TunnelPtr tunnel;
  std::vector<adapter::inbound::Addition> additions;
  handler::ListenerHandlerPtr handler;
};
// The handler for `type` with `additions`, or with the inbound name `default_name` (and no special
// rules) when a server is started without any.
Result<ServerBase> NewServerBase(constant::TunnelPtr tunnel, std::vector<adapter::inbound::Addition> additions,
                                 std::string_view default_name, constant::Type type, const handler::MuxOption& mux);

// The accepting sockets of one server, one per address.
class ServerSockets {
 public:
  // Opens every address of `listen` (joined by ","), in order, each accepting into `on_conn`. An
  // unprotected server (no TLS and no encryption layer) is refused with `unprotected` once the
  // first socket is open, as the listen error comes first. On failure every socket opened is
  // closed again.
  Error Open(std::string_view listen, bool is_protected, std::string_view unprotected, StreamServer::OnConn on_conn);
  std::vector<common::net::Addr> AddrList() const;
  // Closes every socket; accepted connections live on. The last error met.
  Error Close();
  // True once every accept task has ended (after Close).
  bool Done() const;

 private:
  std::vector<std::shared_ptr<StreamServer>> servers_;
};

// A `listeners` entry that runs one protocol server from the record it holds: `Server::New(tunnel,
// additions, record)` starts it, and `label` names it in the listening line.
template <typename Record, typename Server>
class ProtocolEntry final : public constant::InboundListener {
 public:
  ProtocolEntry(std::string_view kind, std::string_view label, ServerOption<Record> option, Base base)
      : config_(std::make_shared<TypedConfig<ServerOption<Record>>>(kind, std::move(option))),
        label_(label),
        base_(std::move(base)) {}

  Error Listen(constant::TunnelPtr tunnel) override {
    const auto& option = config_->Record();
    auto l = Server::New(std::move(tunnel), Additions(option.Base), option.Server);
    if (!l) return l.error();
    {
      std::lock_guard lock(mu_);
      server_ = *l;
    }
    log::Infoln("{}[{}] proxy listening at: {}", label_, base_.name, Address());
    return {};
  }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    if (!server_) return "";
    std::string out;
    for (const auto& a : server_->AddrList()) {
      if (!out.empty()) out += ",";
      out += a.String();
    }
    return out;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    return server_ ? server_->Close() : Error{};
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  std::shared_ptr<const TypedConfig<ServerOption<Record>>> config_;
  const std::string label_;
  Base base_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;
};

}  // namespace ferrox::listener::inbound
