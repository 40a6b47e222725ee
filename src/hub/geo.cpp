// The geo data actions: updating the databases and the country of an address.
#include "hub/hub.hpp"

#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/updater/geo.hpp"
#include "constant/path.hpp"

namespace ferrox::hub {

// ---- geo data

Task<void> Hub::UpdateGeoData(Action a) {
  auto params = TextParams(a);
  if (!params) co_return;
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a, std::map<std::string, std::string> p) -> Task<void> {
        const std::string type = p["geo-type"];
        const std::string path = constant::path().Resolve(p["geo-name"]);
        Error err;
        // Paths from the front end must stay inside the allowed directories.
        if (!constant::path().IsSafePath(path)) {
          err = constant::path().ErrNotSafePath(path);
        } else if (type == "MMDB") {
          err = co_await component::updater::UpdateMMDBWithPath(path);
        } else if (type == "ASN") {
          err = co_await component::updater::UpdateASNWithPath(path);
        } else if (type == "GEOIP") {
          err = co_await component::updater::UpdateGeoIpWithPath(path);
        } else if (type == "GEOSITE") {
          err = co_await component::updater::UpdateGeoSiteWithPath(path);
        }
        self->ReplyText(a, err ? err.Message() : "");
      }(shared_from_this(), std::move(a), std::move(*params)),
      "updateGeoData");
}

Task<void> Hub::GetCountryCode(Action a) {
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        auto guard = co_await self->control_mu_.ScopedLock();
        if (!guard) co_return;
        std::string code;
        // A database that cannot be opened answers empty (it is logged where it is opened).
        if (auto reader = component::mmdb::IPInstance(); reader && *reader) {
          auto ip = common::net::IPAddr::TryParse(DataText(a));
          if (ip) {
            auto codes = (*reader)->LookupCode(*ip);
            if (!codes.empty()) code = codes.front();
          }
        }
        guard.Unlock();
        self->ReplyText(a, code);
      }(shared_from_this(), std::move(a)),
      "getCountryCode");
  co_return;
}

}  // namespace ferrox::hub
