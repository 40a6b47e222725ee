/*
 * Cuts a rule line at its commas and sorts the pieces into keyword, payload, target and
 * parameters. The keyword decides the layout, so it is read first; the pieces are views into the
 * line and are copied into the result before returning.
 */
#include "rules/payload.hpp"

#include "base/text.hpp"

namespace ferrox::rules {
namespace {

// Keywords whose payload may itself hold commas.
bool PayloadKeepsCommas(std::string_view keyword) {
  return keyword == "OR" || keyword == "AND" || keyword == "NOT" || keyword == "SUB-RULE" ||
         keyword == "DOMAIN-REGEX" || keyword == "PROCESS-NAME-REGEX" || keyword == "PROCESS-PATH-REGEX";
}

// Puts back the commas between fields `from` up to but not including `to`; an empty range gives an
// empty text. Spaces trimmed around those commas stay lost.
std::string Join(const std::vector<std::string_view>& fields, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += fields[i];
  }
  return out;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string_view> fields = Split(line, ',');
  for (auto& f : fields) f = Trim(f, " ");

  RulePayload out;
  out.keyword = ToUpperASCII(fields[0]);
  if (fields.size() < 2) return out;

  if (PayloadKeepsCommas(out.keyword)) {
    if (need_target) {
      // "AND,((A,b),(C,d)),P" splits into six fields; fields 1 to 4 are joined to "((A,b),(C,d))"
      // and the last, "P", is the target.
      out.payload = Join(fields, 1, fields.size() - 1);
      out.target = std::string(fields.back());
    } else {
      out.payload = Join(fields, 1, fields.size());
    }
    return out;
  }
  if (out.keyword == "MATCH") {
    out.target = std::string(fields[1]);
    return out;
  }
  out.payload = std::string(fields[1]);
  // Without a target, the parameters start one field earlier.
  const size_t params_from = need_target ? 3 : 2;
  if (need_target && fields.size() > 2) out.target = std::string(fields[2]);
  for (size_t i = params_from; i < fields.size(); ++i) out.params.emplace_back(fields[i]);
  return out;
}

}  // namespace ferrox::rules
