/*
 * Answers the generic path questions by Windows rules, forwarding each call to windows_path.
 */
#include "constant/path_rules.hpp"

#include "constant/windows_path.hpp"

namespace ferrox::constant::path_rules {

// A semicolon, because a colon already follows the drive letter in Windows paths.
const char kListSeparator = ';';

bool IsAbs(std::string_view path) { return windows_path::IsAbs(path); }
std::string Join(std::initializer_list<std::string_view> parts) { return windows_path::Join(parts); }
std::optional<std::string> Rel(std::string_view base, std::string_view target) {
  return windows_path::Rel(base, target);
}
bool IsLocal(std::string_view path) { return windows_path::IsLocal(path); }

}  // namespace ferrox::constant::path_rules
