/*
 * Holds one process-wide string behind a mutex, seeded from the built-in address on first use;
 * readers receive a copy.
 */
#include "hub/check_url.hpp"

#include <mutex>

namespace ferrox::hub {
namespace {

std::mutex g_mu;
std::string& Slot() {
  static std::string url(kBuiltinCheckURL);
  return url;
}

}  // namespace

std::string DefaultCheckURL() {
  std::lock_guard lock(g_mu);
  return Slot();
}

void SetDefaultCheckURL(std::string url) {
  std::lock_guard lock(g_mu);
  Slot() = std::move(url);
}

}  // namespace ferrox::hub
