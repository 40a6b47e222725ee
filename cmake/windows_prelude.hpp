// Included before every C++ source of the Windows build (cmake/windows-deps.cmake): the system
// headers that Asio and the Windows forms include, once, with the macros they define that take
// ordinary words (`near`, `far`, `IN`, `DELETE` …) removed again. Every source then sees the
// same names, the A/W function-name macros included.
#pragma once

#include <cmath>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#undef near
#undef far
#undef IN
#undef OUT
#undef OPTIONAL
#undef DELETE
#undef ERROR
#undef interface
#undef small
#undef DOMAIN
#undef TRANSPARENT
#undef OPAQUE
#undef Yield
