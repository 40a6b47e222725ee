// The helper's four routes, independent of the HTTP version that carried the request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"

namespace ferrox::helper::service::hub {

// What the routes look at in a request. The HTTP sessions fill it in.
struct Request {
  std::string method;
  std::string target;  // the request target as sent: path and query
  std::optional<std::string> host;  // Host, or :authority for HTTP/2
  std::optional<std::string> origin;
  std::optional<std::string> content_type;
  // Set when the request names its host or origin more than once (a repeated field, or HTTP/2's
  // :authority and a Host field that differ): which one the guards would check is then ambiguous.
  bool host_ambiguous = false;
  bool origin_ambiguous = false;
  std::string body;
  // Set when the body could not be read whole (too large, or the connection failed).
  std::optional<std::string> body_error;
  // True once the client is known to have gone (its connection, or its HTTP/2 stream), so that
  // work for it can stop. Called from the threads that do that work; empty when nobody can tell.
  std::function<bool()> client_gone;
  // Which connection brought the request, for the bounds per connection; 0 when unknown.
  uint64_t connection = 0;
};

struct Reply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The largest start body read; a larger one is refused as a body read error.
inline constexpr size_t kMaxBody = 64 * 1024;

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

// Answers one request. The blocking work of a start or stop runs on the work threads
// (work_threads.hpp); the caller's thread is never held.
Task<Reply> HandleRequest(Request request);

// Guards against requests that web pages can make: an Origin that is not a loopback origin
// ("null" included), or a Host that is missing or not a loopback name or address.
bool LoopbackOrigin(std::string_view origin);
bool LoopbackHost(std::string_view host);

}  // namespace ferrox::helper::service::hub
