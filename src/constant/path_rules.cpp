/*
 * Supplies the path rules by forwarding to the "/"-only helpers, except that IsAbs() tests the
 * first character itself and treats an empty path as relative.
 */
#include "constant/path_rules.hpp"

#include "constant/path.hpp"

namespace ferrox::constant::path_rules {

const char kListSeparator = ':';

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
std::string Join(std::initializer_list<std::string_view> parts) { return JoinPath(parts); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) { return RelPath(base, target); }
bool IsLocal(std::string_view path) { return IsLocalPath(path); }

}  // namespace ferrox::constant::path_rules
