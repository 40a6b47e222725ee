/*
 * Splits URL text into decoded parts, joins the parts back into text, and reads and writes query
 * strings as keys with lists of values. Parse cuts the text from the outside in: fragment, scheme,
 * query, authority, path. It decodes the fragment, userinfo, host and path, but keeps the query
 * and an opaque part as written. Unescape and Escape do the percent coding for one Mode, and
 * ShouldEscape holds the character rules both rely on. URL::String reverses Parse, using raw_path
 * and force_query for spellings that the decoded parts alone would lose.
 */
#include "common/url/url.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace ferrox::common::url {
namespace {

// The part of a URL being coded. The same byte may need an escape in one part and not in another:
// "?" is written as %3F in a path but stays plain in a fragment.
enum class Mode { kPath, kHost, kUserPassword, kQueryComponent, kFragment };

// Returns -1 for a character that is no hex digit, which Unescape uses to refuse a broken escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether byte `c` must be written as %XX in a component of the given kind.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        // These four would end or split the userinfo when read back: ":" starts the password, "@"
        // ends the userinfo, and "/" and "?" end the authority.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // Only "/", "?" and "@" get here in a host, since the switch above has already let the
        // others of this group through.
        case Mode::kHost: return true;
      }
      return true;
    default: break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// Returns nullopt for a truncated or non-hex escape, and in host mode also for a plain ASCII
// character that a host may not hold. Raw non-ASCII bytes pass in each mode.
std::optional<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) return std::nullopt;
      // In a host only %25 and escapes of non-ASCII bytes are allowed (zone ids, IDNs).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      // The first digit is the high half of the byte: "%2F" gives 2 << 4 | 15 = 0x2F, which is
      // "/". The loop's own step passes the "%", so only the two digits are skipped here.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && c < 0x80 && ShouldEscape(c, Mode::kHost)) return std::nullopt;
    out.push_back(c == '+' && mode == Mode::kQueryComponent ? ' ' : static_cast<char>(c));
  }
  return out;
}

// Takes bytes as unsigned, so that the shift below gives a table index from 0 to 15 for bytes
// above 0x7F too. A space becomes "+" in a query and %20 elsewhere.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Accepts an empty text, or ":" followed by digits only. A bare ":" passes, so "host:" counts as a
// host with an empty port.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the decoded host with its brackets and port still attached; Hostname and Port split them
// later. The port is checked before decoding, so an escape inside it is refused.
// "[fe80::1%25eth0]:80" comes out as "[fe80::1%eth0]:80".
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("no closing ] in the host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Error::Format("bad port {} after the host", Quote(colon_port));
    auto decoded = Unescape(host, Mode::kHost);
    if (!decoded) return Error::New("invalid URL escape in host");
    return *decoded;
  }
  // Only the text after the last colon has to be a valid port; earlier colons stay part of the
  // host.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Error::Format("bad port {} after the host", Quote(colon_port));
  }
  auto decoded = Unescape(host, Mode::kHost);
  if (!decoded) return Error::New("invalid character in host name");
  return *decoded;
}

// The scheme: a letter, then letters, digits, "+", "-" or "."; "" when the text has none.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so "1a:b" is returned whole with no scheme, and
      // Parse then refuses its colon.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("empty scheme");
      std::string scheme = ToLowerASCII(raw.substr(0, i));
      // The second member is a view into the caller's text, so it must not outlive that text.
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

}  // namespace

// Gives the first value, and an empty string both for a missing key and for an empty value; Has
// tells the two apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v.empty() ? std::string() : v.front();
  return {};
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  // Static, so that the reference returned for a missing key stays valid after the call.
  static const std::vector<std::string> kNone;
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return kNone;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
}

// Keeps one entry per key and appends repeated values in order of arrival, which Encode preserves.
void Values::Add(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

std::string Values::Encode() const {
  // Sorts pointers, so the entries keep their own order and no strings are copied. Added as b=1,
  // a=2, b=3, the values are written as "a=2&b=1&b=3".
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  for (const auto& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    std::string key = QueryEscape(e->first);
    for (const auto& v : e->second) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

namespace {

// Skips a bad pair, sets the flag and reads on; the caller decides whether that matters.
// "a=1&b;c=2&d=3" gives a and d and sets the flag.
Values ReadQuery(std::string_view query, bool& malformed) {
  Values values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      malformed = true;
      continue;
    }
    // Splits at the first "=", so "a=b=c" has the value "b=c"; a pair without "=" is a key with an
    // empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      malformed = true;
      continue;
    }
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace

// Drops the flag, so malformed pairs vanish silently; ParseQueryStrict fails on the same input
// instead.
Values ParseQuery(std::string_view query) {
  bool malformed = false;
  return ReadQuery(query, malformed);
}

Result<Values> ParseQueryStrict(std::string_view query) {
  bool malformed = false;
  Values values = ReadQuery(query, malformed);
  if (malformed) return Error::New("invalid query pair");
  return values;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<URL> Parse(std::string_view raw) {
  URL u;
  // The fragment goes first because it may itself hold "?", "/" or ":", which would mislead the
  // later cuts.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!fragment) return Error::New("invalid URL escape in fragment");
    u.fragment = std::move(*fragment);
    raw = raw.substr(0, hash);
  }
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return Error::New("control character in URL");
  auto split = SplitScheme(raw);
  if (!split) return split.error();
  u.scheme = std::move(split->first);
  std::string_view rest = split->second;
  // A lone "?" at the end leaves raw_query empty, so the flag is what lets String write it back.
  // "a?b?" has two and takes the other branch, with the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash, as in "mailto:a@b", the rest is kept undecoded and host
    // and path stay empty.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // When there is no slash, find returns npos, which is larger than any position, so a colon
    // anywhere is then refused.
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return Error::New("a colon in the first path segment");
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostpart = authority;
    // The last "@" ends the userinfo while the first ":" ends the user name, so "u:p@q@h" has the
    // password "p@q" and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!user) return Error::New("invalid URL escape in user information");
      u.username = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return Error::New("invalid URL escape in user information");
        u.password = std::move(*pass);
      }
    }
    auto host = ParseHost(hostpart);
    if (!host) return host.error();
    u.host = std::move(*host);
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Error::New("invalid URL escape in path");
  u.path = std::move(*path);
  // raw_path is set only when escaping the decoded path does not give the input back. "/a%2Fb"
  // decodes to "/a/b", which would be written without the escape, so the original spelling is
  // kept.
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  // If what follows the last colon is not a valid port, the whole host is the name.
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
    return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  // A colon before the "]" belongs to the address: "[::1]" has no port, while "[::1]:80" gives
  // "80".
  if (!h.empty() && h[0] == '[' && colon < h.find(']')) return {};
  std::string_view port = h.substr(colon);
  return ValidOptionalPort(port) ? std::string(port.substr(1)) : std::string();
}

Values URL::Query() const { return ParseQuery(raw_query); }

std::string URL::UserinfoString() const {
  if (!username) return {};
  std::string out = Escape(*username, Mode::kUserPassword);
  // An empty password still writes its colon, so "u:" and "u" stay distinct.
  if (password) {
    out.push_back(':');
    out += Escape(*password, Mode::kUserPassword);
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || username) {
      out += "//";
      if (username) out += UserinfoString() + "@";
      out += Escape(host, Mode::kHost);
    }
    // A non-empty raw_path wins over path, so code that changes path must also clear or update
    // raw_path.
    std::string escaped = raw_path.empty() ? Escape(path, Mode::kPath) : raw_path;
    // Without this slash a relative path would run into the host name.
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds ":" would read back as a scheme.
      size_t colon = escaped.find(':');
      if (colon != std::string::npos && colon < escaped.find('/')) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

}  // namespace ferrox::common::url
