// The NTP service: keeps the process clock's offset in step with an NTP server, once at start and
// then every `interval` minutes, and can write the server's time into the system clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "constant/adapters.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::ntp {

// What one exchange with a server yields.
struct Response {
  Duration offset{0};  // server time minus local time
  Time time;           // the server's transmit time
};

// One SNTP request to `server` ("host:port"), answered within `timeout`.
using ExchangeFunc = std::function<Task<Result<Response>>(std::string server, Duration timeout)>;
// The exchange over a plain UDP socket; tests install their own.
Task<Result<Response>> Exchange(std::string server, Duration timeout);
// The exchange over a UDP connection `dialer` makes to `server`.
Task<Result<Response>> ExchangeThrough(constant::DialerPtr dialer, std::string server, Duration timeout);
void SetExchange(ExchangeFunc fn);

// Writes the system clock (platform::SetSystemClock by default; tests install their own).
using SetSystemTimeFunc = std::function<Error(const Time& t)>;
void SetSystemTimeWriter(SetSystemTimeFunc fn);

// Stops the running service and, for a non-empty address and an interval above 0, starts a new one.
// `dialer_proxy` names the proxy of `tunnel` to reach the server through ("" for direct).
void ReCreateNTPService(const std::string& address, int64_t interval_minutes, const std::string& dialer_proxy,
                        bool sync_system_time, const tunnel::TunnelPtr& tunnel);

// The NTP timestamp codec (seconds since 1900 in 32.32 fixed point).
uint64_t ToNtpTimestamp(const Time& t);
Time FromNtpTimestamp(uint64_t ts);

}  // namespace ferrox::ntp
