// VMess and VLESS links: the JSON form of VMess, and the URI form both share, with their transport
// settings (WebSocket, HTTP/2, gRPC, XHTTP and HTTP header disguise).
#include <cmath>

#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "adapter/convert/link_util.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::convert::detail {

using namespace common::convert;  // the base64 codecs
namespace url = common::url;

namespace {

namespace json = boost::json;
using yaml::List;
using yaml::Map;
using yaml::Value;

// Both link forms write this name when `ed` holds a whole number on a `ws` transport; a non-empty
// `eh` replaces it afterwards.
constexpr std::string_view kEarlyDataHeader = "Sec-WebSocket-Protocol";

// Copies a parsed tree into option values, recursing through arrays and objects. Both integer
// kinds become doubles, so a port of 443 is carried as 443.0 and integers beyond 2^53 can lose
// their last digits.
Value FromJSON(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return Value();
    case json::kind::bool_: return Value(v.get_bool());
    case json::kind::int64: return Value(static_cast<double>(v.get_int64()));
    case json::kind::uint64: return Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return Value(v.get_double());
    case json::kind::string: return Value(std::string(v.get_string()));
    case json::kind::array: {
      List out;
      for (const auto& e : v.get_array()) out.push_back(FromJSON(e));
      return Value(std::move(out));
    }
    case json::kind::object: {
      Map out;
      for (const auto& [k, e] : v.get_object()) out.emplace_back(Value(std::string(k)), FromJSON(e));
      return Value(std::move(out));
    }
  }
  return Value();
}

// The member's text, or nullptr when absent or not a text.
const json::string* Text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}
// Absent, non-text and empty members all come back as "", so callers need a single `empty()` test.
// A numeric `host` therefore counts as no host.
std::string NonEmptyText(const json::object& o, std::string_view key) {
  const json::string* s = Text(o, key);
  return s ? std::string(*s) : std::string();
}
// Keeps the type the link used: a port given as "443" stays text, while 443 becomes a number. An
// absent member gives a null value, which callers still store under its key.
Value Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? Value() : FromJSON(it->value());
}

bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }
// Call this only after `IsNumber` has said yes; the last branch takes whatever is left for a
// double.
double NumberOf(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}
// A number's value truncated toward zero, within the 64-bit range.
int64_t Truncated(double d) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // The bound is 2^63, since INT64_MAX itself has no exact double. Casting a value at or past it
  // would be undefined, so the range is clamped first: 1e19 gives INT64_MAX.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The first JSON value of `text`, when it is an object.
std::optional<json::object> FirstObject(std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  // Parsing stops after the first complete value, so `{"a":1} x` still gives the object, whereas
  // `[1]` parses but is turned down by the kind check below.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;  // an incomplete value is an error too; what follows one is not read
  json::value v;
  try {
    v = p.release();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// Fills the options for `ws` and `httpupgrade`. Early data arrives hidden in the path's query: on
// `ws`, "/ws?ed=2048&x=1" gives max-early-data 2048 and the path "/ws?x=1". `headers` is written
// even when there is no host.
void VmessJSONWebSocket(const json::object& o, const std::string& network, Map& opts) {
  Map headers;
  if (std::string host = NonEmptyText(o, "host"); !host.empty()) headers.emplace_back("Host", host);
  Put(opts, "headers", std::move(headers));
  std::string path = NonEmptyText(o, "path");
  if (path.empty()) {
    Put(opts, "path", "/");
    return;
  }
  // A path that does not parse as a URL is not an error; it is stored unchanged at the end.
  if (auto u = url::Parse(path)) {
    url::Values q = u->Query();
    std::string ed = q.Get("ed");
    if (!ed.empty()) {
      // An `ed` that is not a whole number sets nothing and stays in the path, and the link is
      // still converted.
      if (auto n = Atoi(ed)) {
        if (network == "ws") {
          Put(opts, "max-early-data", *n);
          Put(opts, "early-data-header-name", std::string(kEarlyDataHeader));
        } else {
          Put(opts, "v2ray-http-upgrade-fast-open", true);
        }
        // `ed` is a setting for this side, so the path is rebuilt without it; the other query
        // parameters remain.
        q.Del("ed");
        u->raw_query = q.Encode();
        path = u->String();
      }
    }
    // Must follow the `ed` step, because `Put` then replaces the default header name written
    // there. It also applies without `ed`, and `eh` itself is not removed from the path.
    if (std::string eh = q.Get("eh"); !eh.empty()) Put(opts, "early-data-header-name", eh);
  }
  Put(opts, "path", path);
}

void VmessJSON(NameRegistry& names, const json::object& o, std::vector<Value>& out) {
  const json::string* ps = Text(o, "ps");
  // A text `ps` is the one member the link must have. Leaving before `uniqueName` means a dropped
  // link uses up no name; an empty text passes.
  if (ps == nullptr) return;
  Map m;
  Put(m, "name", uniqueName(names, std::string(*ps)));
  Put(m, "type", "vmess");
  Put(m, "server", Member(o, "add"));
  Put(m, "port", Member(o, "port"));
  Put(m, "uuid", Member(o, "id"));
  // A given `aid` keeps its own type, text or number; only an absent one becomes the integer 0.
  Put(m, "alterId", o.contains("aid") ? Member(o, "aid") : Value(int64_t{0}));
  Put(m, "udp", true);
  Put(m, "xudp", true);
  const json::string* tls = Text(o, "tls");
  std::string tls_text = tls ? ToLowerASCII(std::string_view(*tls)) : std::string();
  // Tests the ending, so "tls" and "XTLS" both switch TLS on, while "none" or an absent member
  // leaves it off.
  Put(m, "tls", tls_text.size() >= 3 && tls_text.compare(tls_text.size() - 3, 3, "tls") == 0);
  Put(m, "skip-cert-verify", false);
  std::string scy = NonEmptyText(o, "scy");
  Put(m, "cipher", scy.empty() ? std::string("auto") : scy);
  if (std::string sni = NonEmptyText(o, "sni"); !sni.empty()) Put(m, "servername", sni);
  // Without a text `net`, neither `network` nor any transport options are written.
  if (const json::string* net = Text(o, "net")) {
    std::string network = ToLowerASCII(std::string_view(*net));
    const json::string* type = Text(o, "type");
    // The disguise type is decided before `net`: "tcp" with type "http" becomes `http`, while
    // `net` "http" without that type means HTTP/2 and becomes `h2`. The order matters, since the
    // second test would otherwise also catch the first case.
    if (type && *type == "http") network = "http";
    else if (network == "http") network = "h2";
    Put(m, "network", network);
    std::string host = NonEmptyText(o, "host");
    std::string path = NonEmptyText(o, "path");
    if (network == "h2") {
      Map headers;
      if (!host.empty()) headers.emplace_back("Host", List{host});
      // Here the path is a single value copied as given, null when absent. The `http` branch below
      // instead needs a list and falls back to "/".
      Put(m, "h2-opts", Map{{"path", Member(o, "path")}, {"headers", std::move(headers)}});
    } else if (network == "ws" || network == "httpupgrade") {
      Map opts;
      VmessJSONWebSocket(o, network, opts);
      Put(m, "ws-opts", std::move(opts));
    } else if (network == "grpc") {
      Put(m, "grpc-opts", Map{{"grpc-service-name", Member(o, "path")}});
    } else if (network == "http") {
      Map headers;
      if (!host.empty()) headers.emplace_back("Host", List{host});
      Put(m, "http-opts", Map{{"path", List{path.empty() ? std::string("/") : path}}, {"headers", std::move(headers)}});
    }
  }
  if (tls != nullptr) {
    if (const json::string* alpn = Text(o, "alpn")) Put(m, "alpn", SplitList(std::string_view(*alpn), ','));
  }
  out.emplace_back(std::move(m));
}

// Translates the known connection reuse limits and ignores other members. Results are always text,
// because a limit may be a range: 16.9 becomes "16" and "16-32" is kept as it is. Empty texts and
// other types are skipped, but a number 0 is written as "0".
Map ReuseMap(const json::object& x) {
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"maxConnections", "max-connections"},   {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"}, {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"}};
  Map out;
  for (auto [member, key] : kKeys) {
    auto it = x.find(member);
    if (it == x.end()) continue;
    if (IsNumber(it->value())) out.emplace_back(std::string(key), std::to_string(Truncated(NumberOf(it->value()))));
    else if (it->value().is_string() && !it->value().get_string().empty())
      out.emplace_back(std::string(key), std::string(it->value().get_string()));
  }
  return out;
}

// The pointer refers into `o`, so it is valid only while `o` lives unchanged. Null covers both an
// absent member and one of another type.
const json::object* ObjectMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// Serves the upload and the download side alike. The key is left out unless at least one limit was
// understood, so an `xmux` of unknown members adds nothing.
void PutReuse(Map& m, const json::object& o) {
  const json::object* xmux = ObjectMember(o, "xmux");
  if (xmux == nullptr || xmux->empty()) return;
  if (Map reuse = ReuseMap(*xmux); !reuse.empty()) Put(m, "reuse-settings", std::move(reuse));
}

// Builds the separate settings of the download direction. Only members that are present and usable
// are written, so an empty result tells the caller to leave the whole section out. A port must be
// a number here; a text one is ignored.
Map DownloadMap(const json::object& d) {
  Map out;
  if (std::string a = NonEmptyText(d, "address"); !a.empty()) Put(out, "server", a);
  if (auto it = d.find("port"); it != d.end() && IsNumber(it->value()))
    Put(out, "port", Truncated(NumberOf(it->value())));
  // Unlike the link's own `security`, this must equal "tls" apart from case; an ending such as
  // "xtls" does not count.
  if (const json::string* sec = Text(d, "security"); sec && ToLowerASCII(std::string_view(*sec)) == "tls") Put(out, "tls", true);
  if (const json::object* tls = ObjectMember(d, "tlsSettings")) {
    if (std::string v = NonEmptyText(*tls, "serverName"); !v.empty()) Put(out, "servername", v);
    if (std::string v = NonEmptyText(*tls, "fingerprint"); !v.empty()) Put(out, "client-fingerprint", v);
    if (auto it = tls->find("alpn"); it != tls->end() && it->value().is_array() && !it->value().get_array().empty()) {
      List alpn;
      for (const auto& e : it->value().get_array())
        if (e.is_string()) alpn.emplace_back(std::string(e.get_string()));
      // Non-text entries were dropped above, so a list such as `[1, 2]` ends up empty and is not
      // written.
      if (!alpn.empty()) Put(out, "alpn", std::move(alpn));
    }
  }
  if (const json::object* x = ObjectMember(d, "xhttpSettings")) {
    if (std::string v = NonEmptyText(*x, "path"); !v.empty()) Put(out, "path", v);
    if (std::string v = NonEmptyText(*x, "host"); !v.empty()) Put(out, "host", v);
    if (auto it = x->find("noGRPCHeader"); it != x->end() && it->value().is_bool() && it->value().get_bool())
      Put(out, "no-grpc-header", true);
    if (std::string v = NonEmptyText(*x, "xPaddingBytes"); !v.empty()) Put(out, "x-padding-bytes", v);
    // Of this nested `extra` only the reuse limits are read.
    if (const json::object* extra = ObjectMember(*x, "extra")) PutReuse(out, *extra);
  }
  return out;
}

}  // namespace

// Adds to `opts`, which already holds the path, host and mode taken from the query. A
// `noGRPCHeader` of false is treated like an absent one: no key is written.
void parseXHTTPExtra(const json::object& e, Map& opts) {
  if (auto it = e.find("noGRPCHeader"); it != e.end() && it->value().is_bool() && it->value().get_bool())
    Put(opts, "no-grpc-header", true);
  if (std::string v = NonEmptyText(e, "xPaddingBytes"); !v.empty()) Put(opts, "x-padding-bytes", v);
  PutReuse(opts, e);
  if (const json::object* d = ObjectMember(e, "downloadSettings")) {
    if (Map download = DownloadMap(*d); !download.empty()) Put(opts, "download-settings", std::move(download));
  }
}

namespace {

// Fills `m` from a URI-style link for both schemes; the callers add the fields particular to
// theirs. On an error `m` may be half filled and must be thrown away, as both callers do.
Error handleVShareLink(NameRegistry& names, const url::URL& u, std::string_view scheme, Map& m) {
  // The name is claimed before the checks, so a refused link still uses it up: after a refused
  // "A", the next "A" is called "A-01".
  std::string name = uniqueName(names, u.fragment);
  if (u.Hostname().empty()) return Error::New("url.Hostname() is empty");
  if (u.Port().empty()) return Error::New("url.Port() is empty");
  url::Values q = u.Query();
  Put(m, "name", name);
  Put(m, "type", std::string(scheme));
  Put(m, "server", u.Hostname());
  Put(m, "port", u.Port());
  Put(m, "uuid", u.username.value_or(""));
  Put(m, "udp", true);
  std::string security = ToLowerASCII(q.Get("security"));
  // "reality" does not end in "tls" and so needs its own test; it takes the same TLS options.
  bool tls = (security.size() >= 3 && security.compare(security.size() - 3, 3, "tls") == 0) || security == "reality";
  if (tls) {
    Put(m, "tls", true);
    std::string fp = q.Get("fp");
    Put(m, "client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (std::string alpn = q.Get("alpn"); !alpn.empty()) Put(m, "alpn", SplitList(alpn, ','));
    if (std::string pcs = q.Get("pcs"); !pcs.empty()) Put(m, "fingerprint", pcs);
  }
  if (std::string sni = q.Get("sni"); !sni.empty()) Put(m, "servername", sni);
  if (std::string pbk = q.Get("pbk"); !pbk.empty())
    Put(m, "reality-opts", Map{{"public-key", pbk}, {"short-id", q.Get("sid")}});
  std::string packet_encoding = q.Get("packetEncoding");
  if (packet_encoding == "packet") Put(m, "packet-addr", true);
  else if (packet_encoding != "none") Put(m, "xudp", true);

  std::string network = ToLowerASCII(q.Get("type"));
  if (network.empty()) network = "tcp";
  std::string header_type = ToLowerASCII(q.Get("headerType"));
  // As in the JSON form, the header type wins: `type=tcp&headerType=http` gives `http`, while
  // `type=http` alone gives `h2`.
  if (header_type == "http") network = "http";
  else if (network == "http") network = "h2";
  Put(m, "network", network);

  // The path as a one-element list, with "/" standing in for an absent or empty one.
  auto path_list = [&] { return List{q.Get("path").empty() ? std::string("/") : q.Get("path")}; };
  if (network == "tcp") {
    if (header_type != "none") {
      Map opts{{"path", path_list()}};
      if (std::string method = q.Get("method"); !method.empty()) opts.emplace_back("method", method);
      Map headers;
      if (std::string host = q.Get("host"); !host.empty()) headers.emplace_back("Host", List{host});
      opts.emplace_back("headers", std::move(headers));
      Put(m, "http-opts", std::move(opts));
    }
  } else if (network == "http") {
    Map opts{{"path", path_list()}};
    if (std::string host = q.Get("host"); !host.empty()) opts.emplace_back("host", List{host});
    opts.emplace_back("headers", Map{});
    Put(m, "h2-opts", std::move(opts));
  } else if (network == "grpc") {
    Put(m, "grpc-opts", Map{{"grpc-service-name", q.Get("serviceName")}});
  } else if (network == "xhttp") {
    Map opts;
    for (const char* key : {"path", "host", "mode"})
      if (std::string v = q.Get(key); !v.empty()) opts.emplace_back(key, v);
    if (std::string extra = q.Get("extra"); !extra.empty()) {
      // An `extra` that is not a JSON object is passed over, and the link keeps its other
      // settings.
      if (auto e = FirstObject(extra)) parseXHTTPExtra(*e, opts);
    }
    Put(m, "network", "xhttp");
    Put(m, "xhttp-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    // The browser name is drawn at random, so converting the same link twice can give different
    // headers. Path and host are written even when empty.
    Map opts{{"path", q.Get("path")}, {"headers", Map{{"User-Agent", RandUserAgent()}, {"Host", q.Get("host")}}}};
    if (std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      // A malformed `ed` refuses the whole link, unlike the JSON form, where it merely stays in
      // the path.
      if (!n) return Error::Format("bad WebSocket max early data size: {}", n.error().Message());
      if (network == "ws") {
        opts.emplace_back("max-early-data", *n);
        opts.emplace_back("early-data-header-name", std::string(kEarlyDataHeader));
      } else {
        opts.emplace_back("v2ray-http-upgrade-fast-open", true);
      }
    }
    // `Put` is needed rather than `emplace_back`, as the `ed` step may already have written this
    // key and a second entry would duplicate it.
    if (std::string eh = q.Get("eh"); !eh.empty()) Put(opts, "early-data-header-name", eh);
    Put(m, "ws-opts", std::move(opts));
  }
  return {};
}

// The link for the log: everything but the credential.
std::string WithoutUserinfo(url::URL u) {
  u.username.reset();
  u.password.reset();
  return u.String();
}

}  // namespace

void ConvertVmess(NameRegistry& names, std::string_view line, std::string_view rest, std::vector<Value>& out) {
  // Once the text decodes as base64 the JSON form is final: if no object comes out, the line is
  // dropped without trying the URI form. The '@' and ':' of a URI-style link are not base64
  // characters, which is what tells the two apart.
  if (auto decoded = tryDecodeBase64(rest)) {
    if (auto o = FirstObject(*decoded)) VmessJSON(names, *o, out);
    return;
  }
  auto u = url::Parse(line);
  if (!u) return;
  Map m;
  if (Error err = handleVShareLink(names, *u, "vmess", m)) {
    log::Warnln("error:{} line:{}", err.Message(), WithoutUserinfo(*u));
    return;
  }
  // The URI form has no field for this, so it is fixed at 0.
  Put(m, "alterId", int64_t{0});
  std::string encryption = u->Query().Get("encryption");
  Put(m, "cipher", encryption.empty() ? std::string("auto") : encryption);
  out.emplace_back(std::move(m));
}

void ConvertVless(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  // Must happen before the shared reader runs, since that takes the server and port from `host`. A
  // host that does not decode is used as it stands.
  if (auto decoded = tryDecodeBase64(u->host)) u->host = std::move(*decoded);
  Map m;
  if (Error err = handleVShareLink(names, *u, "vless", m)) {
    log::Warnln("error:{} line:{}", err.Message(), WithoutUserinfo(*u));
    return;
  }
  url::Values q = u->Query();
  // `flow` is lowercased, while `encryption` keeps its case; both are left out when empty.
  if (std::string flow = ToLowerASCII(q.Get("flow")); !flow.empty()) Put(m, "flow", flow);
  if (std::string enc = q.Get("encryption"); !enc.empty()) Put(m, "encryption", enc);
  out.emplace_back(std::move(m));
}

}  // namespace ferrox::adapter::convert::detail
