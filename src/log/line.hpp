// The printed form of a record: time=… level=… msg=… on one line.
#pragma once

#include <string>
#include <string_view>

#include "base/time.hpp"

namespace ferrox::log {

// Appends `value` as a line value: as it is when it is empty or holds only ASCII letters, digits
// and - . _ / @ ^ +, otherwise quoted with ferrox::Quote.
void AppendValue(std::string& out, std::string_view value);

// One line, with its trailing '\n'. `level` is the level word (debug, info, warning, error, fatal);
// with `color` the level word is wrapped in an ANSI colour.
std::string FormatLine(const Time& t, std::string_view level, std::string_view msg, bool color);

}  // namespace ferrox::log
