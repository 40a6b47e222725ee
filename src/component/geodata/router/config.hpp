// The messages of the GeoIP and GeoSite list files and their decoders. A GeoIP file is one encoded
// GeoIPList, a GeoSite file one encoded GeoSiteList. Field numbers (the file format):
//   Domain     1 type (enum, varint)  2 value (string)  3 attribute (repeated Attribute)
//   Attribute  1 key (string)  2 bool_value (bool)  3 int_value (int64); 2 and 3 are a one-of
//   CIDR       1 ip (bytes: 4 or 16)  2 prefix (uint32)
//   GeoIP      1 country_code (string)  2 cidr (repeated CIDR)  3 reverse_match (bool)
//   GeoSite    1 country_code (string)  2 domain (repeated Domain)
//   GeoIPList / GeoSiteList  1 entry (repeated GeoIP / GeoSite)
// Decoding follows proto3: unknown fields (and known fields of another wire type) are skipped,
// the last value of a scalar field wins, and a string that is not valid UTF-8 fails the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace ferrox::component::geodata::router {

struct Domain {
  // How `value` is matched. The field is an open enum: files may carry other numbers.
  enum class Type : int32_t {
    Plain = 0,   // a keyword, matched as a substring
    Regex = 1,   // a regular expression
    Domain = 2,  // the name and every name below it
    Full = 3,    // exactly the name
  };
  struct Attribute {
    std::string key;
    // The typed value (not used by the engine): none, bool_value or int_value.
    std::variant<std::monostate, bool, int64_t> typed_value;
  };

  Type type = Type::Plain;
  std::string value;
  std::vector<Attribute> attribute;
};

// "Plain", "Regex", "Domain", "Full", or the decimal number of any other value.
std::string TypeName(Domain::Type t);

struct CIDR {
  std::string ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

// Each replaces *out with the decoded message, or returns the wire reader's error (*out is then
// unspecified).
Error Decode(std::string_view data, GeoIP* out);
Error Decode(std::string_view data, GeoSite* out);
Error Decode(std::string_view data, GeoIPList* out);
Error Decode(std::string_view data, GeoSiteList* out);

}  // namespace ferrox::component::geodata::router
