// The named entry of a protocol server that runs all its addresses as one server (Shadowsocks,
// VMess): the entry holds the server's record and starts, reports and closes that server.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "constant/inbound.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

template <typename Record, typename Server>
class ServerEntry final : public constant::InboundListener {
 public:
  using Start = Result<std::shared_ptr<Server>> (*)(constant::TunnelPtr, std::vector<adapter::inbound::Addition>,
                                                      const Record&);
  // `label` opens the listening line ("<label>[<name>] proxy listening at: <addresses>").
  ServerEntry(std::string_view kind, std::string_view label, ServerOption<Record> option, Base base, Start start)
      : config_(std::make_shared<TypedConfig<ServerOption<Record>>>(kind, std::move(option))),
        label_(label),
        base_(std::move(base)),
        start_(start) {}

  Error Listen(constant::TunnelPtr tunnel) override {
    const auto& option = config_->Record();
    auto l = start_(std::move(tunnel), Additions(option.Base), option.Server);
    if (!l) return l.error();
    {
      std::lock_guard lock(mu_);
      l_ = *l;
    }
    log::Infoln("{}[{}] proxy listening at: {}", label_, base_.name, Address());
    return {};
  }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    if (!l_) return "";
    std::string out;
    for (const auto& a : l_->AddrList()) {
      if (!out.empty()) out += ",";
      out += a.String();
    }
    return out;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    return l_ ? l_->Close() : Error{};
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  std::shared_ptr<const TypedConfig<ServerOption<Record>>> config_;
  std::string label_;
  Base base_;
  Start start_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> l_;
};

}  // namespace ferrox::listener::inbound
