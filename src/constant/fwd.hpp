// Forward declarations of the neighbouring vocabulary the interfaces of this package name, so that
// these headers stay light and do not wait on the packages that define them.
#pragma once

#include <memory>
#include <type_traits>

namespace ferrox::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace ferrox::context

namespace ferrox::common::utils {
// Integer range lists such as 200-299/304 (status codes expected by URL tests).
template <typename T>
  requires std::is_unsigned_v<T>
class IntRanges;
// The 16-byte MD5 content hash.
class HashType;
// A list of callbacks taking a T.
template <typename T>
class Callback;
}  // namespace ferrox::common::utils

namespace ferrox::common::runtime {
class Event;
}  // namespace ferrox::common::runtime
