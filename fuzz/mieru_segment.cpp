// The mieru stream segment decoder over any bytes: raw input (which must not authenticate, and
// must not make the decoder read past it or claim more than it was given), and the input taken as
// metadata and payload that we seal ourselves, which must decode to what was sealed or be refused.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/mieru/segment.hpp"

namespace mieru = ferrox::transport::mieru;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const mieru::Key& FuzzKey() {
  static const mieru::Key key = mieru::KeyFor(mieru::HashedPassword("fuzz", "fuzz"), 1700000040);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  mieru::StreamOpener raw({FuzzKey()});
  auto step = raw.Decode(in);
  Check(step.status != mieru::StreamOpener::Step::kSegment);

  if (size < mieru::kMetadataSize) return 0;
  std::array<std::byte, mieru::kMetadataSize> plain;
  std::copy_n(in.begin(), plain.size(), plain.begin());
  auto meta = mieru::DecodeMetadata(plain);
  // The sealer writes plain payloads only: a low-entropy body is the decoder's alone.
  if (!meta || mieru::IsLowEntropyType(meta->type)) return 0;
  const auto payload = in.subspan(mieru::kMetadataSize, std::min<size_t>(in.size() - mieru::kMetadataSize, 4096));
  std::vector<std::byte> wire;
  mieru::StreamSealer sealer(FuzzKey(), mieru::Nonce{});
  const std::vector<std::byte> prefix(meta->prefix_len), suffix(meta->suffix_len);
  sealer.Append(*meta, payload, prefix, suffix, wire);
  mieru::StreamOpener opener({FuzzKey()});
  auto back = opener.Decode(wire);
  if (back.status == mieru::StreamOpener::Step::kSegment) {
    Check(back.consumed == wire.size());
    Check(back.segment.payload.size() == payload.size());
    Check(std::equal(payload.begin(), payload.end(), back.segment.payload.begin()));
    Check(back.segment.meta.type == meta->type && back.segment.meta.session_id == meta->session_id);
  } else {
    // Only a payload the sealer could not describe within its type's limit is refused.
    Check(back.status == mieru::StreamOpener::Step::kError && !back.auth_failed);
  }
  return 0;
}
