/*
 * Keeps one parser for the whole process behind a mutex, where a later install replaces the
 * earlier one and each parse works on its own copy.
 */
#include "dns/nameserver_parser.hpp"

#include <memory>
#include <mutex>

namespace ferrox::dns {

namespace {

struct ParserSlot {
  std::mutex mu;
  NameServerParser parser;
};

ParserSlot& TheParserSlot() {
  static ParserSlot slot;
  return slot;
}

}  // namespace

void SetNameServerParser(NameServerParser parser) {
  auto& slot = TheParserSlot();
  std::lock_guard lock(slot.mu);
  slot.parser = std::move(parser);
}

Result<std::vector<NameServer>> ParseNameServers(const std::vector<std::string>& servers) {
  NameServerParser parser;
  {
    auto& slot = TheParserSlot();
    std::lock_guard lock(slot.mu);
    // Copied under the lock and called after its release, so a slow parser does not hold up
    // SetNameServerParser.
    parser = slot.parser;
  }
  if (!parser) return Error::New("no name-server parser installed");
  return parser(servers);
}

}  // namespace ferrox::dns
