/*
 * Translates error numbers by two fixed tables: errno to a text, and Windows codes to errno. The
 * two lookups chain, so a Windows code can be given the text its errno has: 10061 becomes
 * ECONNREFUSED, which reads "connection refused". Both scan from the top and report an unknown
 * number by an empty or zero result, leaving the fallback to the caller. The tables are constants
 * and nothing is written, so calls from several threads need no lock.
 */
#include "base/error_text.hpp"

#include <cerrno>

namespace ferrox {
namespace {

struct ErrnoRow {
  // The macro's value on the platform being built for, so the numbers may differ from system to
  // system while the texts do not.
  int err;
  // Views a string literal, which lives as long as the program, so the view handed out by
  // StableErrnoText never dangles and needs no copy.
  std::string_view text;
};

// The texts of the GNU C library, lower-cased as users see them in logs. Where two names share a
// value on one system and not on the other (EWOULDBLOCK, ENOTSUP), the first row wins.
constexpr ErrnoRow kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {EWOULDBLOCK, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {EPROTO, "protocol error"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {ENOTSUP, "operation not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ECANCELED, "operation canceled"},
};

// Several codes may share one errno, so the mapping cannot be turned round: 2 and 3 both give
// ENOENT, and 1225, 1234 and 10061 all give ECONNREFUSED. A new row needs a code not yet listed,
// since a later duplicate would never be reached.
struct WindowsRow {
  uint32_t code;
  int err;
};

// Win32 errors (below 10000) and Windows sockets errors (100xx) by their documented values.
constexpr WindowsRow kWindowsCodes[] = {
    {2, ENOENT},            // ERROR_FILE_NOT_FOUND
    {3, ENOENT},            // ERROR_PATH_NOT_FOUND
    {4, EMFILE},            // ERROR_TOO_MANY_OPEN_FILES
    {5, EACCES},            // ERROR_ACCESS_DENIED
    {6, EBADF},             // ERROR_INVALID_HANDLE
    {8, ENOMEM},            // ERROR_NOT_ENOUGH_MEMORY
    {14, ENOMEM},           // ERROR_OUTOFMEMORY
    {32, EBUSY},            // ERROR_SHARING_VIOLATION
    {50, EOPNOTSUPP},       // ERROR_NOT_SUPPORTED
    {64, ECONNRESET},       // ERROR_NETNAME_DELETED
    {80, EEXIST},           // ERROR_FILE_EXISTS
    {87, EINVAL},           // ERROR_INVALID_PARAMETER
    {109, EPIPE},           // ERROR_BROKEN_PIPE
    {112, ENOSPC},          // ERROR_DISK_FULL
    {121, ETIMEDOUT},       // ERROR_SEM_TIMEOUT
    {145, ENOTEMPTY},       // ERROR_DIR_NOT_EMPTY
    {183, EEXIST},          // ERROR_ALREADY_EXISTS
    {206, ENAMETOOLONG},    // ERROR_FILENAME_EXCED_RANGE
    {232, EPIPE},           // ERROR_NO_DATA
    {267, ENOTDIR},         // ERROR_DIRECTORY
    {995, ECANCELED},       // ERROR_OPERATION_ABORTED
    {1225, ECONNREFUSED},   // ERROR_CONNECTION_REFUSED
    {1231, ENETUNREACH},    // ERROR_NETWORK_UNREACHABLE
    {1232, EHOSTUNREACH},   // ERROR_HOST_UNREACHABLE
    {1234, ECONNREFUSED},   // ERROR_PORT_UNREACHABLE
    {1236, ECONNABORTED},   // ERROR_CONNECTION_ABORTED
    {10004, EINTR},         // WSAEINTR
    {10009, EBADF},         // WSAEBADF
    {10013, EACCES},        // WSAEACCES
    {10022, EINVAL},        // WSAEINVAL
    {10024, EMFILE},        // WSAEMFILE
    {10035, EWOULDBLOCK},   // WSAEWOULDBLOCK
    {10036, EINPROGRESS},   // WSAEINPROGRESS
    {10037, EALREADY},      // WSAEALREADY
    {10038, ENOTSOCK},      // WSAENOTSOCK
    {10039, EDESTADDRREQ},  // WSAEDESTADDRREQ
    {10040, EMSGSIZE},      // WSAEMSGSIZE
    {10043, EPROTONOSUPPORT},  // WSAEPROTONOSUPPORT
    {10045, EOPNOTSUPP},    // WSAEOPNOTSUPP
    {10047, EAFNOSUPPORT},  // WSAEAFNOSUPPORT
    {10048, EADDRINUSE},    // WSAEADDRINUSE
    {10049, EADDRNOTAVAIL}, // WSAEADDRNOTAVAIL
    {10050, ENETDOWN},      // WSAENETDOWN
    {10051, ENETUNREACH},   // WSAENETUNREACH
    {10052, ENETRESET},     // WSAENETRESET
    {10053, ECONNABORTED},  // WSAECONNABORTED
    {10054, ECONNRESET},    // WSAECONNRESET
    {10055, ENOBUFS},       // WSAENOBUFS
    {10056, EISCONN},       // WSAEISCONN
    {10057, ENOTCONN},      // WSAENOTCONN
    {10060, ETIMEDOUT},     // WSAETIMEDOUT
    {10061, ECONNREFUSED},  // WSAECONNREFUSED
    {10062, ELOOP},         // WSAELOOP
    {10063, ENAMETOOLONG},  // WSAENAMETOOLONG
    {10065, EHOSTUNREACH},  // WSAEHOSTUNREACH
};

}  // namespace

// Finds the text for `err`, or an empty view when no row has it. ErrnoText in error.cpp takes the
// empty view as the sign to ask strerror, so a row must not have an empty text: it would count as
// missing.
std::string_view StableErrnoText(int err) {
  // Rows, unlike the case labels of a switch, may repeat a number: on Linux EAGAIN equals
  // EWOULDBLOCK, and the scan stops at the earlier row.
  for (const ErrnoRow& row : kErrnoTexts) {
    if (row.err == err) return row.text;
  }
  return {};
}

// Compares the whole unsigned code: an HRESULT such as 0x80070005 does not match the row for 5 and
// gives 0.
int ErrnoOfWindowsCode(uint32_t code) {
  for (const WindowsRow& row : kWindowsCodes) {
    if (row.code == code) return row.err;
  }
  // Zero can stand for "not found" because the errno values in the table are nonzero. Code 0,
  // success on Windows, has no row either and also ends here.
  return 0;
}

}  // namespace ferrox
