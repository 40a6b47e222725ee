/*
 * Loads GeoIP and GeoSite lists by file path, keeping only the wanted entry. Both by-path methods
 * call Unmarshal, which looks in the cache, then tries the byte walk, and decodes the whole file
 * only if the walk could not follow it. Finish then words the error, if there is one, and releases
 * memory. The returned list shares ownership with the cached entry, so it stays valid after the
 * loader is gone.
 */
#include "component/geodata/memconservative/memconservative.hpp"

#include <type_traits>

#include "common/pool/trim.hpp"
#include "component/geodata/memconservative/decode.hpp"
#include "component/trie/unicode.hpp"
#include "log/log.hpp"

namespace ferrox::component::geodata::memconservative {
namespace {

// An open failure matches none of these, so it is reported directly and does not start the
// fallback, which would have to open the same path.
bool WalkCannotFollow(const Error& err) {
  return err.Is(ErrFailedToReadBytes()) || err.Is(ErrFailedToReadExpectedLen()) ||
         err.Is(ErrInvalidGeodataFile()) || err.Is(ErrInvalidGeodataVarint());
}

// The cache unmarshal step: the cached entry, the walked-to entry, or the whole-file fallback.
// Entry is GeoIP (List GeoIPList) or GeoSite (List GeoSiteList).
template <typename Entry, typename List>
Result<std::shared_ptr<const Entry>> Unmarshal(std::unordered_map<std::string, std::shared_ptr<const Entry>>& cache,
                                               std::string_view filename, std::string_view code) {
  constexpr bool kIP = std::is_same_v<Entry, router::GeoIP>;
  const std::string path = ResolveGeoFile(filename);
  // Lower-casing makes "CN" and "cn" share one cached entry, in step with SameListName.
  const std::string key = trie::detail::ToLower(path + ":" + std::string(code));
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  auto not_found = [&] { return Error::Format("{}{}{}{}", kIP ? "country code " : "list ", code, " not found in ", filename); };
  // Only found entries get here, so a failed lookup leaves nothing in the cache and is tried
  // afresh next time.
  auto store = [&](Entry&& e) {
    auto entry = std::make_shared<const Entry>(std::move(e));
    cache.emplace(key, entry);
    return entry;
  };

  auto bytes = Decode(path, code);
  if (bytes) {
    Entry entry;
    // A malformed entry message ends the load here; the fallback serves only files whose layout
    // the walk could not follow.
    if (Error err = router::Decode(*bytes, &entry)) return err;
    return store(std::move(entry));
  }
  if (bytes.error().Is(ErrCodeNotFound())) return not_found();
  if (!WalkCannotFollow(bytes.error())) return bytes.error();

  log::Warnln("failed to decode {} file: {}{}", kIP ? "geoip" : "geosite", filename,
              ", fallback to the original ReadFile method");
  std::string data = TRY(ReadWholeFile(path));
  List list;
  if (Error err = router::Decode(data, &list)) return err;
  for (Entry& entry : list.entry) {
    // Moving the entry out is fine because `list` and its other entries are dropped on return.
    if (SameListName(entry.country_code, code)) return store(std::move(entry));
  }
  return not_found();
}

// Wraps a failure the way both by-path operations report it, and hands freed memory back.
template <typename T>
Result<T> Finish(Result<T> r, std::string_view filename) {
  Result<T> out = r ? std::move(r)
                    : Result<T>(Error::Format("failed to decode geodata file: {}, base error: {}", filename,
                                              r.error().Message()));
  // Runs after Unmarshal has returned, when its raw bytes and unwanted entries are already freed
  // and can be handed back. Failed loads pass through here too.
  common::pool::ReleaseFreePages();
  return out;
}

}  // namespace

Result<CIDRList> MemConservativeLoader::LoadIPByPath(std::string_view filename, std::string_view code) {
  auto entry = Unmarshal<router::GeoIP, router::GeoIPList>(geoip_cache_, filename, code);
  if (!entry) return Finish<CIDRList>(entry.error(), filename);
  // This shared_ptr points at the cidr vector but owns the whole GeoIP, so the list is not copied
  // and cannot outlive its entry.
  return Finish<CIDRList>(CIDRList(*entry, &(*entry)->cidr), filename);
}

Result<DomainList> MemConservativeLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto entry = Unmarshal<router::GeoSite, router::GeoSiteList>(geosite_cache_, filename, list);
  if (!entry) return Finish<DomainList>(entry.error(), filename);
  return Finish<DomainList>(DomainList(*entry, &(*entry)->domain), filename);
}

Result<CIDRList> MemConservativeLoader::LoadIPByBytes(std::string_view, std::string_view) {
  return Error::New("memConservative do not support LoadIPByBytes");
}

Result<DomainList> MemConservativeLoader::LoadSiteByBytes(std::string_view, std::string_view) {
  return Error::New("memConservative do not support LoadSiteByBytes");
}

}  // namespace ferrox::component::geodata::memconservative
