// The heads of HTTP/3 messages as field lists (pseudo-fields first) and back: the one place that
// decides which requests and responses this layer accepts off the wire.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "component/http/message.hpp"

namespace ferrox::component::http {

inline constexpr int kHttp3 = 30;

using H3FieldList = std::vector<std::pair<std::string, std::string>>;

// A request head as it arrived. `protocol` is the :protocol of an extended CONNECT ("" otherwise).
struct H3RequestHead {
  Request request;
  std::string protocol;
};

// Maps a received request field section. Refused: a missing, repeated, unknown or late pseudo-field,
// a field name with upper-case letters or a connection-specific field, pseudo-fields that do not fit
// the method (CONNECT carries :authority alone; extended CONNECT adds :protocol, :scheme and :path).
Result<H3RequestHead> RequestFromH3(const H3FieldList& fields);
// Maps a received response field section (:status first, three digits).
Result<Response> ResponseFromH3(const H3FieldList& fields);

// The field list of a request to send: `path` and `scheme` are left out for a plain CONNECT.
H3FieldList RequestToH3(const Request& head, std::string_view scheme, std::string_view authority, std::string_view path,
                        std::string_view protocol);
H3FieldList ResponseToH3(const Response& head);

}  // namespace ferrox::component::http
