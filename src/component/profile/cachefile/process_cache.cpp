// The process's one cache file, kept apart so that code using its own CacheFile does not pull in
// the process runtime.
#include "common/runtime/runtime.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "constant/path.hpp"

namespace ferrox::component::profile::cachefile {

std::shared_ptr<CacheFile> Cache() {
  static std::shared_ptr<CacheFile> cache = CacheFile::Open(constant::path().Cache(), common::runtime::BlockingPool());
  return cache;
}

}  // namespace ferrox::component::profile::cachefile
