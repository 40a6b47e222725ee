/*
 * Decodes the protobuf messages of the list files into plain structs. Each message runs through
 * ForEachField, which reads the tags and lets a callback take the fields it knows. A nested
 * message is cut out by its length and decoded the same way, from list to entry to domain or CIDR.
 * Strings are copied out of the input, so the result does not depend on that buffer, and the first
 * error stops the whole decode.
 */
#include "component/geodata/router/config.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "component/geodata/router/wire.hpp"

namespace ferrox::component::geodata::router {
namespace {

using wire::Reader;
using wire::WireType;

// Visits every field of one message: `on_field(field, type, reader)` returns true when it read
// the value, false to have it skipped.
template <typename F>
Error ForEachField(std::string_view data, F&& on_field) {
  Reader r(data);
  while (!r.Done()) {
    uint32_t field = 0;
    WireType type{};
    if (Error err = r.Tag(&field, &type)) return err;
    // Groups are skipped whole by Skip, so an end marker met here has no start in this message.
    if (type == WireType::kEndGroup) return wire::ErrInvalidWire();
    // The callback sets this flag once it takes on the value; its return value carries only
    // errors. If the flag were set without reading, the next Tag call would start in the middle of
    // the value.
    bool handled = false;
    if (Error err = on_field(field, type, r, &handled)) return err;
    if (!handled) {
      if (Error err = r.Skip(field, type)) return err;
    }
  }
  return {};
}

Error ReadString(Reader& r, std::string* out) {
  std::string_view v;
  if (Error err = r.Bytes(&v)) return err;
  // Checked before the assignment, so an invalid string leaves *out as it was.
  if (!ValidUTF8(v)) return wire::ErrInvalidUTF8();
  out->assign(v);
  return {};
}

Error DecodeAttribute(std::string_view data, Domain::Attribute* out) {
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    uint64_t v = 0;
    if (f == 1 && t == WireType::kBytes) {
      *handled = true;
      return ReadString(r, &out->key);
    }
    if ((f == 2 || f == 3) && t == WireType::kVarint) {
      *handled = true;
      if (Error err = r.Varint(&v)) return err;
      // Both fields write the same variant, so whichever comes last in the message replaces the
      // other, as a one-of requires.
      if (f == 2) {
        out->typed_value = v != 0;
      } else {
        out->typed_value = static_cast<int64_t>(v);
      }
    }
    return {};
  });
}

Error DecodeDomain(std::string_view data, Domain* out) {
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    if (f == 1 && t == WireType::kVarint) {
      *handled = true;
      uint64_t v = 0;
      if (Error err = r.Varint(&v)) return err;
      // Keeps the low 32 bits, so a negative number sent as a 64-bit varint comes back negative.
      // Unknown numbers are kept for the matcher builders to skip or refuse.
      out->type = static_cast<Domain::Type>(static_cast<int32_t>(v));
    } else if (f == 2 && t == WireType::kBytes) {
      *handled = true;
      return ReadString(r, &out->value);
    } else if (f == 3 && t == WireType::kBytes) {
      *handled = true;
      std::string_view msg;
      if (Error err = r.Bytes(&msg)) return err;
      return DecodeAttribute(msg, &out->attribute.emplace_back());
    }
    return {};
  });
}

Error DecodeCIDR(std::string_view data, CIDR* out) {
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    if (f == 1 && t == WireType::kBytes) {
      *handled = true;
      std::string_view v;
      if (Error err = r.Bytes(&v)) return err;
      // Raw address bytes, so there is no UTF-8 check as in ReadString. The length is not checked
      // here either; NewGeoIPMatcher does that.
      out->ip.assign(v);
    } else if (f == 2 && t == WireType::kVarint) {
      *handled = true;
      uint64_t v = 0;
      if (Error err = r.Varint(&v)) return err;
      out->prefix = static_cast<uint32_t>(v);
    }
    return {};
  });
}

// Decodes a repeated message field with `decode` into a fresh element of `list`.
template <typename T, typename Fn>
Error AppendMessage(Reader& r, std::vector<T>& list, Fn decode) {
  std::string_view msg;
  if (Error err = r.Bytes(&msg)) return err;
  // The element is added first and filled in place, so a failed decode leaves a partial one
  // behind. `msg` ends at the nested message's own length, so its decoder cannot run into the next
  // field.
  return decode(msg, &list.emplace_back());
}

}  // namespace

std::string TypeName(Domain::Type t) {
  switch (t) {
    case Domain::Type::Plain: return "Plain";
    case Domain::Type::Regex: return "Regex";
    case Domain::Type::Domain: return "Domain";
    case Domain::Type::Full: return "Full";
  }
  // Reached for numbers outside the enum: type 7 gives "7".
  return fmt::format("{}", static_cast<int32_t>(t));
}

// The reset matters because cidr is appended to: decoding into a used object would otherwise mix
// old and new prefixes.
Error Decode(std::string_view data, GeoIP* out) {
  *out = {};
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    if (f == 1 && t == WireType::kBytes) {
      *handled = true;
      return ReadString(r, &out->country_code);
    }
    if (f == 2 && t == WireType::kBytes) {
      *handled = true;
      return AppendMessage(r, out->cidr, DecodeCIDR);
    }
    if (f == 3 && t == WireType::kVarint) {
      *handled = true;
      uint64_t v = 0;
      if (Error err = r.Varint(&v)) return err;
      out->reverse_match = v != 0;
    }
    return {};
  });
}

Error Decode(std::string_view data, GeoSite* out) {
  *out = {};
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    if (f == 1 && t == WireType::kBytes) {
      *handled = true;
      return ReadString(r, &out->country_code);
    }
    if (f == 2 && t == WireType::kBytes) {
      *handled = true;
      return AppendMessage(r, out->domain, DecodeDomain);
    }
    return {};
  });
}

Error Decode(std::string_view data, GeoIPList* out) {
  *out = {};
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    // Returning with `handled` still false makes ForEachField skip the value.
    if (f != 1 || t != WireType::kBytes) return {};
    *handled = true;
    // Decode is overloaded, so its bare name could not be deduced as a template argument; the
    // lambda picks the GeoIP version. Entries keep file order, which the rule that the first
    // matching name wins depends on.
    return AppendMessage(r, out->entry, [](std::string_view m, GeoIP* e) { return Decode(m, e); });
  });
}

Error Decode(std::string_view data, GeoSiteList* out) {
  *out = {};
  return ForEachField(data, [&](uint32_t f, WireType t, Reader& r, bool* handled) -> Error {
    if (f != 1 || t != WireType::kBytes) return {};
    *handled = true;
    return AppendMessage(r, out->entry, [](std::string_view m, GeoSite* e) { return Decode(m, e); });
  });
}

}  // namespace ferrox::component::geodata::router
