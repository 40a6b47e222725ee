// The plain (non-CONNECT) requests of the HTTP proxy: each goes out on an upstream connection of
// the client connection's HTTP client and its response streams back; with them the local-reply
// pieces the other request kinds share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/event.hpp"
#include "component/http/client.hpp"
#include "component/http/h1.hpp"

namespace ferrox::listener::http {

using common::net::ConnPtr;
using component::http::BodyFraming;
using component::http::Fields;
using component::http::InputBuffer;
using component::http::Request;
using component::http::Response;
using component::http::StreamParser;

inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// The absolute-form target split into scheme, host and the rest.
struct AbsoluteTarget {
  std::string scheme;
  std::string host;
  std::string path;
};

// The fields that tell the client whether its connection stays open.
void SetConnectionFields(Fields& fields, bool stay_open);
bool BodilessStatus(unsigned status);
// Writes a local reply (its body empty) to the client.
Task<Error> WriteLocalReply(common::net::Conn& conn, const Response& reply, bool stay_open);
bool AsksToClose(const Fields& headers);
// Whether the field `name` holds `token` (case aside).
bool Keeps(const Fields& headers, std::string_view name, std::string_view token);
// Reads and drops the body a local reply left unread; false when it could not be (too large, or
// the client failed), and the connection must end.
Task<bool> DiscardBody(common::net::Conn& conn, InputBuffer& in, StreamParser<true>& parser);

// Watches the client while its request is out: when the client goes away the request context is
// cancelled, which aborts the upstream exchange. What it reads stays in `in` for the next request.
struct Watch {
  common::runtime::Event done;
};

// What became of a forwarded request: whether the connection may carry another one.
using StayOpen = bool;

// Sends one plain request upstream and streams its response back. `headers` are the request's
// end-to-end fields.
Task<StayOpen> Forward(ConnPtr conn, InputBuffer& in, StreamParser<true>& parser, const Request& request,
                       Fields headers, const AbsoluteTarget& abs, bool keep_alive, component::http::Client& client,
                       std::shared_ptr<Watch>& watch);

}  // namespace ferrox::listener::http
