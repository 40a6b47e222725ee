// Readers of the country and ASN databases (MaxMind DB files). A reader owns its open database
// (memory-mapped) and closes it when the last holder lets go, so a reader handed out before a
// reload stays usable while lookups run. Lookups are read-only and safe from any thread.
//
// New database files must arrive by rename, never by rewriting a file in place: a mapping of a
// file that is truncated under it faults on access.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::component::mmdb {

// The record layout of a country database, from its metadata's database type.
enum class DatabaseType : int {
  kMaxmind = 0,  // any other type text: record.country.iso_code
  kSing = 1,     // "sing-geoip": the record is one code
  kMetaV0 = 2,   // "Zuna-geoip0": one code, or a list of codes
};

namespace detail {
class Database;
}

class IPReader {
 public:
  IPReader(std::shared_ptr<detail::Database> db, DatabaseType type) : db_(std::move(db)), type_(type) {}
  DatabaseType Type() const { return type_; }
  // The country codes of `ip` (possibly none). A failed lookup reads as no record.
  std::vector<std::string> LookupCode(const common::net::IPAddr& ip) const;

 private:
  std::shared_ptr<detail::Database> db_;
  DatabaseType type_;
};
using IPReaderPtr = std::shared_ptr<const IPReader>;

class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<detail::Database> db) : db_(std::move(db)) {}
  // The AS number (decimal, no prefix) and the organisation; two empty texts for a database of
  // an unsupported type (with a warning) or an ipinfo database without a record.
  std::pair<std::string, std::string> LookupASN(const common::net::IPAddr& ip) const;

 private:
  std::shared_ptr<detail::Database> db_;
};
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

// Opens a database; the error carries the reader library's text.
Result<IPReaderPtr> OpenIPReader(const std::string& path);
Result<ASNReaderPtr> OpenASNReader(const std::string& path);
// True when the file opens as a MaxMind DB.
bool Verify(const std::string& path);

}  // namespace ferrox::component::mmdb
