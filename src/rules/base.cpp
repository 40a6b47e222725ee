/*
 * Hands every caller the same error object, built on the first call.
 */
#include "rules/base.hpp"

namespace ferrox::rules {

const Error& ErrPayloadRule() {
  static const Error kErr = Error::Sentinel("payloadRule error");
  return kErr;
}

}  // namespace ferrox::rules
