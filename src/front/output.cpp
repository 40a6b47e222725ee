/*
 * Sorts and prints the engine's lines. The caller passes a line to Decode, asks IsPush about the
 * object, then gives it to PrintPush, or to ReplyOf and on to PrintReply. Field and Text reduce
 * JSON values to strings throughout, so a number and a string holding the same digits print alike.
 */
#include "front/output.hpp"

#include <cstdio>

#include <boost/json.hpp>

namespace ferrox::front {

namespace json = boost::json;

namespace {

// A JSON text inside a JSON string, decoded when it is one.
json::value Inner(const json::value& v) {
  // The string "[1]" becomes an array, while an error text such as "bad port" does not parse and
  // stays the string it was.
  if (!v.is_string()) return v;
  boost::system::error_code ec;
  json::value out = json::parse(v.as_string(), ec);
  return ec ? v : out;
}

// A missing key gives "", but a key present with null gives "null".
std::string Field(const json::object& o, const char* key) { return o.contains(key) ? Text(o.at(key)) : ""; }

void PrintRequest(const json::object& o) {
  std::string dest, net, chain;
  if (auto* m = o.if_contains("metadata"); m && m->is_object()) {
    const auto& md = m->as_object();
    net = Field(md, "network");
    std::string host = Field(md, "host");
    if (host.empty()) host = Field(md, "destinationIP");
    dest = host + ":" + Field(md, "destinationPort");
  }
  if (auto* c = o.if_contains("chains"); c && c->is_array()) {
    // ["A","B"] prints as "A <- B".
    for (const auto& e : c->as_array()) chain += (chain.empty() ? "" : " <- ") + Text(e);
  }
  std::printf("[request] %s %s via %s (rule %s %s)\n", net.c_str(), dest.c_str(), chain.c_str(),
              Field(o, "rule").c_str(), Field(o, "rulePayload").c_str());
}

}  // namespace

std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

std::optional<json::object> Decode(const std::string& line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  // Valid JSON that is not an object, such as 42, is turned away too.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

bool IsPush(const json::object& msg) {
  const json::value* data = msg.if_contains("data");
  // The object test is what lets PrintPush call as_object on "data" without checking; a "message"
  // with other data is handled as a reply.
  return Field(msg, "method") == "message" && data && data->is_object();
}

Reply ReplyOf(const json::object& msg) {
  Reply r{.id = Field(msg, "id"), .method = Field(msg, "method"), .data = nullptr, .code = Field(msg, "code")};
  if (const json::value* d = msg.if_contains("data")) r.data = Inner(*d);
  // A reply without a code counts as code 0.
  if (r.code.empty()) r.code = "0";
  return r;
}

void PrintPush(const json::object& msg, bool verbose) {
  const json::object& push = msg.at("data").as_object();
  const std::string type = Field(push, "type");
  // Absent data becomes null, fails the is_object tests below and, unless the type is "loaded",
  // reaches the last branch, which prints any type as raw JSON.
  const json::value data = push.contains("data") ? push.at("data") : json::value();
  if (type == "log" && data.is_object()) {
    const auto& o = data.as_object();
    std::printf("[%s] %s\n", Field(o, "LogLevel").c_str(), Field(o, "Payload").c_str());
  } else if (type == "request" && data.is_object()) {
    if (verbose) PrintRequest(data.as_object());
  } else if (type == "delay" && data.is_object()) {
    const auto& o = data.as_object();
    std::printf("[delay] %s %s: %s ms\n", Field(o, "name").c_str(), Field(o, "url").c_str(),
                Field(o, "value").c_str());
  } else if (type == "loaded") {
    std::printf("[loaded] provider %s\n", Text(data).c_str());
  } else {
    std::printf("[%s] %s\n", type.c_str(), json::serialize(data).c_str());
  }
  std::fflush(stdout);
}

void PrintReply(const Reply& r) {
  std::string shown = Text(r.data);
  // Only an empty string turns into "ok"; null data prints as "null".
  if (shown.empty()) shown = "ok";
  std::printf("[reply] %s (code %s): %s\n", r.method.c_str(), r.code.c_str(), shown.c_str());
  std::fflush(stdout);
}

}  // namespace ferrox::front
