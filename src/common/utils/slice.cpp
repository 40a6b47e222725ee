/*
 * Turns a configuration value into a list of strings and reverses text by character. ToStringSlice
 * passes each list element to AppendText, which calls itself for nested lists and maps and hands
 * scalars other than null and floats to yaml::KeyText. Nested calls append to the same string, so
 * the output comes out in reading order.
 */
#include "common/utils/slice.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::common::utils {

namespace {

// Shortest round-trip digits; exponent form (at least two exponent digits) below 1e-4 and from
// 1e6 up, the usual default text of a float.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is exempt from the small-number test and prints as "0"; 1000000 gives "1e+06" and 0.00001
  // gives "1e-05".
  const auto fmt = (mag != 0 && (mag < 1e-4 || mag >= 1e6)) ? std::chars_format::scientific
                                                            : std::chars_format::fixed;
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, fmt);
  // to_chars writes no terminator, so r.ptr marks the end.
  return std::string(buf, r.ptr);
}

void AppendText(std::string& out, const yaml::Value& v) {
  using K = yaml::Value::Kind;
  switch (v.kind()) {
    case K::kNull: out += "<nil>"; break;
    case K::kFloat: out += FloatText(v.AsFloat()); break;
    case K::kList: {
      out += '[';
      bool first = true;
      for (const yaml::Value& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      break;
    }
    case K::kMap: {
      // Printed maps list their keys in sorted order, whatever the document order.
      std::vector<std::pair<std::string, const yaml::Value*>> entries;
      for (const auto& [k, e] : v.AsMap()) entries.emplace_back(yaml::KeyText(k), &e);
      // The sort is stable, so entries whose keys print alike keep their order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : entries) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, *e);
      }
      out += ']';
      break;
    }
    default: out += yaml::KeyText(v); break;
  }
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value) {
  if (value.IsString()) return std::vector<std::string>{value.AsString()};
  if (!value.IsList()) return Error::New("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.AsList().size());
  for (const yaml::Value& e : value.AsList()) {
    std::string text;
    AppendText(text, e);
    out.push_back(std::move(text));
  }
  return out;
}

std::string Reverse(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t end = out.size();
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    // A size of 0 is taken as 1, so the loop moves on at each step and ends.
    const size_t n = r.size == 0 ? 1 : r.size;
    // Filling from the back keeps each character's own bytes in order: in "aé", the a goes to
    // offset 2 and the é to offsets 0 and 1.
    end -= n;
    out.replace(end, n, text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace ferrox::common::utils
