// The named entry of a protocol server that runs all its addresses as one server (Shadowsocks,
// VMess): the entry keeps the server record it built and starts, reports and closes that server.
// Also the copy of a `reality-config` entry into the settings record the servers read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "constant/inbound.hpp"
#include "listener/config/auth_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

template <typename Option, typename Record, typename Server>
class ServerEntry final : public constant::InboundListener {
 public:
  using Start = Result<std::shared_ptr<Server>> (*)(constant::TunnelPtr, std::vector<adapter::inbound::Addition>,
                                                      const Record&);
  // `label` opens the listening line ("<label>[<name>] proxy listening at: <addresses>").
  ServerEntry(std::string_view kind, std::string_view label, Option option, Base base, Record record, Start start)
      : config_(std::make_shared<TypedConfig<Option>>(kind, std::move(option))),
        label_(label),
        base_(std::move(base)),
        record_(std::move(record)),
        start_(start) {}

  Error Listen(constant::TunnelPtr tunnel) override {
    auto l = start_(std::move(tunnel), Additions(config_->Record().Base), record_);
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
  std::shared_ptr<const TypedConfig<Option>> config_;
  std::string label_;
  Base base_;
  Record record_;
  Start start_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> l_;
};

}  // namespace ferrox::listener::inbound
