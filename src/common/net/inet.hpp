// The system's address structures and conversions (sockaddr_in, in6_addr, inet_pton, htons …)
// under their POSIX names on every system: the Windows build has them from Winsock, which every
// source there includes first (cmake/windows_prelude.hpp).
#pragma once

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
