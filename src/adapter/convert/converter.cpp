/*
 * Turns a subscription body, a list of share links one per line, into proxy entries as YAML maps.
 * ConvertsV2Ray decodes the body and walks its lines, ConvertLine picks a converter by the link's
 * scheme, and that converter appends its entries to a shared output list. A converter that cannot
 * use its line returns without adding anything, so one bad link does not stop the rest. All lines
 * of a body share one name registry, through which uniqueName keeps repeated names apart. The
 * functions at the end supply random user agents and host names.
 */
#include "adapter/convert/converter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

#include "common/convert/base64.hpp"
#include "adapter/convert/link_util.hpp"
#include "common/url/url.hpp"
#include "common/utils/fastrand.hpp"
#include "common/utils/uuid.hpp"
#include "transport/shadowsocks/core/cipher.hpp"

namespace ferrox::adapter::convert {

using namespace common::convert;  // the base64 codecs
namespace url = common::url;

namespace detail {

// An existing key keeps its position and only its value changes; a new key goes to the end. The
// order of Put calls is therefore the order of keys in the entry.
void Put(yaml::Map& m, std::string_view key, yaml::Value v) {
  for (auto& [k, old] : m) {
    if (k.IsString() && k.AsString() == key) {
      old = std::move(v);
      return;
    }
  }
  m.emplace_back(yaml::Value(std::string(key)), std::move(v));
}

yaml::List SplitList(std::string_view s, char sep) {
  yaml::List out;
  for (std::string_view piece : Split(s, sep)) out.emplace_back(std::string(piece));
  return out;
}

// Takes one optional sign and then decimal digits only, so spaces, an empty string or a lone sign
// are invalid syntax.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) { return Error::Format("parsing {}: {}", Quote(s), why); };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Checked before the multiplication so that it cannot overflow: the largest v let through is
    // 922337203685477580, and ten times that plus 9 still fits in 64 unsigned bits.
    if (v > (uint64_t{1} << 63) / 10) return fail("value out of range");
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted while the same
  // number without the sign is out of range.
  if (v > (uint64_t{1} << 63) - (negative ? 0 : 1)) return fail("value out of range");
  // Negating while still unsigned avoids signed overflow for the lowest value.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace detail

namespace {

using detail::Put;
using detail::SplitList;
using yaml::Map;
using yaml::Value;

// Whether the Shadowsocks cipher table accepts the method with this password.
bool CipherAccepts(std::string_view method, std::string_view password) {
  // Serves as a test of the decoding: a method the table knows suggests that the right base64 form
  // was used.
  return transport::shadowsocks::core::PickCipher(method, {}, password).has_value();
}

// The Shadowsocks user information: "method:password", either plain (with a password in the URI)
// or base64 in one of the forms clients write.
bool SSCredentials(const url::URL& u, std::string& method, std::string& password) {
  if (u.password) {
    method = u.username.value_or("");
    password = *u.password;
    return true;
  }
  std::string userinfo = u.username.value_or("");
  auto [decoded, err] = Base64DecodePartial(userinfo, Base64Alphabet::kRawURL);
  // The error of this second attempt is not looked at; whether the text holds a colon decides if
  // it is usable.
  if (err) decoded = Base64DecodePartial(userinfo, Base64Alphabet::kStd).first;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  method = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  if (CipherAccepts(method, password)) return true;
  // The first reading gave no usable cipher, so the unpadded standard form is tried and taken
  // without another check. With no colon in it, the whole text becomes the method and the password
  // is empty.
  decoded = Base64DecodePartial(userinfo, Base64Alphabet::kRawStd).first;
  colon = decoded.find(':');
  method = decoded.substr(0, colon);
  password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  return true;
}

// The four fields every converted entry opens with, in the order the entries list them.
Map Entry(std::string name, const char* type, std::string server, Value port) {
  Map m;
  Put(m, "name", std::move(name));
  Put(m, "type", type);
  Put(m, "server", std::move(server));
  Put(m, "port", std::move(port));
  return m;
}

void ConvertSS(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  // The name comes from the outer link's fragment, before the decoded inner link may replace u
  // below. It is registered at once, so a link dropped further down has still used up its name.
  std::string name = uniqueName(names, u->fragment);
  if (u->Port().empty()) {
    // The whole "method:password@host:port" as unpadded base64 in the host position.
    auto body = Base64Decode(u->Hostname(), Base64Alphabet::kRawStd);
    if (!body) return;
    auto inner = url::Parse("ss://" + *body);
    if (!inner) return;
    u = std::move(inner);
  }
  std::string method, password;
  if (!SSCredentials(*u, method, password)) return;
  url::Values q = u->Query();
  Map m = Entry(name, "ss", u->Hostname(), u->Port());
  Put(m, "cipher", method);
  Put(m, "password", password);
  Put(m, "udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") Put(m, "udp-over-tcp", true);
  std::string plugin = q.Get("plugin");
  // A plugin given without options has no semicolon and is left out of the entry.
  if (plugin.find(';') != std::string::npos) {
    // Rewrites the plugin text as a query string so the query parser can split it:
    // "obfs-local;obfs=tls;obfs-host=h" becomes "pluginName=obfs-local&obfs=tls&obfs-host=h".
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    url::Values p = url::ParseQuery(text);
    std::string plugin_name = p.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      Put(m, "plugin", "obfs");
      Put(m, "plugin-opts", Map{{"mode", p.Get("obfs")}, {"host", p.Get("obfs-host")}});
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      Put(m, "plugin", "v2ray-plugin");
      // The tls option is a bare word with no value, so it is searched for in the whole plugin
      // text.
      Put(m, "plugin-opts", Map{{"mode", p.Get("mode")},
                                {"host", p.Get("host")},
                                {"path", p.Get("path")},
                                {"tls", plugin.find("tls") != std::string::npos}});
    }
  }
  out.emplace_back(std::move(m));
}

// Used for fields whose absence is acceptable: text that does not decode counts as empty and the
// link is kept.
std::string DecodeOrEmpty(std::string_view text) {
  auto decoded = Base64Decode(text, Base64Alphabet::kRawURL);
  return decoded ? std::move(*decoded) : std::string();
}

// The decoded text reads "server:port:protocol:cipher:obfs:password/?parameters", with the
// password and the parameter values encoded in base64 again. A password field of "cHc" gives "pw".
// The "/?" must be present and exactly six fields must stand before it, or the link is dropped.
void ConvertSSR(NameRegistry& names, std::string_view rest, std::vector<Value>& out) {
  auto decoded = TryDecodeBase64(rest);
  if (!decoded) return;
  size_t split = decoded->find("/?");
  if (split == std::string::npos) return;
  std::vector<std::string> fields;
  for (const Value& v : SplitList(std::string_view(*decoded).substr(0, split), ':')) fields.push_back(v.AsString());
  if (fields.size() != 6) return;
  std::string password = DecodeOrEmpty(urlSafe(fields[5]));
  auto params = url::ParseQueryStrict(urlSafe(std::string_view(*decoded).substr(split + 2)));
  if (!params) return;
  std::string remarks = DecodeOrEmpty(params->Get("remarks"));
  std::string obfs_param = DecodeOrEmpty(params->Get("obfsparam"));
  std::string proto_param = DecodeOrEmpty(params->Get("protoparam"));
  Map m = Entry(uniqueName(names, remarks), "ssr", fields[0], fields[1]);
  Put(m, "cipher", fields[3]);
  Put(m, "password", password);
  Put(m, "obfs", fields[4]);
  Put(m, "protocol", fields[2]);
  Put(m, "udp", true);
  if (!obfs_param.empty()) Put(m, "obfs-param", obfs_param);
  if (!proto_param.empty()) Put(m, "protocol-param", proto_param);
  out.emplace_back(std::move(m));
}

// Leaves the key out when the value is empty. The converters use plain Put where the key should
// appear even with an empty value.
void PutIfSet(Map& m, std::string_view key, const std::string& value) {
  if (!value.empty()) Put(m, key, value);
}

// A value of "h2,http/1.1" becomes a list of two strings.
void PutALPN(Map& m, const url::Values& q) {
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) Put(m, "alpn", SplitList(alpn, ','));
}

void ConvertTrojan(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string name = uniqueName(names, u->fragment);
  url::Values q = u->Query();
  Map m = Entry(name, "trojan", u->Hostname(), u->Port());
  // A trojan link carries its password in the username position of the URI.
  Put(m, "password", u->username.value_or(""));
  Put(m, "udp", true);
  Put(m, "skip-cert-verify", IsTrueWord(q.Get("allowInsecure")));
  PutIfSet(m, "sni", q.Get("sni"));
  PutALPN(m, q);
  std::string network = ToLowerASCII(q.Get("type"));
  if (!network.empty()) {
    // The network name is written whatever it is, but only ws and grpc get an options map.
    Put(m, "network", network);
    if (network == "ws") {
      // The user agent is drawn anew on each conversion, so converting the same link twice can
      // give different entries.
      Put(m, "ws-opts", Map{{"path", q.Get("path")}, {"headers", Map{{"User-Agent", RandUserAgent()}}}});
    } else if (network == "grpc") {
      Put(m, "grpc-opts", Map{{"grpc-service-name", q.Get("serviceName")}});
    }
  }
  std::string fp = q.Get("fp");
  Put(m, "client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  PutIfSet(m, "fingerprint", q.Get("pcs"));
  out.emplace_back(std::move(m));
}

void ConvertHysteria(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string name = uniqueName(names, u->fragment);
  url::Values q = u->Query();
  // The first parameter wins when it has a value, so "up" is preferred to "upmbps".
  auto either = [&](const char* a, const char* b) {
    std::string v = q.Get(a);
    return v.empty() ? q.Get(b) : v;
  };
  Map m = Entry(name, "hysteria", u->Hostname(), u->Port());
  Put(m, "sni", q.Get("peer"));
  Put(m, "obfs", q.Get("obfs"));
  PutALPN(m, q);
  Put(m, "auth_str", q.Get("auth"));
  Put(m, "protocol", q.Get("protocol"));
  Put(m, "up", either("up", "upmbps"));
  Put(m, "down", either("down", "downmbps"));
  Put(m, "skip-cert-verify", IsTrueWord(q.Get("insecure")));
  out.emplace_back(std::move(m));
}

void ConvertHysteria2(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string name = uniqueName(names, u->fragment);
  url::Values q = u->Query();
  std::string port = u->Port();
  // The port may be left out of these links and then defaults to 443.
  Map m = Entry(name, "hysteria2", u->Hostname(), port.empty() ? std::string("443") : port);
  Put(m, "obfs", q.Get("obfs"));
  Put(m, "obfs-password", q.Get("obfs-password"));
  Put(m, "sni", q.Get("sni"));
  Put(m, "skip-cert-verify", IsTrueWord(q.Get("insecure")));
  PutALPN(m, q);
  // The password is taken from the whole user information, not from its username part alone.
  PutIfSet(m, "password", u->UserinfoString());
  Put(m, "fingerprint", q.Get("pinSHA256"));
  Put(m, "down", q.Get("down"));
  Put(m, "up", q.Get("up"));
  out.emplace_back(std::move(m));
}

void ConvertTuic(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string name = uniqueName(names, u->fragment);
  url::Values q = u->Query();
  Map m = Entry(name, "tuic", u->Hostname(), u->Port());
  Put(m, "udp", true);
  // The presence of a password tells the two credential forms apart: with one the entry gets uuid
  // and password, without one the username is the token.
  if (u->password) {
    Put(m, "uuid", u->username.value_or(""));
    Put(m, "password", *u->password);
  } else {
    Put(m, "token", u->username.value_or(""));
  }
  PutIfSet(m, "congestion-controller", q.Get("congestion_control"));
  PutALPN(m, q);
  PutIfSet(m, "sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") Put(m, "disable-sni", true);
  PutIfSet(m, "udp-relay-mode", q.Get("udp_relay_mode"));
  out.emplace_back(std::move(m));
}

void ConvertAnyTLS(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  // A link without a fragment is named after its address, such as "host:443".
  std::string name = uniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment);
  url::Values q = u->Query();
  std::string username = u->username.value_or("");
  Map m = Entry(name, "anytls", host, port);
  Put(m, "username", username);
  // A link with a single credential uses it as both username and password.
  Put(m, "password", u->password.value_or(username));
  Put(m, "sni", q.Get("sni"));
  Put(m, "fingerprint", q.Get("hpkp"));
  Put(m, "skip-cert-verify", q.Get("insecure") == "1");
  Put(m, "udp", true);
  out.emplace_back(std::move(m));
}

// One link can give several entries, as ports and protocols are paired by position and must be
// equal in number. With the fragment "m", the ports 6666 and 9998-9999 and the protocols TCP and
// UDP give "m:6666/TCP" and "m:9998-9999/UDP".
void ConvertMierus(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname();
  if (host.empty()) return;
  url::Values q = u->Query();
  const auto& ports = q.All("port");
  const auto& protocols = q.All("protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  std::string base = !u->fragment.empty() ? u->fragment : !q.Get("profile").empty() ? q.Get("profile") : host;
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string name = uniqueName(names, base + ":" + ports[i] + "/" + protocols[i]);
    Map m;
    Put(m, "name", name);
    Put(m, "type", "mieru");
    Put(m, "server", host);
    Put(m, "transport", protocols[i]);
    Put(m, "udp", true);
    Put(m, "username", u->username.value_or(""));
    Put(m, "password", u->password.value_or(""));
    // A hyphen marks a range, which is stored as text; a single port is stored as a number. A port
    // that does not parse skips only its own pair.
    if (ports[i].find('-') == std::string::npos) {
      auto port = detail::Atoi(ports[i]);
      if (!port) continue;
      Put(m, "port", *port);
    } else {
      Put(m, "port-range", ports[i]);
    }
    PutIfSet(m, "multiplexing", q.Get("multiplexing"));
    PutIfSet(m, "handshake-mode", q.Get("handshake-mode"));
    PutIfSet(m, "traffic-pattern", q.Get("traffic-pattern"));
    out.emplace_back(std::move(m));
  }
}

void ConvertPlain(NameRegistry& names, std::string_view scheme, std::string_view line, std::vector<Value>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  std::string name = uniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment);
  std::string username, password;
  if (std::string userinfo = u->UserinfoString(); !userinfo.empty()) {
    yaml::List fields = SplitList(DecodeBase64(userinfo), ':');
    // A single field is a username with an empty password.
    username = fields[0].AsString();
    if (fields.size() == 2) password = fields[1].AsString();
  }
  bool http = scheme == "http" || scheme == "https";
  // An https link is an http entry with tls set, and all the socks schemes share the socks5 type.
  Map m = Entry(name, http ? "http" : "socks5", host, port);
  Put(m, "username", username);
  Put(m, "password", password);
  Put(m, "skip-cert-verify", false);
  if (scheme == "https") Put(m, "tls", true);
  out.emplace_back(std::move(m));
}

// The scheme is lowercased only for the comparison, and the converters get the line as written.
// The ssr converter takes just the part after "://", since that is one base64 block and not a URI.
// A line with an unknown scheme, or none, adds nothing.
void ConvertLine(NameRegistry& names, std::string_view line, std::vector<Value>& out) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return;
  std::string scheme = ToLowerASCII(line.substr(0, sep));
  std::string_view rest = line.substr(sep + 3);
  if (scheme == "ss") return ConvertSS(names, line, out);
  if (scheme == "ssr") return ConvertSSR(names, rest, out);
  if (scheme == "vmess") return detail::ConvertVmess(names, line, rest, out);
  if (scheme == "vless") return detail::ConvertVless(names, line, out);
  if (scheme == "trojan") return ConvertTrojan(names, line, out);
  if (scheme == "hysteria") return ConvertHysteria(names, line, out);
  if (scheme == "hysteria2" || scheme == "hy2") return ConvertHysteria2(names, line, out);
  if (scheme == "tuic") return ConvertTuic(names, line, out);
  if (scheme == "anytls") return ConvertAnyTLS(names, line, out);
  if (scheme == "mierus") return ConvertMierus(names, line, out);
  if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
    return ConvertPlain(names, scheme, line, out);
}

}  // namespace

// The registry counts the repeats of each name: the first "a" stays "a", the second becomes "a-01"
// and the third "a-02".
std::string uniqueName(NameRegistry& registry, const std::string& name) {
  auto [it, fresh] = registry.try_emplace(name, 0);
  if (fresh) return name;
  return fmt::format("{}-{:02d}", name, ++it->second);
}

// The lines are views into the decoded text, which must outlive the loop. It is an error only if
// no line at all gave an entry.
Result<std::vector<Value>> ConvertsV2Ray(std::string_view body) {
  std::string text = DecodeBase64(body);
  NameRegistry names;
  std::vector<Value> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    ConvertLine(names, line, out);
  }
  if (out.empty()) return Error::New(std::string(kConvertError));
  return out;
}

const std::string& RandUserAgent() {
  const auto& list = BrowserUserAgents();
  return list[common::utils::FastRand64() % list.size()];
}

// A non-empty first value is kept. A missing header, an empty list or an empty first value is
// replaced by a random browser's.
void SetUserAgent(HeaderSet& headers) {
  auto it = headers.find("User-Agent");
  if (it != headers.end() && !it->second.empty() && !it->second.front().empty()) return;
  headers["User-Agent"] = {RandUserAgent()};
}

// Joins characters 1 to 3, characters 7 and 8 and the last eight of a random string. If it were
// "abcdefghijklmnopqrstuv", the host would start with "abc---gh-opqrstuv" and end with a suffix.
std::string RandHost() {
  std::string s;
  // Sixteen bytes encode to 22 characters, fewer once hyphens and underscores are removed. At
  // least eight must remain, or the substr calls below could start outside the string, so a
  // shorter result is drawn again.
  while (s.size() < 8) {
    auto id = common::utils::NewUUIDV4();
    std::string encoded = Base64Encode(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()),
                                       Base64Alphabet::kRawURL);
    s.clear();
    for (char c : ToLowerASCII(encoded))
      if (c != '-' && c != '_') s.push_back(c);
  }
  const auto& suffixes = HostSuffixes();
  return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) +
         suffixes[common::utils::FastRand64() % suffixes.size()];
}

}  // namespace ferrox::adapter::convert
