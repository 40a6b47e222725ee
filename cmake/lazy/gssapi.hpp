// GSSAPI (libgssapi_krb5) bound on first use: libssh's gssapi-with-mic login, which the engine's SSH
// client never offers, is the only caller.
#pragma once

#include <gssapi/gssapi.h>

#include "library.hpp"

namespace ferrox::lazy {

// What every GSSAPI call answers where the library cannot be opened: the mechanism is unavailable,
// minor status 0.
inline constexpr auto kGssUnavailable = [](OM_uint32* minor, auto...) -> OM_uint32 {
  if (minor) *minor = 0;
  return GSS_S_UNAVAILABLE;
};

}  // namespace ferrox::lazy
