/*
 * Builds the parts that protocol servers have in common: the handler with its additions, and a set
 * of accepting sockets, one per listen address. Open starts a stream server for each address and
 * passes it the same connection callback; AddrList, Close and Done then walk that list. The list
 * has no lock of its own, so Open has to finish before other threads use the object.
 */
#include "listener/inbound/protocol_server.hpp"

#include <algorithm>

#include "adapter/inbound/listen.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"

namespace ferrox::listener::inbound {

Result<ServerBase> NewServerBase(constant::TunnelPtr tunnel, std::vector<adapter::inbound::Addition> additions,
                                 std::string_view default_name, constant::Type type, const handler::MuxOption& mux) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(std::string(default_name)), adapter::inbound::WithSpecialRules("")};
  }
  ServerBase b;
  // The handler gets copies of the tunnel and the additions, so this has to come before both are
  // moved into the result.
  b.handler = TRY(handler::NewListenerHandler(handler::ListenerConfig{tunnel, type, additions, Duration{}, mux}));
  b.tunnel = std::move(tunnel);
  b.additions = std::move(additions);
  return b;
}

Error ServerSockets::Open(std::string_view listen, bool is_protected, std::string_view unprotected,
                          StreamServer::OnConn on_conn) {
  for (std::string_view addr : Split(listen, ',')) {
    auto tcp = adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", addr);
    Error err = tcp ? Error{} : tcp.error();
    if (!err && !is_protected) {
      (*tcp)->Close();
      err = Error::New(std::string(unprotected));
    }
    if (err) {
      // Nobody could close the sockets of the earlier addresses later: the caller gets no server.
      Close();
      return err;
    }
    servers_.push_back(StreamServer::Start(std::move(*tcp), std::string(addr), on_conn));
  }
  return {};
}

std::vector<common::net::Addr> ServerSockets::AddrList() const {
  std::vector<common::net::Addr> out;
  for (const auto& s : servers_) {
    // An address that does not parse as IP and port is left out, so the result can be shorter than
    // the server list.
    if (auto a = common::net::AddrPort::Parse(s->Address())) out.push_back(common::net::Addr::Tcp(*a));
  }
  return out;
}

Error ServerSockets::Close() {
  Error last;
  for (const auto& s : servers_) {
    // An error does not stop the loop, or the remaining sockets would stay open.
    if (Error e = s->Close()) last = e;
  }
  return last;
}

bool ServerSockets::Done() const {
  // Also true when no server was ever started.
  return std::all_of(servers_.begin(), servers_.end(), [](const auto& s) { return s->Done(); });
}

}  // namespace ferrox::listener::inbound
