// The capsule parser and the IP proxying capsule values over any bytes: every capsule stays
// inside the input and takes at least its two varints, and a value that decodes encodes to bytes
// that decode to the same addresses and routes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/masque/capsule.hpp"

namespace masque = ferrox::transport::masque;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameAddresses(const std::vector<masque::AssignedAddress>& a, const std::vector<masque::AssignedAddress>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].request_id != b[i].request_id || !(a[i].prefix == b[i].prefix)) return false;
  }
  return true;
}

bool SameRoutes(const std::vector<masque::IPRange>& a, const std::vector<masque::IPRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].protocol != b[i].protocol) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  while (!in.empty()) {
    auto step = masque::DecodeCapsule(in);
    if (!step || !step->capsule) break;
    Check(step->consumed >= 2 && step->consumed <= in.size());
    const masque::Capsule& c = *step->capsule;
    Check(c.value.size() + 2 <= step->consumed);
    if (c.type == masque::kCapsuleAddressAssign || c.type == masque::kCapsuleAddressRequest) {
      if (auto addresses = masque::DecodeAddresses(c.value)) {
        auto again = masque::DecodeAddresses(masque::EncodeAddresses(*addresses));
        Check(again && SameAddresses(*again, *addresses));
      }
    } else if (c.type == masque::kCapsuleRouteAdvertisement) {
      if (auto routes = masque::DecodeRoutes(c.value)) {
        auto again = masque::DecodeRoutes(masque::EncodeRoutes(*routes));
        Check(again && SameRoutes(*again, *routes));
      }
    } else if (c.type == masque::kCapsuleDatagram) {
      if (auto packet = masque::DecodeIPDatagram(c.value)) Check(packet->size() < c.value.size());
    }
    in = in.subspan(step->consumed);
  }
  return 0;
}
