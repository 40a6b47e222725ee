// Coroutine vocabulary shared by every module.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ferrox {

namespace asio = boost::asio;

// An operation that may wait: a C++20 coroutine on the engine's io_context.
template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace ferrox
