// Captures printed log lines at debug level for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace ferrox::dns::testing {

class LogCapture {
 public:
  LogCapture() : saved_(log::Level()) {
    log::SetLevel(log::LogLevel::kDebug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() {
    log::SetOutput(nullptr);
    log::SetLevel(saved_);
  }
  bool Contains(std::string_view s) {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  log::LogLevel saved_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace ferrox::dns::testing
