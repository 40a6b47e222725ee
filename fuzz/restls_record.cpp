// The Restls record reader over whatever a peer may send, and the script parser over any text.
// The first input byte picks the form: raw bytes taken as one record (whatever opens must point
// inside it), or a record sealed from the input (data, padding, command) that must open to exactly
// those, and must not open once one of its bytes is changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "transport/restls/record.hpp"

namespace restls = ferrox::transport::restls;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const restls::Secret& FuzzSecret() {
  static const restls::Secret s = restls::DeriveSecret("fuzz");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  (void)restls::ParseScript(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::byte random[32] = {};
  const restls::RecordKey key{&FuzzSecret(), random, (data[1] & 1) ? restls::Direction::kToClient
                                                                    : restls::Direction::kToServer};
  const bool nonce = data[1] & 2;
  const uint64_t counter = data[2];
  auto in = std::as_bytes(std::span(data + 4, size - 4));
  const auto finished = in.first(std::min<size_t>(in.size(), data[3] & 0x3f));

  if (data[0] % 2 == 0) {
    auto opened = restls::OpenRecord(key, counter, finished, nonce, in);
    if (opened && *opened) Check((*opened)->data_offset + (*opened)->data_len <= in.size());
    return 0;
  }
  const size_t data_len = std::min<size_t>(in.size(), size_t(data[3]) * 5);
  const size_t padding = data[2] % 64;
  const restls::Command command{.respond = (data[1] & 4) != 0, .count = data[2]};
  std::vector<std::byte> record;
  restls::SealRecord(key, counter, finished, nonce ? std::optional<uint64_t>(counter + 1) : std::nullopt,
                     in.first(data_len), padding, command, record);
  auto opened = restls::OpenRecord(key, counter, finished, nonce, record);
  Check(opened.has_value() && opened->has_value());
  const auto& o = **opened;
  Check(o.data_len == data_len && o.command.respond == command.respond && o.command.count == command.count);
  Check(std::equal(in.begin(), in.begin() + static_cast<ptrdiff_t>(data_len), record.begin() + static_cast<ptrdiff_t>(o.data_offset)));
  record[size % record.size()] ^= std::byte{0x80};
  auto bent = restls::OpenRecord(key, counter, finished, nonce, record);
  Check(!bent.has_value() || !bent->has_value());
  return 0;
}
