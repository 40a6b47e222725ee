// The error that stands for a function that ended by throwing instead of returning, so that every
// caller waiting on a shared call gets a result instead of an exception from another task.
#pragma once

#include <exception>
#include <string>

#include "base/error.hpp"

namespace ferrox::common::singleflight {

struct PanicInfo {
  std::string value;  // the thrown value in its text form
  std::string stack;  // where it was thrown, when known
};

// "<value>\n\n<stack>" for the exception `ex`; the PanicInfo is attached as payload.
Error NewPanicError(std::exception_ptr ex);
inline bool IsPanicError(const Error& err) { return err && err.Payload<PanicInfo>() != nullptr; }

}  // namespace ferrox::common::singleflight
