// The settings both ends share: range texts, the base path, request fields and how the server
// reads a request path.
#include "transport/xhttp/xhttp.hpp"

#include <charconv>

#include "base/text.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/http.hpp"

namespace ferrox::transport::xhttp {
namespace {

// The whole text must be the number, so end has to reach its last character: "+5" gives 5, while
// "", "+" and "5s" are errors. from_chars takes no leading plus itself, hence the strip.
Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::Format("invalid number {}", Quote(text));
  }
  return v;
}

}  // namespace

// Both bounds can come up, hence the + 1: for 20-80 the span is 61, and a random 130 gives 20 +
// 130 % 61 = 28. Unsigned arithmetic keeps the steps clear of signed overflow.
int64_t Range::Draw() const {
  if (min == max) return min;
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  return static_cast<int64_t>(static_cast<uint64_t>(min) + common::utils::FastRand64() % span);
}

// Blank text takes the default, and a single n becomes n-n. A minus sign is read as the separator,
// so "-5" fails on its empty first part; "80-20" fails the order check.
Result<Range> ParseRange(std::string_view text, std::string_view default_text) {
  if (TrimSpace(text).empty()) text = default_text;
  auto parts = Split(TrimSpace(text), "-");
  if (parts.size() == 1) {
    auto v = ParseInteger(parts[0]);
    if (!v) return v.error();
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto a = ParseInteger(TrimSpace(parts[0]));
    if (!a) return a.error();
    auto b = ParseInteger(TrimSpace(parts[1]));
    if (!b) return b.error();
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return Error::Format("invalid range: {}", text);
}

Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  auto r = ParseRange(sc_max_each_post_bytes, "1000000");
  if (!r) return Error::Wrap("invalid sc-max-each-post-bytes", r.error());
  // Only the upper bound is checked, so "0-100" passes and a draw of 0 is left to the caller.
  if (r->max == 0) return Error::New("invalid sc-max-each-post-bytes: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  auto r = ParseRange(sc_stream_up_server_secs, "20-80");
  if (!r) return Error::Wrap("invalid sc-stream-up-server-secs", r.error());
  return r;
}

Result<std::string> Config::RandomPadding() const {
  auto r = ParseRange(x_padding_bytes, "100-1000");
  if (!r) return Error::Wrap("invalid x-padding-bytes", r.error());
  return std::string(static_cast<size_t>(r->Draw()), 'X');
}

// With both slashes in place a session id can be appended directly, and a prefix test cannot take
// "/apple" for "/app/". "app" becomes "/app/".
std::string Config::BasePath() const {
  std::string base = path.empty() ? "/" : path;
  if (!base.starts_with('/')) base.insert(0, "/");
  if (!base.ends_with('/')) base += '/';
  return base;
}

http::Fields Config::RequestHeader() const {
  http::Fields out;
  for (const auto& [name, value] : headers) out.Set(component::http::CanonicalHeaderKey(name), value);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"User-Agent", "Mozilla/5.0"},
                             {"Accept", "*/*"},
                             {"Accept-Language", "en-US,en;q=0.9"},
                             {"Cache-Control", "no-cache"},
                             {"Pragma", "no-cache"}}) {
    // An empty configured value counts as absent and gets the default too.
    if (out.Get(name).value_or("").empty()) out.Set(name, std::string(value));
  }
  return out;
}

// Empty segments are dropped, so a trailing slash changes nothing. With base "/app/", a POST to
// "/app/abc/7" has two segments and is packet 7 of session abc. Shapes or modes that match no
// branch stay kNotFound.
Route RouteRequest(std::string_view base, std::string_view method, std::string_view path, std::string_view mode) {
  Route route;
  if (!path.starts_with(base)) return route;
  std::vector<std::string_view> parts;
  for (auto part : Split(path.substr(base.size()), "/")) {
    if (!part.empty()) parts.push_back(part);
  }
  if (mode.empty()) mode = "auto";
  auto accepts = [&](std::initializer_list<std::string_view> modes) {
    for (auto m : modes) {
      if (m == mode) return true;
    }
    return false;
  };
  if (method == "POST" && parts.empty() && accepts({"auto", "stream-up", "stream-one"})) {
    route.kind = Route::kStreamOne;
  } else if (method == "GET" && parts.size() == 1 && accepts({"auto", "packet-up", "stream-up"})) {
    route.kind = Route::kDownload;
  } else if (method == "POST" && parts.size() == 1 && accepts({"auto", "stream-up"})) {
    route.kind = Route::kStreamUpload;
  } else if (method == "POST" && parts.size() == 2 && accepts({"auto", "packet-up"})) {
    route.kind = Route::kPacket;
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), seq);
    // "7x" sets bad_seq although seq reads 7.
    route.bad_seq = ec != std::errc() || end != parts[1].data() + parts[1].size();
    route.seq = seq;
  }
  if (route.kind != Route::kNotFound) route.session = std::string(parts.empty() ? "" : parts[0]);
  return route;
}

}  // namespace ferrox::transport::xhttp
