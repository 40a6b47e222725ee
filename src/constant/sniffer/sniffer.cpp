/*
 * Names the sniffed protocols; the table follows the enum's values, so kQUIC = 2 gives "QUIC".
 */
#include "constant/sniffer/sniffer.hpp"

namespace ferrox::constant::sniffer {

namespace {
constexpr std::array<std::string_view, 3> kTypeTexts{"TLS", "HTTP", "QUIC"};
}  // namespace

std::string_view String(Type t) { return detail::EnumText(t, kTypeTexts, "Unknown"); }

}  // namespace ferrox::constant::sniffer
