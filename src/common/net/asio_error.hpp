// Asio error codes as our Errors, with the texts users see in logs ("EOF", "connection refused",
// "connection reset by peer", "broken pipe").
#pragma once

#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace ferrox::common::net {

// The Error for `ec` (empty for success). operation_aborted maps to Error::Canceled(); callers
// that know the operation was cut by Close or a deadline report Closed or Timeout instead.
Error FromAsio(const boost::system::error_code& ec);

}  // namespace ferrox::common::net
