// The obfuscated variant of the tunnel's wire format: replacement message-type values drawn from
// per-kind ranges, random prefixes in front of each message kind, and the junk and scripted
// datagrams an initiator sends ahead of every handshake initiation. All zero: the plain format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace ferrox::transport::wireguard {

// The four message kinds, in type order.
enum class MessageKind : uint8_t { kInitiation, kResponse, kCookieReply, kTransport };

// An inclusive range of type values.
struct TypeRange {
  uint32_t lo = 0;
  uint32_t hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
};

// One scripted datagram: a sequence of tags, each adding bytes.
struct TagProgram {
  enum class Op : uint8_t {
    kBytes,        // <b 0x..>: fixed bytes
    kRandom,       // <r N>: N random bytes
    kLetters,      // <rc N>: N random ASCII letters
    kDigits,       // <rd N>: N random ASCII digits
    kTime,         // <t>: Unix seconds, 4 bytes big-endian
    kCounter,      // <c>: packets sent, 8 bytes big-endian
    kWait,         // <wt N>: a pause the sender may take; adds nothing
  };
  struct Tag {
    Op op;
    uint32_t count = 0;
    std::string bytes;
  };
  std::vector<Tag> tags;
  bool Empty() const { return tags.empty(); }
  // Parses the tag language; an unknown tag or a malformed argument is an error.
  static Result<TagProgram> Parse(std::string_view text);
  std::vector<uint8_t> Render(Time now, uint64_t counter) const;
};

struct Obfuscation {
  uint32_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint32_t, 4> s{};  // prefix length per kind
  std::array<TypeRange, 4> h{TypeRange{1, 1}, TypeRange{2, 2}, TypeRange{3, 3}, TypeRange{4, 4}};
  std::array<TagProgram, 5> i;
  std::array<TagProgram, 3> j;
  int64_t itime = 0;

  // Applies one configuration key (jc … itime); false when `key` is none of them.
  Result<bool> Set(std::string_view key, std::string_view value);
  // Checks the whole set once every key is applied.
  Error Validate() const;

  size_t Prefix(MessageKind k) const { return s[static_cast<size_t>(k)]; }
  uint32_t DrawType(MessageKind k) const;

  // A received datagram, classified: its kind and the message without its prefix.
  struct Classified {
    MessageKind kind;
    std::span<uint8_t> msg;
  };
  std::optional<Classified> Classify(std::span<uint8_t> datagram) const;

  // The datagrams sent ahead of an initiation: the scripted ones (the I set when `with_i`, else
  // the J set), then the random junk.
  std::vector<std::vector<uint8_t>> Preamble(Time now, bool with_i, uint64_t counter) const;
  bool HasISet() const;
};

}  // namespace ferrox::transport::wireguard
