/*
 * Turns parsed options into named inbound objects that start their servers once Listen is called.
 * A New function goes through Make, which builds the base from the option's base keys and then
 * creates an Entry subclass. Listen walks the addresses and calls ListenOne for each; the subclass
 * starts its servers there and hands them to Keep, which records them in opened_. Address and
 * Close work from that same record, and Listened runs last to log the result. The TUN entry has
 * one device instead of a list of addresses, so it replaces Listen, Address and Close and holds
 * its own pointer.
 */
#include "listener/inbound/entries.hpp"

#include "listener/http/server.hpp"
#include "listener/inbound/server_entry.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/redir/redir.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "listener/tun/tun.hpp"
#include "listener/tunnel/fixed_target.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

namespace {

// Shared by every entry kind: the record, the parsed base, and the sockets Listen opened.
template <typename T>
class Entry : public constant::InboundListener {
 public:
  Entry(std::string_view kind, T option, Base base)
      : config_(std::make_shared<TypedConfig<T>>(kind, std::move(option))), base_(std::move(base)) {}

  std::string Address() const override { return opened_.Address(false); }
  Error Close() override { return opened_.Close(); }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

  // Opens the addresses in order and stops at the first failure. With three addresses where the
  // second fails, the servers of the first are closed again, the third is not tried, and the
  // caller gets the second one's error. The result of that closing is dropped so that it cannot
  // hide the error that caused it.
  Error Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : base_.Addresses()) {
      if (Error e = ListenOne(tunnel, addr)) {
        opened_.Close();
        return e;
      }
    }
    // A refusal from Listened is returned without closing anything, so an override may fail only
    // while opened_ is still empty, as Tunnel does.
    return Listened();
  }

 protected:
  const T& Option() const { return config_->Record(); }
  virtual Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) = 0;
  // Logs the listening line once every address listens; may refuse an entry that serves nothing.
  virtual Error Listened() = 0;

  // Both closures hold a shared pointer to the server, so it stays alive as long as the record
  // does. ListenOne has to call this right after each successful start: a server that is not
  // recorded would be missed by the cleanup in Listen and by Close.
  template <typename P>
  void Keep(bool tcp, const std::shared_ptr<P>& p, std::string scheme = {}) {
    opened_.Add(tcp, std::move(scheme), [p] { return p->Address(); }, [p] { return p->Close(); });
  }

  std::shared_ptr<const TypedConfig<T>> config_;
  Base base_;
  Opened opened_;
};

// The settings of the server on one address of an HTTP, SOCKS or mixed entry.
config::AuthServer ServerSettings(const AuthServerKeys& keys, const std::string& addr) {
  config::AuthServer s;
  // The cast assigns just the TlsKeys part of the settings. The remaining fields are filled one by
  // one below.
  static_cast<config::TlsKeys&>(s) = keys.Tls;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(keys.Users);
  s.RealityConfig = keys.RealityConfig;
  return s;
}

class HTTP final : public Entry<HTTPOption> {
 public:
  using Entry::Entry;

 private:
  Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) override {
    auto l = http::NewWithConfig(tunnel, Additions(Option().Base), ServerSettings(Option().Server, addr));
    if (!l) return l.error();
    Keep(true, *l);
    return {};
  }
  Error Listened() override {
    log::Infoln("HTTP[{}] proxy listening at: {}", base_.name, Address());
    return {};
  }
};

// SOCKS and mixed: a TCP server and, with `udp`, a SOCKS5 relay on each address.
class SocksLike final : public Entry<SocksOption> {
 public:
  using Factory = Result<StreamServerPtr> (*)(constant::TunnelPtr, listener::Additions, const config::AuthServer&);
  // The label is kept as a view, so the caller must pass text that outlives the entry; the string
  // literals used by NewSocks and NewMixed do.
  SocksLike(std::string_view kind, SocksOption option, Base base, Factory factory, std::string_view label)
      : Entry(kind, std::move(option), std::move(base)), factory_(factory), label_(label) {}

 private:
  Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) override {
    auto l = factory_(tunnel, Additions(Option().Base), ServerSettings(Option().Server, addr));
    if (!l) return l.error();
    Keep(true, *l);
    // The TCP server is already recorded here. If the UDP relay then fails to open on the same
    // address, Listen finds the TCP server in opened_ and closes it too.
    if (!Option().UDP) return {};
    auto u = socks::NewUDP(addr, tunnel, Additions(Option().Base));
    if (!u) return u.error();
    Keep(false, *u);
    return {};
  }
  Error Listened() override {
    log::Infoln("{}[{}] proxy listening at: {}", label_, base_.name, Address());
    return {};
  }
  Factory factory_;
  std::string_view label_;
};

class Redir final : public Entry<RedirOption> {
 public:
  using Entry::Entry;
  Error Close() override { return opened_.Close("redir"); }

 private:
  Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) override {
    auto l = redir::New(addr, tunnel, Additions(Option().Base));
    if (!l) return l.error();
    Keep(true, *l);
    return {};
  }
  Error Listened() override {
    log::Infoln("Redir[{}] proxy listening at: {}", base_.name, Address());
    return {};
  }
};

class TProxy final : public Entry<TProxyOption> {
 public:
  using Entry::Entry;

 private:
  Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) override {
    auto l = tproxy::New(addr, tunnel, Additions(Option().Base));
    if (!l) return l.error();
    Keep(true, *l);
    // Same order as in SocksLike: the TCP listener is recorded before the UDP socket is tried, so
    // a UDP failure takes both down.
    if (!Option().UDP) return {};
    auto u = tproxy::NewUDP(addr, tunnel, Additions(Option().Base));
    if (!u) return u.error();
    Keep(false, *u);
    return {};
  }
  Error Listened() override {
    log::Infoln("TProxy[{}] proxy listening at: {}", base_.name, Address());
    return {};
  }
};

class Tunnel final : public Entry<TunnelOption> {
 public:
  using Entry::Entry;
  // Tunnels give Keep a scheme for each server, and ask for the address list with true where the
  // base class passes false.
  std::string Address() const override { return opened_.Address(true); }

 private:
  Error ListenOne(const constant::TunnelPtr& tunnel, const std::string& addr) override {
    const auto& o = Option();
    // Starts one server per listed network on this address. Two addresses with networks "tcp" and
    // "udp" make four servers: ListenOne runs twice and this loop twice in each run.
    for (const auto& network : o.Network) {
      if (network == "tcp") {
        auto l = tunnel::New(addr, o.Target, o.Base.SpecialProxy, tunnel, Additions(o.Base));
        if (!l) return l.error();
        Keep(true, *l, "tcp://");
      } else if (network == "udp") {
        auto u = tunnel::NewUDP(addr, o.Target, o.Base.SpecialProxy, tunnel, Additions(o.Base));
        if (!u) return u.error();
        Keep(false, *u, "udp://");
      } else {
        // An unknown name is skipped, not refused, so the valid networks beside it still start. If
        // no name is valid, opened_ stays empty and Listened turns that into an error.
        log::Warnln("unknown network type: {}, passed", network);
      }
    }
    return {};
  }
  Error Listened() override {
    // An entry whose networks start nothing would report success while serving nothing.
    if (opened_.empty()) return Error::New("no network to serve");
    log::Infoln("Tunnel[{}]({})proxy listening at: {}", base_.name, Option().Target, Address());
    return {};
  }
};

class Tun final : public Entry<TunOption> {
 public:
  using Entry::Entry;
  // The pointer is null until Listen succeeds. Until then the address is empty and Close does
  // nothing and reports success.
  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  Error Close() override { return l_ ? l_->Close() : Error{}; }
  Error Listen(constant::TunnelPtr tunnel) override {
    config::Tun record;
    record.Options = Option().Tun;
    // Set after the options are copied, because the copy would overwrite it with the value from
    // the entry.
    record.Options.Enable = true;
    record.Inet4Address = Option().Inet4Address;
    auto l = tun::Listener::New(std::move(tunnel), Additions(Option().Base), std::move(record));
    if (!l) return l.error();
    // Stored only on success, so a failed Listen leaves Address and Close in their state from
    // before the call.
    l_ = *l;
    log::Infoln("Tun[{}] proxy listening at: {}", base_.name, Address());
    return {};
  }

 private:
  // The base class declares these two as pure virtual, so they must exist; the Listen above
  // replaces the one that would call them.
  Error ListenOne(const constant::TunnelPtr&, const std::string&) override { return {}; }
  Error Listened() override { return {}; }
  tun::ListenerPtr l_;
};

// Builds an entry of class E from an option of type T. The extra arguments go to the constructor
// after the base, which is how SocksLike gets its factory and label.
template <typename E, typename T, typename... Extra>
Result<constant::InboundListenerPtr> Make(std::string_view kind, T option, Extra&&... extra) {
  // Must come before the option is moved into the entry, since it reads option.Base. An error
  // returns from here and no entry is created.
  Base base = TRY(NewBase(option.Base));
  return constant::InboundListenerPtr(
      std::make_shared<E>(kind, std::move(option), std::move(base), std::forward<Extra>(extra)...));
}

}  // namespace

Result<constant::InboundListenerPtr> NewHTTP(HTTPOption option) { return Make<HTTP>("http", std::move(option)); }
Result<constant::InboundListenerPtr> NewSocks(SocksOption option) {
  return Make<SocksLike>("socks", std::move(option), &socks::NewWithConfig, std::string_view("SOCKS"));
}
Result<constant::InboundListenerPtr> NewMixed(MixedOption option) {
  return Make<SocksLike>("mixed", std::move(option), &mixed::NewWithConfig, std::string_view("Mixed(http+socks)"));
}
Result<constant::InboundListenerPtr> NewRedir(RedirOption option) { return Make<Redir>("redir", std::move(option)); }
Result<constant::InboundListenerPtr> NewTProxy(TProxyOption option) {
  return Make<TProxy>("tproxy", std::move(option));
}
Result<constant::InboundListenerPtr> NewTunnel(TunnelOption option) {
  return Make<Tunnel>("tunnel", std::move(option));
}
Result<constant::InboundListenerPtr> NewTun(TunOption option) { return Make<Tun>("tun", std::move(option)); }

}  // namespace ferrox::listener::inbound
