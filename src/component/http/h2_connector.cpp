/*
 * Hands every caller the same live session and dials a new one when there is none. dialing_ is
 * held across the whole dial, so callers arriving together wait for it and then find the new
 * session. mu_ guards session_ and closed_ and is never held across a suspension; Close takes only
 * mu_, so it can run during a dial, which is why closed_ is tested again afterwards.
 */
#include "component/http/h2_connector.hpp"

namespace ferrox::component::http {

Task<Result<detail::H2SessionPtr>> H2Connector::Session(const context::ContextPtr& ctx) {
  auto guard = co_await dialing_.ScopedLock();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error::Closed();
    if (session_ && session_->Usable()) co_return session_;
  }
  auto conn = co_await dial_(ctx ? ctx : context::Context::Background());
  if (!conn) co_return conn.error();
  common::net::ConnPtr carried = *conn;
  if (tls_) {
    auto secured = co_await detail::TlsClient(carried, detail::ClientTlsConfig(tls_, server_name_, true));
    if (!secured) co_return secured.error();
    if (secured->alpn != detail::kAlpnH2) {
      secured->conn->Close();
      co_return Error::Format("http2: unexpected ALPN protocol {}, want {}", secured->alpn, detail::kAlpnH2);
    }
    carried = secured->conn;
  }
  auto session = detail::H2Session::Client(carried, limits_, std::chrono::seconds(30));
  std::lock_guard lock(mu_);
  if (closed_) {
    session->Shutdown(std::chrono::seconds(0));
    co_return Error::Closed();
  }
  session_ = session;
  co_return session;
}

void H2Connector::Close() {
  detail::H2SessionPtr session;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Moved out under the lock, so Shutdown runs without it.
    session = std::move(session_);
  }
  if (session) session->Shutdown(std::chrono::seconds(1));
}

}  // namespace ferrox::component::http
