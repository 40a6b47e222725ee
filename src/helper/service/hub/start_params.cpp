/*
 * Decodes a start body in one pass, without building a JSON tree. DecodeStartParams feeds the
 * whole body to a Boost.JSON parser, which calls the Decoder's on_ methods in document order.
 * Those track the nesting depth and the current field, store the strings that belong to depth 1,
 * and stop the parse at the first problem. The Decoder's own error text then takes precedence over
 * the parser's, and Position adds the place where reading ended.
 */
#include "helper/service/hub/start_params.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ferrox::helper::service::hub {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// The order must match kFieldNames and the array form's element order, because indexes are cast to
// Field. kOther is 3, one past the end of kFieldNames and seen_, so it must not be used as an
// index.
enum class Field { kPath, kArg, kHomeDir, kOther };
constexpr std::string_view kFieldNames[] = {"path", "arg", "home_dir"};

// Streams the parser's events into a StartParams, so that a repeated member can be refused (a
// DOM keeps only the last of two equal keys) and the first problem is reported where it occurs.
class Decoder {
 public:
  // The parser requires these four limits; the largest size_t means it sets no bound itself.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code& ec) { return true; }
  bool on_comment(json::string_view, error_code& ec) { return true; }

  bool on_object_begin(error_code& ec) {
    // Depth 0 is the document's own value, which fixes the shape; any later object is a value
    // inside it.
    if (depth_ == 0) {
      shape_ = Shape::kObject;
      ++depth_;
      return true;
    }
    if (!BeginValue(ec, "map")) return false;
    ++depth_;
    return true;
  }
  bool on_object_end(size_t, error_code& ec) {
    if (--depth_ > 0) return true;
    // Only path and arg are required, hence 2 and not 3: an absent home_dir simply stays empty.
    for (int i = 0; i < 2; ++i) {
      if (!seen_[i]) return Fail(ec, fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) {
      shape_ = Shape::kArray;
      ++depth_;
      return true;
    }
    if (!BeginValue(ec, "sequence")) return false;
    ++depth_;
    return true;
  }
  bool on_array_end(size_t, error_code& ec) {
    if (--depth_ > 0) return true;
    // Counts consumed positions, nulls included: ["a","b"] fails with length 2, while
    // ["a","b",null] passes.
    if (elements_ < 3) {
      return Fail(ec, fmt::format("invalid length {}, expected struct StartParams with 3 elements",
                                  elements_));
    }
    return true;
  }

  bool on_key_part(json::string_view part, size_t, error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, size_t, error_code& ec) {
    // Keys of nested objects are skipped, so a "path" inside an unknown member is not taken for
    // the real one.
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    field_ = Field::kOther;
    for (int i = 0; i < 3; ++i) {
      if (key_ == kFieldNames[i]) field_ = static_cast<Field>(i);
    }
    key_.clear();
    // seen_ is set when a value starts, so a repeated member is refused at its second key, before
    // its value is read.
    if (field_ != Field::kOther && seen_[static_cast<int>(field_)]) {
      return Fail(ec, fmt::format("duplicate field `{}`", kFieldNames[static_cast<int>(field_)]));
    }
    return true;
  }

  bool on_string_part(json::string_view part, size_t, error_code&) {
    if (depth_ == 1) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, size_t, error_code& ec) {
    if (depth_ > 1) return true;
    text_.append(part.data(), part.size());
    std::string text = std::move(text_);
    // A moved-from string has unspecified content, so it is cleared before the next string is
    // appended to it.
    text_.clear();
    if (depth_ == 0) return Fail(ec, Expected(fmt::format("string {}", Quote(text)), true));
    Field field = NextField(ec);
    // kOther has two meanings here: an unknown member, which is ignored, or a fourth array
    // element, for which NextField has set ec.
    if (field == Field::kOther) return !ec;
    if (field == Field::kPath) params_.path = std::move(text);
    if (field == Field::kArg) params_.arg = std::move(text);
    if (field == Field::kHomeDir) params_.home_dir = std::move(text);
    return true;
  }

  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(int64_t v, json::string_view, error_code& ec) {
    return Scalar(ec, fmt::format("integer `{}`", v));
  }
  bool on_uint64(uint64_t v, json::string_view, error_code& ec) {
    return Scalar(ec, fmt::format("integer `{}`", v));
  }
  bool on_double(double v, json::string_view, error_code& ec) {
    std::string text = fmt::format("{}", v);
    // A whole number such as 2.0 may format as "2"; ".0" is added so that it does not read as an
    // integer. The "n" leaves "inf" and "nan" alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return Scalar(ec, fmt::format("floating point `{}`", text));
  }
  bool on_bool(bool v, error_code& ec) { return Scalar(ec, fmt::format("boolean `{}`", v)); }
  bool on_null(error_code& ec) {
    // Null is accepted only for home_dir, under its key or as the third element. For path or arg
    // it goes on to Scalar and is a type error.
    if (depth_ == 1 && Peek() == Field::kHomeDir) {
      // Still consumes the position, so the element count is right and a second home_dir is
      // refused as a duplicate.
      NextField(ec);
      params_.home_dir.reset();
      return true;
    }
    return Scalar(ec, "null");
  }

  const std::string& failure() const { return failure_; }
  StartParams& params() { return params_; }

 private:
  enum class Shape { kNone, kObject, kArray };

  // The field the next value at depth 1 belongs to, without consuming it.
  Field Peek() const {
    // An object's field comes from the last key read, an array's from the number of elements
    // already consumed: 0 is path, 1 arg, 2 home_dir.
    if (shape_ == Shape::kObject) return field_;
    return elements_ < 3 ? static_cast<Field>(elements_) : Field::kOther;
  }
  // Consumes the next value position at depth 1 and returns its field.
  Field NextField(error_code& ec) {
    Field field = Peek();
    if (shape_ == Shape::kArray) {
      if (elements_ >= 3) {
        Fail(ec, "trailing characters");
        return Field::kOther;
      }
      ++elements_;
    }
    if (field != Field::kOther) seen_[static_cast<int>(field)] = true;
    return field;
  }
  // A nested object or array: fine under an unknown member, a type error for a known one.
  bool BeginValue(error_code& ec, std::string_view what) {
    // Deeper values lie inside one that was already let through, so they are not checked again.
    if (depth_ != 1) return true;
    Field field = NextField(ec);
    if (ec) return false;
    if (field == Field::kOther) return true;
    return Fail(ec, Expected(std::string(what), false));
  }
  // Refuses a number, boolean or null as the whole document or as a known field; under an unknown
  // member or deeper it is ignored.
  bool Scalar(error_code& ec, std::string what) {
    if (depth_ == 0) return Fail(ec, Expected(std::move(what), true));
    if (depth_ > 1) return true;
    Field field = NextField(ec);
    if (ec) return false;
    if (field == Field::kOther) return true;
    return Fail(ec, Expected(std::move(what), false));
  }
  static std::string Expected(std::string what, bool whole) {
    return fmt::format("invalid type: {}, expected {}", what, whole ? "struct StartParams" : "a string");
  }
  // Returning false along with ec makes the parser stop, so the first text recorded is the one
  // reported.
  bool Fail(error_code& ec, std::string text) {
    failure_ = std::move(text);
    ec = json::error::syntax;  // any code: the text above is what gets reported
    return false;
  }

  // Objects and arrays currently open; at 1 the parser is among the members or elements of the
  // outermost value.
  int depth_ = 0;
  Shape shape_ = Shape::kNone;
  Field field_ = Field::kOther;
  size_t elements_ = 0;
  bool seen_[3] = {false, false, false};
  // key_ and text_ gather the pieces the parser delivers until the closing on_key or on_string,
  // which empties them.
  std::string key_;
  std::string text_;
  std::string failure_;
  StartParams params_;
};

std::string Position(std::string_view body, size_t consumed) {
  std::string_view read = body.substr(0, consumed);
  size_t line = 1 + static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  size_t last = read.rfind('\n');
  size_t column = last == std::string_view::npos ? read.size() : read.size() - last - 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

Result<StartParams> DecodeStartParams(std::string_view body) {
  json::basic_parser<Decoder> parser{json::parse_options{}};
  error_code ec;
  // false says that no more input follows, so a body cut short is reported as incomplete.
  size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec) {
    // write_some may stop after the value without an error, so the rest is checked here. In
    // ["a","b",null] x the "x" is at index 15 and is reported as column 16.
    size_t rest = body.find_first_not_of(" \t\r\n", consumed);
    if (rest == std::string_view::npos) return std::move(parser.handler().params());
    return Error::New("trailing characters" + Position(body, rest + 1));
  }
  // When the Decoder stopped the parse, ec is only a placeholder; its code matters just when this
  // text is empty.
  std::string text = parser.handler().failure();
  if (text.empty()) {
    if (ec == json::error::incomplete) {
      text = consumed == 0 || body.find_first_not_of(" \t\r\n") == std::string_view::npos
                 ? "EOF while parsing a value"
                 : "EOF while parsing";
    } else if (ec == json::error::extra_data) {
      text = "trailing characters";
    } else {
      text = ec.message();
    }
  }
  return Error::New(text + Position(body, consumed));
}

}  // namespace ferrox::helper::service::hub
