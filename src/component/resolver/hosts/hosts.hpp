// The operating system's hosts file, read into a cache that is re-examined at most every 5 seconds
// and re-read only when the file's modification time or size changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrox::component::resolver::hosts {

// The path of the system hosts file (os::SystemHostsFile()). Tests point it elsewhere.
std::string SystemHostsPath();
void SetSystemHostsPath(std::string path);

struct StaticHost {
  std::vector<std::string> addrs;  // address texts in file order
  std::string canonical_name;      // the first name of the line that introduced the name
};

// The addresses the hosts file gives `name` (matched ignoring ASCII letter case); empty when none.
// Refreshes are serialised by one mutex; lookups between them read the current table without it.
StaticHost LookupStaticHost(std::string_view name);

}  // namespace ferrox::component::resolver::hosts
