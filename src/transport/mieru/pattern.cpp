/*
 * Reads a traffic pattern from base64 text holding a protobuf message and refuses values out of
 * range. ParseTrafficPattern decodes the text, Decode fills the pattern's optional fields, and
 * Check then tests the result; a failure at any step is wrapped with the quoted text. Wire is a
 * cursor over borrowed bytes, and ReadMessage drives it field by field through a callback, with
 * nested messages read by the same loop over their own span. The codec builds nonces and padding
 * on the limits that Check sets.
 */
#include "transport/mieru/pattern.hpp"

#include <algorithm>
#include <span>

#include "base/text.hpp"
#include "common/convert/base64.hpp"

namespace ferrox::transport::mieru {

namespace {

// The protobuf wire reader, as far as the pattern message needs it. Groups (wire types 3 and 4)
// are refused along with 6 and 7: no version of the message has ever used them.
class Wire {
 public:
  explicit Wire(std::span<const uint8_t> in) : in_(in) {}

  bool Done() const { return in_.empty(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    // Allows ten bytes of seven bits, enough for 64 bits; the tenth lands at shift 63, where one
    // bit of it survives. The bytes ac 02 give 0x2c + (2 << 7) = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (in_.empty()) return Error::New("truncated varint");
      const uint8_t b = in_[0];
      in_ = in_.subspan(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Error::New("varint too long");
  }

  // The field number and wire type of the next field.
  Result<std::pair<uint32_t, uint8_t>> Tag() {
    const uint64_t tag = TRY(Varint());
    const auto number = static_cast<uint32_t>(tag >> 3);
    const auto type = static_cast<uint8_t>(tag & 7);
    // The upper limit is tested on the full 64-bit value, because number has already been cut to
    // 32 bits and could look valid. 0x1fffffff is protobuf's largest field number.
    if (number == 0 || (tag >> 3) > 0x1fffffff) return Error::New("invalid field number");
    if (type != 0 && type != 1 && type != 2 && type != 5) return Error::Format("invalid wire type {}", type);
    return std::make_pair(number, type);
  }

  // Returns a view into the input, not a copy, so whatever must outlive the input has to be copied
  // by the caller.
  Result<std::span<const uint8_t>> Bytes() {
    const uint64_t n = TRY(Varint());
    // Compared while still 64 bits wide, before the cast to size_t could shorten a huge length
    // into one that fits.
    if (n > in_.size()) return Error::New("length runs past the end");
    auto out = in_.first(static_cast<size_t>(n));
    in_ = in_.subspan(static_cast<size_t>(n));
    return out;
  }

  Error Skip(uint8_t type) {
    size_t n = 0;
    switch (type) {
      case 0:
        return Varint().error();
      case 1:
        n = 8;
        break;
      case 5:
        n = 4;
        break;
      // Only type 2 gets here, since Tag has refused the types not named above.
      default:
        return Bytes().error();
    }
    if (n > in_.size()) return Error::New("truncated fixed-size field");
    in_ = in_.subspan(n);
    return {};
  }

 private:
  std::span<const uint8_t> in_;
};

// Reads one message: `field(number, wire)` handles the fields it knows (true) and the rest are
// skipped, as protobuf readers do.
template <typename Field>
Error ReadMessage(std::span<const uint8_t> bytes, Field field) {
  Wire w(bytes);
  while (!w.Done()) {
    auto tag = w.Tag();
    if (!tag) return tag.error();
    // A handler that returns true must have read the value, and one that returns false must have
    // left it alone: Skip reads from the same position, and a mismatch would take value bytes for
    // the next tag.
    auto handled = field(tag->first, tag->second, w);
    if (!handled) return handled.error();
    if (!*handled) {
      if (Error e = w.Skip(tag->second)) return e;
    }
  }
  return {};
}

// Scalars of the wrong wire type are a decoding fault.
Result<int32_t> Int32(uint8_t type, Wire& w) {
  if (type != 0) return Error::New("wrong wire type for an integer");
  // Protobuf sends a negative int32 sign-extended to 64 bits, in ten bytes. Keeping the low 32
  // bits restores it: all ones becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(TRY(w.Varint())));
}
Result<bool> Bool(uint8_t type, Wire& w) {
  if (type != 0) return Error::New("wrong wire type for a boolean");
  return TRY(w.Varint()) != 0;
}
Result<std::span<const uint8_t>> Nested(uint8_t type, Wire& w) {
  if (type != 2) return Error::New("wrong wire type for a message");
  return w.Bytes();
}

// Returns from the enclosing callback on both paths, which is why the cases using it have no
// break. Plain assignment means the last of several occurrences of a field wins.
#define FERROX_PB_SET(target, read) \
  {                                 \
    auto v = read;                  \
    if (!v) return v.error();       \
    target = *v;                    \
    return true;                    \
  }

Result<TrafficPattern> Decode(std::span<const uint8_t> bytes) {
  TrafficPattern p;
  Error e = ReadMessage(bytes, [&p](uint32_t n, uint8_t t, Wire& w) -> Result<bool> {
    switch (n) {
      case 1: FERROX_PB_SET(p.seed, Int32(t, w))
      case 2: FERROX_PB_SET(p.unlock_all, Bool(t, w))
      case 3: {
        auto body = TRY(Nested(t, w));
        // Marks the message as present even when its body is empty, with each field left unset for
        // Shaping::From to default. A second occurrence starts afresh and discards the first; the
        // other nested messages below work the same way.
        auto& f = p.tcp_fragment.emplace();
        if (Error e = ReadMessage(body, [&f](uint32_t n, uint8_t t, Wire& w) -> Result<bool> {
              if (n == 1) FERROX_PB_SET(f.enable, Bool(t, w))
              if (n == 2) FERROX_PB_SET(f.max_sleep_ms, Int32(t, w))
              return false;
            })) {
          return e;
        }
        return true;
      }
      case 4: {
        auto body = TRY(Nested(t, w));
        auto& f = p.nonce.emplace();
        if (Error e = ReadMessage(body, [&f](uint32_t n, uint8_t t, Wire& w) -> Result<bool> {
              switch (n) {
                case 1: FERROX_PB_SET(f.type, Int32(t, w))
                case 2: FERROX_PB_SET(f.apply_to_all_udp, Bool(t, w))
                case 3: FERROX_PB_SET(f.min_len, Int32(t, w))
                case 4: FERROX_PB_SET(f.max_len, Int32(t, w))
                case 5: {
                  // Strings share wire type 2 with messages, so Nested serves here too. The field
                  // is repeated: each occurrence adds one entry, copied out of the borrowed input.
                  auto s = TRY(Nested(t, w));
                  f.custom_hex.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
                  return true;
                }
                default:
                  return false;
              }
            })) {
          return e;
        }
        return true;
      }
      case 5: {
        auto body = TRY(Nested(t, w));
        auto& f = p.padding.emplace();
        if (Error e = ReadMessage(body, [&f](uint32_t n, uint8_t t, Wire& w) -> Result<bool> {
              if (n == 1) FERROX_PB_SET(f.max_middle, Int32(t, w))
              if (n == 2) FERROX_PB_SET(f.max_end, Int32(t, w))
              return false;
            })) {
          return e;
        }
        return true;
      }
      case 6: {
        auto body = TRY(Nested(t, w));
        auto& f = p.low_entropy.emplace();
        if (Error e = ReadMessage(body, [&f](uint32_t n, uint8_t t, Wire& w) -> Result<bool> {
              if (n == 1) FERROX_PB_SET(f.mode, Int32(t, w))
              if (n == 2) FERROX_PB_SET(f.rotation, Int32(t, w))
              return false;
            })) {
          return e;
        }
        return true;
      }
      default:
        return false;
    }
  });
  if (e) return e;
  return p;
}

#undef FERROX_PB_SET

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Check(const TrafficPattern& p) {
  // An absent value passes, as defaults are filled in later. A failure therefore means the value
  // is present, so the messages below may dereference it.
  auto within = [](const std::optional<int32_t>& v, int32_t lo, int32_t hi) { return !v || (*v >= lo && *v <= hi); };
  if (p.tcp_fragment && !within(p.tcp_fragment->max_sleep_ms, 0, 100)) {
    return Error::New("TCP fragment max sleep must be between 0 and 100 ms");
  }
  if (const auto& n = p.nonce) {
    if (!within(n->type, kNonceRandom, kNonceFixed)) return Error::Format("unknown nonce type {}", *n->type);
    if (!within(n->min_len, 0, 12)) return Error::New("nonce min length must be between 0 and 12");
    if (!within(n->max_len, 0, 12)) return Error::New("nonce max length must be between 0 and 12");
    // Compared only when both are given. With one missing, Shaping::From supplies 0 or 12, which
    // cannot cross a bound already held to 0..12.
    if (n->min_len && n->max_len && *n->min_len > *n->max_len) {
      return Error::New("nonce min length is larger than max length");
    }
    for (const auto& s : n->custom_hex) {
      // FromHex converts these strings without checking them, so both the even length and the
      // digits must be settled here.
      if (s.size() % 2 != 0 || !std::all_of(s.begin(), s.end(), IsHexDigit)) {
        return Error::Format("custom nonce {} is not hex", Quote(s));
      }
      // 24 digits are 12 bytes, which keeps a custom nonce within the 24-byte array and clear of
      // the user hint at bytes 20..23.
      if (s.size() > 24) return Error::Format("custom nonce {} is longer than 12 bytes", Quote(s));
    }
  }
  if (p.padding && !(within(p.padding->max_middle, 0, 255) && within(p.padding->max_end, 0, 255))) {
    return Error::New("padding length must be between 0 and 255");
  }
  if (const auto& l = p.low_entropy) {
    if (!within(l->mode, 0, 4)) return Error::Format("unknown low entropy mode {}", *l->mode);
    if (l->rotation) {
      const int32_t r = *l->rotation;
      // Accepts 0..15, or multiples of 16 up to 240, so at most one half of the byte is non-zero:
      // 7 and 32 pass, 33 does not. The codec later narrows the value to eight bits, which this
      // range fits.
      const bool valid = (r >= 0 && r <= 15) || (r % 16 == 0 && r >= 16 && r <= 240);
      if (!valid) return Error::Format("unknown low entropy mask rotation {}", r);
    }
  }
  return {};
}

}  // namespace

Result<TrafficPattern> ParseTrafficPattern(std::string_view text) {
  auto raw = common::convert::Base64Decode(text, common::convert::Base64Alphabet::kStd);
  if (!raw) return Error::Wrap(fmt::format("failed to decode traffic pattern {}", Quote(text)), raw.error());
  auto p = Decode(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()));
  if (!p) return Error::Wrap(fmt::format("failed to decode traffic pattern {}", Quote(text)), p.error());
  // Has to wait for the whole message, because fields may arrive in any order and the nonce
  // lengths are checked against each other.
  if (Error e = Check(*p)) return Error::Wrap(fmt::format("invalid traffic pattern {}", Quote(text)), e);
  return p;
}

}  // namespace ferrox::transport::mieru
