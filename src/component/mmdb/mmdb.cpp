#include "component/mmdb/mmdb.hpp"

#include <mutex>

#include "constant/path.hpp"
#include "log/log.hpp"

namespace ferrox::component::mmdb {
namespace {

// One process-wide slot: the open reader, or none until the next use opens it. The lock is held
// while a file opens (a memory mapping and a metadata read), so concurrent first uses open once.
template <typename Ptr>
struct Slot {
  std::mutex mu;
  Ptr reader;

  template <typename Open>
  Result<Ptr> Get(Open&& open) {
    std::lock_guard lock(mu);
    if (reader) return reader;
    auto r = open();
    if (!r) return r.error();
    reader = *r;
    return reader;
  }
  void Reset() {
    Ptr old;
    {
      std::lock_guard lock(mu);
      old = std::move(reader);
    }
    // `old` (and the database, when no lookup holds it) is released outside the lock.
  }
};

Slot<IPReaderPtr>& IPSlot() {
  static Slot<IPReaderPtr> slot;
  return slot;
}
Slot<ASNReaderPtr>& ASNSlot() {
  static Slot<ASNReaderPtr> slot;
  return slot;
}

}  // namespace

Result<IPReaderPtr> IPInstance() {
  return IPSlot().Get([]() -> Result<IPReaderPtr> {
    const std::string path = constant::path().MMDB();
    log::Infoln("Load MMDB file: {}", path);
    auto r = OpenIPReader(path);
    if (!r) log::Errorln("Can't load MMDB: {}", r.error().Message());
    return r;
  });
}

Result<ASNReaderPtr> ASNInstance() {
  return ASNSlot().Get([]() -> Result<ASNReaderPtr> {
    const std::string path = constant::path().ASN();
    log::Infoln("Load ASN file: {}", path);
    auto r = OpenASNReader(path);
    if (!r) log::Errorln("Can't load ASN: {}", r.error().Message());
    return r;
  });
}

void ReloadIP() { IPSlot().Reset(); }
void ReloadASN() { ASNSlot().Reset(); }

}  // namespace ferrox::component::mmdb
