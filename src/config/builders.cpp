/*
 * Guards one process-wide table with a mutex; readers take a copy, so builders run without the
 * lock held.
 */
#include "config/builders.hpp"

#include <mutex>

namespace ferrox::config {

namespace {
std::mutex g_mu;
Builders& Table() {
  static Builders builders = SystemBuilders();
  return builders;
}
}  // namespace

Builders CurrentBuilders() {
  std::lock_guard lock(g_mu);
  return Table();
}

void InstallBuilders(Builders builders) {
  std::lock_guard lock(g_mu);
  Table() = std::move(builders);
}

}  // namespace ferrox::config
