/*
 * Translates between HTTP/3 field lists and the Request and Response structs. The inbound
 * functions walk the list once, separate pseudo-fields from regular fields and return an error at
 * the first violation, so a caller gets a whole head or none. Both run regular fields through one
 * shared check. The outbound functions refuse nothing: they lower-case names and leave out
 * connection-specific fields, so a head written for HTTP/1.1 can be passed in.
 */
#include "component/http/h3_head.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ferrox::component::http {

namespace {

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/3.
bool ConnectionSpecific(std::string_view name) {
  // The comparison is case-sensitive, so the name must already be lower-case: CheckRegular refuses
  // upper-case first, and the outbound functions convert.
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

// Returns an empty Error when the field is acceptable; callers test the result as a boolean.
Error CheckRegular(const std::string& name, const std::string& value) {
  if (name.empty()) return Error::New("http3: empty field name");
  if (std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return Error::Format("http3: upper-case field name {:?}", name);
  }
  if (ConnectionSpecific(name)) return Error::Format("http3: connection-specific field {:?}", name);
  if (name == "te" && value != "trailers") return Error::New("http3: te other than trailers");
  return {};
}

}  // namespace

Result<H3RequestHead> RequestFromH3(const H3FieldList& fields) {
  H3RequestHead out;
  Request& r = out.request;
  r.version = kHttp3;
  r.tls = true;
  std::string method, scheme, authority, path, protocol;
  bool has_method = false, has_scheme = false, has_authority = false, has_path = false, has_protocol = false;
  bool regular_seen = false;
  for (const auto& [name, value] : fields) {
    // An empty name goes on to CheckRegular, which refuses it.
    if (!name.empty() && name[0] == ':') {
      if (regular_seen) return Error::Format("http3: pseudo-field {:?} after regular fields", name);
      // Presence is tracked apart from the value, so a field sent twice with an empty value still
      // counts as repeated.
      std::string* slot = nullptr;
      bool* seen = nullptr;
      if (name == ":method")
        slot = &method, seen = &has_method;
      else if (name == ":scheme")
        slot = &scheme, seen = &has_scheme;
      else if (name == ":authority")
        slot = &authority, seen = &has_authority;
      else if (name == ":path")
        slot = &path, seen = &has_path;
      else if (name == ":protocol")
        slot = &protocol, seen = &has_protocol;
      else
        return Error::Format("http3: unknown pseudo-field {:?}", name);
      if (*seen) return Error::Format("http3: repeated pseudo-field {:?}", name);
      *seen = true;
      *slot = value;
      continue;
    }
    regular_seen = true;
    if (Error err = CheckRegular(name, value)) return err;
    r.headers.Add(name, value);
  }
  if (!has_method || method.empty()) return Error::New("http3: request without :method");
  // A plain CONNECT tests presence, not content: even an empty :scheme or :path is refused. Its
  // target is the authority, such as "example.com:443".
  if (method == "CONNECT" && !has_protocol) {
    if (has_scheme || has_path) return Error::New("http3: CONNECT with :scheme or :path");
    if (authority.empty()) return Error::New("http3: CONNECT without :authority");
    r.target = authority;
  } else {
    if (has_protocol && method != "CONNECT") return Error::New("http3: :protocol on a request other than CONNECT");
    if (has_protocol && (protocol.empty() || authority.empty())) {
      return Error::New("http3: extended CONNECT without :protocol or :authority");
    }
    if (scheme.empty() || path.empty()) return Error::New("http3: request without :scheme or :path");
    // path[0] relies on the emptiness check above. "/a?b" passes whatever the method, "*" with
    // OPTIONS alone.
    if (path[0] != '/' && !(path == "*" && method == "OPTIONS")) {
      return Error::Format("http3: invalid :path {:?}", path);
    }
    r.target = path;
  }
  r.method = std::move(method);
  // The plain CONNECT branch copied authority into the target, so it can be moved here. Host is
  // consulted only when :authority was not sent.
  if (has_authority) {
    r.authority = std::move(authority);
  } else if (auto host = r.headers.Get("host")) {
    r.authority = std::string(*host);
  }
  out.protocol = std::move(protocol);
  return out;
}

Result<Response> ResponseFromH3(const H3FieldList& fields) {
  Response resp;
  resp.version = kHttp3;
  bool has_status = false;
  for (const auto& [name, value] : fields) {
    if (!name.empty() && name[0] == ':') {
      // Non-empty headers mean a regular field has already come, which does the work of
      // regular_seen in RequestFromH3.
      if (name != ":status" || has_status || !resp.headers.empty()) {
        return Error::Format("http3: unexpected pseudo-field {:?} in a response", name);
      }
      if (value.size() != 3 || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }) ||
          value[0] == '0') {
        return Error::Format("http3: invalid :status {:?}", value);
      }
      // The check above leaves 100 to 999; "204" gives 2*100 + 0*10 + 4 = 204.
      resp.status = static_cast<unsigned>((value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0'));
      has_status = true;
      continue;
    }
    if (Error err = CheckRegular(name, value)) return err;
    resp.headers.Add(name, value);
  }
  if (!has_status) return Error::New("http3: response without :status");
  return resp;
}

H3FieldList RequestToH3(const Request& head, std::string_view scheme, std::string_view authority, std::string_view path,
                        std::string_view protocol) {
  H3FieldList out;
  out.emplace_back(":method", head.method);
  // CONNECT with a protocol is the extended form, which keeps :scheme and :path.
  const bool plain_connect = head.method == "CONNECT" && protocol.empty();
  if (!protocol.empty()) out.emplace_back(":protocol", std::string(protocol));
  if (!plain_connect) out.emplace_back(":scheme", std::string(scheme));
  std::string auth(authority);
  // A Host field in the head wins over the authority argument.
  if (auto host = head.headers.Get("host")) auth = std::string(*host);
  out.emplace_back(":authority", auth);
  if (!plain_connect) out.emplace_back(":path", path.empty() ? std::string("/") : std::string(path));
  for (const auto& [name, value] : head.headers) {
    std::string lower = ToLowerASCII(name);
    // Host is skipped because its value has already gone out as :authority.
    if (lower == "host" || ConnectionSpecific(lower) || lower == "content-length") continue;
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

H3FieldList ResponseToH3(const Response& head) {
  H3FieldList out;
  out.emplace_back(":status", std::to_string(head.status));
  for (const auto& [name, value] : head.headers) {
    std::string lower = ToLowerASCII(name);
    // Content-Length stays here, unlike in RequestToH3.
    if (ConnectionSpecific(lower)) continue;
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

}  // namespace ferrox::component::http
