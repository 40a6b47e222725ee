// The configuration's name-server list parser, reached by the layers below the configuration (the
// tunnelling adapters parse their own `dns` lists with it). The configuration installs it at
// start-up, with its respect-rules and prefer-HTTP/3 switches off.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dns/client.hpp"

namespace ferrox::dns {

using NameServerParser = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>& servers)>;

void SetNameServerParser(NameServerParser parser);
// The installed parser's result; an error when none is installed.
Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers);

}  // namespace ferrox::dns
