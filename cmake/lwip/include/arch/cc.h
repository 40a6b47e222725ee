/* lwIP's port header for the engine: a Linux host with the C library's types, errno and byte order. */
#ifndef FERROX_LWIP_ARCH_CC_H
#define FERROX_LWIP_ARCH_CC_H

#include <stdlib.h>
#include <sys/types.h>

#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_TIMEVAL_PRIVATE 0
/* The system's htons and friends are in scope wherever lwIP's headers are. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS
#define LWIP_RAND() ((u32_t)random())
#define IPV6_FRAG_COPYHEADER 1

#endif
