// HTTP/3 head mapping: fields (one per line, name and value split at the first tab) either map to
// a request that keeps the rules (a method, a target fitting it, lower-case regular fields) and that
// maps back to fields which map again to the same request line, or are refused; likewise responses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "component/http/h3_head.hpp"

namespace {

ferrox::component::http::H3FieldList SplitFields(std::string_view in) {
  ferrox::component::http::H3FieldList out;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.emplace_back(std::string(line), "");
    } else {
      out.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::component::http;
  const auto fields = SplitFields({reinterpret_cast<const char*>(data), size});
  if (auto head = RequestFromH3(fields)) {
    const Request& r = head->request;
    if (r.method.empty() || r.target.empty()) std::abort();
    const bool plain_connect = r.method == "CONNECT" && head->protocol.empty();
    if (plain_connect && r.target != r.authority) std::abort();
    if (!plain_connect && r.target[0] != '/' && r.target != "*") std::abort();
    for (const auto& [name, value] : r.headers) {
      if (name.empty() || name[0] == ':') std::abort();
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
    const auto back = RequestToH3(r, "https", r.authority, plain_connect ? "" : r.target, head->protocol);
    auto again = RequestFromH3(back);
    if (!again || again->request.method != r.method || again->request.target != r.target ||
        again->protocol != head->protocol) {
      std::abort();
    }
  }
  if (auto resp = ResponseFromH3(fields)) {
    if (resp->status < 100 || resp->status > 999) std::abort();
  }
  return 0;
}
