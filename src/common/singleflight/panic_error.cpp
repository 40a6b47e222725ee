#include "common/singleflight/panic_error.hpp"

#include <fmt/format.h>

namespace ferrox::common::singleflight {

Error NewPanicError(std::exception_ptr ex) {
  PanicInfo info;
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    info.value = e.what();
  } catch (const Error& e) {
    info.value = e.Message();
  } catch (...) {
    info.value = "unknown exception";
  }
  // The stack has unwound by the time the exception is caught; the thrower's frames are gone.
  info.stack = "(stack trace unavailable)";
  std::string text = fmt::format("{}\n\n{}", info.value, info.stack);
  return Error::New(std::move(text)).WithPayload(std::move(info));
}

}  // namespace ferrox::common::singleflight
