/*
 * Turns the text of one JSON value into a bool, an integer, a string or a time. The overloads
 * share one path: Parse builds the value, null is handled first, a matching kind is assigned, and
 * a mismatch becomes TypeError's message. The output is assigned only after the value has been
 * accepted.
 */
#include "common/atomic/json_decode.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ferrox::common::atomic {
namespace {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    default:
      return "null";
  }
}

// The whole text must be a single value, so "1 2" fails here; the error arrives through ec instead
// of an exception.
Result<boost::json::value> Parse(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return Error::Format("invalid JSON: {}", ec.message());
  return v;
}

// The decoders test for null before they get here, so the message names one of the other kinds.
Error TypeError(const boost::json::value& v, std::string_view type) {
  return Error::Format("a JSON {} where a {} belongs", KindName(v), type);
}

}  // namespace

Error DecodeJSON(std::string_view json, bool& out) {
  auto v = Parse(json);
  if (!v) return v.error();
  if (v->is_null()) {
    out = false;
  } else if (v->is_bool()) {
    out = v->get_bool();
  } else {
    return TypeError(*v, "bool");
  }
  return {};
}

Error DecodeJSON(std::string_view json, int64_t& out) {
  auto v = Parse(json);
  if (!v) return v.error();
  if (v->is_null()) {
    out = 0;
  } else if (v->is_int64()) {
    // The parser picks the kind by magnitude: 9223372036854775807 arrives as int64, while
    // 9223372036854775808 arrives as uint64 and is refused below.
    out = v->get_int64();
  } else if (v->is_uint64() || v->is_double()) {
    // Beyond the signed range, or written with a fraction or an exponent.
    return Error::Format("the number {} is not a 64-bit integer", json);
  } else {
    return TypeError(*v, "int64");
  }
  return {};
}

Error DecodeJSON(std::string_view json, std::string& out) {
  auto v = Parse(json);
  if (!v) return v.error();
  if (v->is_null()) {
    out.clear();
  } else if (v->is_string()) {
    out = std::string(v->get_string());
  } else {
    return TypeError(*v, "string");
  }
  return {};
}

Error DecodeJSON(std::string_view json, Time& out) {
  auto v = Parse(json);
  if (!v) return v.error();
  if (v->is_null()) {
    out = Time{};
    return {};
  }
  if (!v->is_string()) return TypeError(*v, "time");
  // A string that is not a valid time returns the parser's own error, before the assignment to
  // out.
  auto t = Time::Parse3339(v->get_string());
  if (!t) return t.error();
  out = *t;
  return {};
}

}  // namespace ferrox::common::atomic
