// What the service does with each control the Windows service manager sends.
#pragma once

#include <cstdint>

namespace ferrox::helper::service::host {

enum class ControlAnswer {
  kEndProcess,      // STOP: reported as STOPPED, then the whole process ends at once, status 0, a
                    // running engine left alone
  kNoError,         // INTERROGATE: NO_ERROR (0)
  kNotImplemented,  // everything else, defined or not: ERROR_CALL_NOT_IMPLEMENTED (120)
};

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;

constexpr ControlAnswer AnswerControl(uint32_t control) {
  if (control == kControlStop) return ControlAnswer::kEndProcess;
  if (control == kControlInterrogate) return ControlAnswer::kNoError;
  return ControlAnswer::kNotImplemented;
}

}  // namespace ferrox::helper::service::host
