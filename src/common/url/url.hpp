// The URI reader that share links and server addresses are read with: generic URI syntax split into
// scheme, user information, host, port, path, query and fragment, with percent-decoding and the
// query-string rules users' links depend on (a pair with a bad escape or a raw ";" is ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ferrox::common::url {

// Query parameters: names in first-seen order, each with its values in order.
class Values {
 public:
  // The first value of `key`, "" when absent.
  std::string Get(std::string_view key) const;
  // Every value of `key`, empty when absent.
  const std::vector<std::string>& All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return entries_.empty(); }
  // "a=1&b=2": names in ascending byte order, each value query-escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "scheme:opaque" forms without "//"
  std::optional<std::string> username;  // present when the authority has user information
  std::optional<std::string> password;  // present when the user information holds a ":"
  std::string host;                     // host and port as written, percent-decoded
  std::string path;                     // decoded
  std::string raw_path;                 // as written, when it differs from the default encoding
  std::string raw_query;                // as written
  bool force_query = false;             // a "?" with nothing after it
  std::string fragment;                 // decoded

  // The host without its port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the host's last ":", "" when there are none.
  std::string Port() const;
  // The parsed query; malformed pairs are left out.
  Values Query() const;
  // The user information re-encoded: username, and ":" password when a password is present;
  // letters, digits and - . _ ~ $ & + , ; = stay, every other byte becomes %XX.
  std::string UserinfoString() const;
  // The URL written back.
  std::string String() const;
};

// Reads `raw` as a URI reference. Fails on control characters, malformed percent escapes, invalid
// user information and a port that is not all digits.
Result<URL> Parse(std::string_view raw);

// Query-string parsing: pairs split at "&", a pair with ";" or a malformed escape skipped, "+" read
// as a space.
Values ParseQuery(std::string_view query);
// The same, failing when any pair is malformed.
Result<Values> ParseQueryStrict(std::string_view query);

// Percent-decoding of a query component ("+" is a space); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a path component ("+" stays); nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-component escaping: letters, digits and - _ . ~ stay, a space becomes "+".
std::string QueryEscape(std::string_view s);

}  // namespace ferrox::common::url
