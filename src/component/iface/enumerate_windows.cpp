/*
 * Reads the adapter list through the platform layer and moves each adapter into the raw record
 * from which the interface table is built.
 */
#include "component/iface/enumerate.hpp"

#include "platform/adapters.hpp"

namespace ferrox::component::iface {
namespace {

// The system's flags are the adapter's operational status: bit 0 is "up".
RawInterface ToRaw(platform::Adapter& a) {
  RawInterface r;
  r.index = a.index;
  r.mtu = a.mtu;
  r.name = std::move(a.name);
  r.hardware_addr = std::move(a.hardware_addr);
  r.flags = a.up ? kFlagUp : 0;
  std::vector<RawAddress> addrs;
  for (const platform::AdapterAddress& x : a.addresses) {
    RawAddress ra{x.ip, std::nullopt};
    const int bits = static_cast<int>(x.ip.size()) * 8;
    // A length outside the address's range leaves the mask absent, and the table then takes the
    // address as a single host.
    if (x.prefix_bits >= 0 && x.prefix_bits <= bits) {
      std::vector<uint8_t> mask(x.ip.size(), 0);
      // Sets the leading bits one at a time: 20 bits of an IPv4 address give the bytes 255, 255,
      // 240, 0.
      for (int i = 0; i < x.prefix_bits; ++i) mask[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
      ra.mask = std::move(mask);
    }
    addrs.push_back(std::move(ra));
  }
  r.addrs = std::move(addrs);
  return r;
}

}  // namespace

Result<std::vector<RawInterface>> SystemEnumerate() {
  auto adapters = TRY(platform::ReadAdapters());
  std::vector<RawInterface> out;
  out.reserve(adapters.size());
  for (platform::Adapter& a : adapters) out.push_back(ToRaw(a));
  return out;
}

}  // namespace ferrox::component::iface
