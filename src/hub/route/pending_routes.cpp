// Stand-ins for the sub-routers that are not built yet: each answers 404 below its mount point.
// Delete a stand-in here when its real router lands (and this file with the last one).
#include "hub/route/router.hpp"

namespace ferrox::hub::route {

RouterPtr ConfigRouter() { return Router::New(); }
RouterPtr RestartRouter() { return Router::New(); }
RouterPtr UpgradeRouter() { return Router::New(); }
RouterPtr ProxyRouter() { return Router::New(); }
RouterPtr GroupRouter() { return Router::New(); }
RouterPtr RuleRouter() { return Router::New(); }
RouterPtr ConnectionRouter() { return Router::New(); }
RouterPtr ProxyProviderRouter() { return Router::New(); }
RouterPtr RuleProviderRouter() { return Router::New(); }

}  // namespace ferrox::hub::route
