/*
 * Implements the ordered field list and two response helpers; lookups scan the list from the
 * front, ignoring ASCII case.
 */
#include "component/http/message.hpp"

#include "base/text.hpp"

#include <algorithm>

#include <boost/beast/http/status.hpp>

namespace ferrox::component::http {
namespace {}  // namespace

// The returned view points into the list, so it must not be used after the fields are changed or
// destroyed. The same holds for Values.
std::optional<std::string_view> Fields::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Fields::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : list_) {
    if (EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

size_t Fields::Count(std::string_view name) const {
  return std::count_if(list_.begin(), list_.end(), [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

void Fields::Set(std::string_view name, std::string value) {
  // The new value goes to the end, not to the old position. `name` must not view a field of this
  // list, since Del may erase it before it is copied.
  Del(name);
  list_.emplace_back(std::string(name), std::move(value));
}

void Fields::Del(std::string_view name) {
  std::erase_if(list_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::string_view StatusText(unsigned status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast's placeholder for codes it does not know becomes an empty phrase.
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

Response TextResponse(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace ferrox::component::http
