/*
 * Joins the C library's message with its errno: 2 gives "No such file or directory (os error 2)".
 */
#include "helper/service/hub/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace ferrox::helper::service::hub {

std::string OsErrorText(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ferrox::helper::service::hub
