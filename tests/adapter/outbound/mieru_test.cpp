// The `mieru` proxy entry as the parser reads it: the option checks in their order with their
// nested texts, the base address (a port range gives its first port; an IPv6 server is bracketed),
// UDP and TFO. Traffic is covered by the server tests.
#include <gtest/gtest.h>

#include <map>

#include "adapter/parser.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter {
namespace {

TEST(MieruEntry, OptionChecksAndBaseAddress) {
  // Every refusal is expected to carry both outer texts in front of the specific reason, so a
  // change to either wrapper breaks all the error cases together.
  const std::string kWrap = "failed to build mieru client config: failed to validate mieru option: ";
  struct Case {
    std::string keys;
    // One field serves both outcomes: if an entry that should fail is accepted, its address is
    // compared with the error text and the case fails, and the reverse holds too.
    std::string result;  // the address, or the error
  } cases[] = {
      {"server: '::1', port-range: 500-600", "[::1]:500"},
      {"server: 127.0.0.1, port: 8964, multiplexing: MULTIPLEXING_HIGH, handshake-mode: HANDSHAKE_NO_WAIT",
       "127.0.0.1:8964"},
      {"server: h, port: 443, port-range: 500-600", kWrap + "port and port-range cannot be set at the same time"},
      {"server: h", kWrap + "either port or port-range must be set"},
      {"server: h, port: 70000", kWrap + "port must be between 1 and 65535"},
      {"server: h, port-range: 700-600", kWrap + "begin port must be less than or equal to end port"},
      {"server: h, port-range: 700", kWrap + "invalid port-range format"},
      {"server: h, port-range: 0-600", kWrap + "begin port must be between 1 and 65535"},
      {"server: h, port-range: 1-65536", kWrap + "end port must be between 1 and 65535"},
      {"server: h, port: 1, transport: tcp", kWrap + "transport must be TCP or UDP"},
      {"server: h, port: 1, username: ''", kWrap + "username is empty"},
      {"server: h, port: 1, multiplexing: MULTIPLEXING_MAX", kWrap + "invalid multiplexing level: MULTIPLEXING_MAX"},
      {"server: h, port: 1, handshake-mode: FAST", kWrap + "invalid handshake mode: FAST"},
      {"server: h, port: 1, traffic-pattern: MgIIBQ==",
       kWrap + "invalid traffic pattern \"MgIIBQ==\": unknown low entropy mode 5"},
      {"server: '', port: 1", kWrap + "server is empty"},
  };
  for (const auto& c : cases) {
    // The case's keys over a valid entry's.
    std::map<std::string, std::string> keys{{"name", "m"},        {"type", "mieru"}, {"transport", "TCP"},
                                            {"username", "u"},    {"password", "p"}, {"udp", "true"},
                                            {"tfo", "true"}};
    // Splits the case into key and value pairs. For "server: h, port: 443" the first comma is at
    // 9, the item is "server: h", its colon is at 6, and "port: 443" is left for the next round.
    // The last item has no comma, so substr takes all that remains and rest becomes empty, which
    // ends the loop.
    std::string_view rest = c.keys;
    while (!rest.empty()) {
      const size_t comma = rest.find(", ");
      const std::string_view item = rest.substr(0, comma);
      // The search includes the space, so the colons inside '::1' are not taken for the separator.
      const size_t colon = item.find(": ");
      // Assignment replaces a default under the same key, so the mapping never holds a key twice.
      // Quotes stay in the value for the YAML parser to interpret, which is how username: ''
      // becomes an empty name.
      keys[std::string(item.substr(0, colon))] = std::string(item.substr(colon + 2));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    std::string text = "{";
    // The size is 1 while the text holds just the opening brace, so the first pair gets no comma
    // before it.
    for (const auto& [k, v] : keys) text += (text.size() > 1 ? ", " : "") + k + ": " + v;
    text += "}";
    auto yaml = common::yaml::Parse(text);
    ASSERT_TRUE(yaml) << text;
    auto p = ParseProxy(*yaml, {});
    if (!p) {
      EXPECT_EQ(p.error().Message(), c.result) << c.keys;
      continue;
    }
    EXPECT_EQ((*p)->Addr(), c.result) << c.keys;
    EXPECT_EQ((*p)->Type(), constant::AdapterType::kMieru);
    EXPECT_TRUE((*p)->SupportUDP());
    EXPECT_TRUE((*p)->SupportUOT());
    // The entry asks for tfo: true, yet the adapter must report it as off.
    EXPECT_FALSE((*p)->ProxyInfo().TFO);
  }
}

}  // namespace
}  // namespace ferrox::adapter
