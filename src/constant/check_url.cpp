/*
 * Holds one process-wide string behind a mutex; reads return a copy made under the lock, so a
 * later replacement cannot disturb them.
 */
#include "constant/check_url.hpp"

#include <mutex>

namespace ferrox::constant {

namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::string& Url() {
  static std::string url = kBuiltinCheckURL;
  return url;
}
}  // namespace

std::string DefaultCheckURL() {
  std::lock_guard lock(Mu());
  return Url();
}

void SetDefaultCheckURL(std::string url) {
  std::lock_guard lock(Mu());
  Url() = std::move(url);
}

}  // namespace ferrox::constant
