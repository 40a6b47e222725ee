/*
 * Reads the virtual and resident sizes of a process from Linux's /proc statm, which counts in
 * pages: 2500 resident pages of 4096 bytes give 10240000 bytes.
 */
#include "tunnel/statistic/manager.hpp"

#include <unistd.h>

#include <fstream>

namespace ferrox::tunnel::statistic {

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (!(in >> size_pages >> resident_pages)) return Error::Format("read memory of process {}: failed", pid);
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident_pages * page, size_pages * page};
}

}  // namespace ferrox::tunnel::statistic
