/*
 * Opens MaxMind DB files and turns an address into country codes, or into an AS number with its
 * organisation. The open functions build a Database, which holds the library handle, and give it
 * to a reader that shares it. A lookup has two steps: Database::Lookup finds the record's entry,
 * then Value, Text and Unsigned decode fields at a path inside that entry. The database type text
 * in the file's metadata decides which fields are read. A field that is missing or has an
 * unexpected type reads as absent, not as an error.
 */
#include "component/mmdb/reader.hpp"

#include <maxminddb.h>

#include <cstring>

#include "common/net/inet.hpp"
#include "component/trie/unicode.hpp"
#include "log/log.hpp"

namespace ferrox::component::mmdb {
namespace detail {

// Owns one MMDB_s handle and its mapping. Copying is off because two copies would close the same
// mapping twice. Entries from Lookup and the text from Type() point into it, so they are valid
// only while this object lives.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    // open_ is set only after MMDB_open succeeds, so a failed open leaves nothing to close here.
    if (open_) MMDB_close(&db_);
  }

  Error Open(const std::string& path) {
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_);
    if (status != MMDB_SUCCESS) return Error::Format("{}: {}", path, MMDB_strerror(status));
    open_ = true;
    return {};
  }

  std::string_view Type() const {
    return db_.metadata.database_type ? std::string_view(db_.metadata.database_type) : std::string_view();
  }

  // The record of `ip`, or false when there is none (or the lookup failed).
  bool Lookup(const common::net::IPAddr& ip, MMDB_entry_s* entry) const {
    sockaddr_storage ss{};
    if (ip.Is4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, ip.data(), 4);
    } else if (ip.Is6()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    } else {
      return false;
    }
    int err = MMDB_SUCCESS;
    // An IPv6 address looked up in an IPv4-only database sets err, and so reads as no record.
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &err);
    if (err != MMDB_SUCCESS || !r.found_entry) return false;
    *entry = r.entry;
    return true;
  }

 private:
  MMDB_s db_{};
  bool open_ = false;
};

}  // namespace detail

namespace {

using detail::Database;

// The value at `path` (nullptr-terminated) of the record, when present.
bool Value(MMDB_entry_s entry, const char* const* path, MMDB_entry_data_s* out) {
  return MMDB_aget_value(&entry, out, path) == MMDB_SUCCESS && out->has_data;
}

bool Text(MMDB_entry_s entry, const char* const* path, std::string* out) {
  MMDB_entry_data_s d{};
  if (!Value(entry, path, &d) || d.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
  // Strings in the file have no terminating NUL; the length comes from data_size.
  out->assign(d.utf8_string, d.data_size);
  return true;
}

// Widens the accepted integer types to 64 bits. *out may be written even when the result is false:
// an int32 of -1 is stored as 2^64-1 and refused, and a uint64 of 4294967296 is stored and refused
// because it does not fit 32 bits.
bool Unsigned(MMDB_entry_s entry, const char* const* path, uint64_t* out) {
  MMDB_entry_data_s d{};
  if (!Value(entry, path, &d)) return false;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: *out = d.uint16; return true;
    case MMDB_DATA_TYPE_UINT32: *out = d.uint32; return true;
    case MMDB_DATA_TYPE_UINT64: *out = d.uint64; return d.uint64 <= UINT32_MAX;
    case MMDB_DATA_TYPE_INT32: *out = static_cast<uint64_t>(d.int32); return d.int32 >= 0;
    default: return false;
  }
}

// The codes of a zunadb record: a text alone (even empty), or the texts of a list in stored
// order (elements of other types are skipped).
std::vector<std::string> MetaCodes(MMDB_entry_s entry) {
  // A path with no steps addresses the record itself.
  static const char* const kRoot[] = {nullptr};
  MMDB_entry_data_s d{};
  if (!Value(entry, kRoot, &d)) return {};
  if (d.type == MMDB_DATA_TYPE_UTF8_STRING) return {std::string(d.utf8_string, d.data_size)};
  if (d.type != MMDB_DATA_TYPE_ARRAY) return {};
  std::vector<std::string> out;
  out.reserve(d.data_size);
  for (uint32_t i = 0; i < d.data_size; ++i) {
    // The library takes array positions as decimal text, so the third element is at {"2",
    // nullptr}. index must outlive path, which points into it.
    const std::string index = std::to_string(i);
    const char* const path[] = {index.c_str(), nullptr};
    std::string code;
    if (Text(entry, path, &code)) out.push_back(std::move(code));
  }
  return out;
}

Result<std::shared_ptr<Database>> OpenDatabase(const std::string& path) {
  auto db = std::make_shared<Database>();
  if (Error err = db->Open(path)) return err;
  return db;
}

}  // namespace

std::vector<std::string> IPReader::LookupCode(const common::net::IPAddr& ip) const {
  MMDB_entry_s entry{};
  if (!db_->Lookup(ip, &entry)) return {};
  switch (type_) {
    case DatabaseType::kMaxmind: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      std::string code;
      if (!Text(entry, kPath, &code) || code.empty()) return {};
      // Only this layout is lower-cased ("US" becomes "us"); the other two return codes as stored.
      return {trie::detail::ToLower(code)};
    }
    case DatabaseType::kSing: {
      static const char* const kRoot[] = {nullptr};
      std::string code;
      if (!Text(entry, kRoot, &code) || code.empty()) return {};
      return {std::move(code)};
    }
    case DatabaseType::kMetaV0:
      return MetaCodes(entry);
  }
  return {};
}

// The type text is compared whether or not a record was found, so an unsupported database warns on
// each lookup. In the first layout an address without a record gives {"0", ""}.
std::pair<std::string, std::string> ASNReader::LookupASN(const common::net::IPAddr& ip) const {
  const std::string_view type = db_->Type();
  MMDB_entry_s entry{};
  const bool found = db_->Lookup(ip, &entry);
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    static const char* const kNumber[] = {"autonomous_system_number", nullptr};
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    uint64_t number = 0;
    std::string org;
    if (found) {
      // Unsigned may have stored a value it refused, so the number is put back to 0.
      if (!Unsigned(entry, kNumber, &number)) number = 0;
      Text(entry, kOrg, &org);
    }
    return {std::to_string(number), std::move(org)};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    static const char* const kAsn[] = {"asn", nullptr};
    static const char* const kName[] = {"name", nullptr};
    std::string asn, name;
    if (!found || !Text(entry, kAsn, &asn) || asn.size() < 2) return {};  // no "AS" to strip
    Text(entry, kName, &name);
    // Drops the two leading characters: "AS64500" becomes "64500". A record without a name leaves
    // the second text empty.
    return {asn.substr(2), std::move(name)};
  }
  log::Warnln("Unsupported ASN type: {}", type);
  return {};
}

Result<IPReaderPtr> OpenIPReader(const std::string& path) {
  auto db = TRY(OpenDatabase(path));
  // Stays in force when the type text equals neither name below, so a file with some other type
  // still opens here.
  DatabaseType type = DatabaseType::kMaxmind;
  if (db->Type() == "sing-geoip") {
    type = DatabaseType::kSing;
  } else if (db->Type() == "Zuna-geoip0") {
    type = DatabaseType::kMetaV0;
  }
  return IPReaderPtr(std::make_shared<IPReader>(std::move(db), type));
}

// The type text is not checked at opening; an unsupported one shows up at lookup.
Result<ASNReaderPtr> OpenASNReader(const std::string& path) {
  auto db = TRY(OpenDatabase(path));
  return ASNReaderPtr(std::make_shared<ASNReader>(std::move(db)));
}

bool Verify(const std::string& path) { return OpenDatabase(path).has_value(); }

}  // namespace ferrox::component::mmdb
