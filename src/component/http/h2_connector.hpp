// One HTTP/2 client connection that is dialed when first needed and again once it has died: the
// dial is the caller's (any transport), TLS (when configured) must agree on "h2", and without TLS
// it speaks cleartext HTTP/2 by prior knowledge. Safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/runtime/async_mutex.hpp"
#include "component/http/h2_session.hpp"
#include "component/http/tls.hpp"
#include "context/context.hpp"

namespace ferrox::component::http {

using ConnDial = std::function<Task<Result<common::net::ConnPtr>>(const context::ContextPtr& ctx)>;

class H2Connector {
 public:
  // `server_name`: the TLS server name when `tls` names none. `limits` go to every session (its
  // keep-alive pings among them).
  H2Connector(ConnDial dial, TlsConfigPtr tls, std::string server_name, detail::H2Session::ClientLimits limits = {})
      : dial_(std::move(dial)), tls_(std::move(tls)), server_name_(std::move(server_name)), limits_(limits) {}
  ~H2Connector() { Close(); }

  // The live session, or a new one.
  Task<Result<detail::H2SessionPtr>> Session(const context::ContextPtr& ctx);
  bool Tls() const { return tls_ != nullptr; }
  // Ends the session (its streams fail) and refuses new ones.
  void Close();

 private:
  const ConnDial dial_;
  const TlsConfigPtr tls_;
  const std::string server_name_;
  const detail::H2Session::ClientLimits limits_;
  common::runtime::AsyncMutex dialing_;
  std::mutex mu_;
  detail::H2SessionPtr session_;
  bool closed_ = false;
};

}  // namespace ferrox::component::http
