// The engine's own HTTP requests (provider downloads, geo data, updates). Every connection of a
// request enters the engine's tunnel as an internal connection, so the download follows the rules,
// or one named proxy or group; only when the hand-off cannot be made does it dial directly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/ca/config.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/message.hpp"
#include "context/context.hpp"

namespace ferrox::component::http {

struct option {
  std::string specialProxy;  // empty: the rules decide
  ca::Option caOption;
  // Largest body taken (0: no limit); a larger one fails the request.
  size_t bodyLimit = 0;
};
using Option = std::function<void(option&)>;

Option WithSpecialProxy(std::string name);
Option WithBodyLimit(size_t bytes);

using Header = std::map<std::string, std::vector<std::string>>;

// The error a body over WithBodyLimit fails with (a sentinel; its text is the HTTP layer's).
bool IsBodyTooLarge(const Error& err);

// One request: the method upper-cased, the caller's headers in canonical form, the user agent
// when the caller gave none, basic authentication from the URL's user information. Redirects are
// followed up to 10 requests in one chain ("stopped after 10 redirects"); credentials are not
// carried to another host. `ctx` bounds the whole exchange, body included.
Task<Result<Response>> HttpRequest(context::ContextPtr ctx, std::string url, std::string method, Header header,
                                   std::optional<std::string> body = std::nullopt, std::vector<Option> options = {});

// "Content-Type" → "Content-Type", "x-custom-HEADER" → "X-Custom-Header".
std::string CanonicalHeaderKey(std::string_view name);

// A GET through HttpRequest bounded by `timeout`, in the shape the geo data and updater downloads
// take; the body comes back whatever the status.
geodata::DownloadFunc Downloader();

}  // namespace ferrox::component::http
