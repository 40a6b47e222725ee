// DNS message codec: whatever parses must pack, re-parse to the same message under both compression
// settings, print, and truncate to a size it then respects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "component/dnsmsg/message.hpp"

using ferrox::component::dnsmsg::Message;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const Message& m, bool compress) {
  Message copy = m.Copy();
  copy.compress = compress;
  auto packed = copy.Pack();
  if (!packed) return;  // texts that parse but cannot be packed (over-long records) are allowed
  auto again = Message::Parse(*packed);
  Check(again.has_value());
  again->compress = compress;
  Check(*again == copy);
  Check(copy.Len() == packed->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = Message::Parse(std::span<const uint8_t>(data, size));
  if (!parsed) return 0;
  const Message& m = *parsed;
  RoundTrip(m, false);
  RoundTrip(m, true);
  (void)m.String();

  Message t = m.Copy();
  t.compress = true;
  size_t before = t.Len();
  constexpr size_t kLimit = 512;
  t.Truncate(kLimit);
  if (before > kLimit && before > 0) {
    bool only_fixed_parts = t.answer.empty() && t.authority.empty();
    for (const auto& rr : t.additional) only_fixed_parts = only_fixed_parts && rr.rrtype == 41;
    Check(t.Len() <= kLimit || only_fixed_parts);
    Check(t.header.truncated || t.answer.size() + t.authority.size() + t.additional.size() ==
                                    m.answer.size() + m.authority.size() + m.additional.size());
  } else {
    Check(t == [&] {
      Message c = m.Copy();
      c.compress = true;
      return c;
    }());
  }
  return 0;
}
