// The operating system's root certificates, read the way the usual Linux TLS libraries find them:
// SSL_CERT_FILE names a bundle file and SSL_CERT_DIR a colon-separated list of directories; without
// them, the distribution's bundle files and certificate directories.
#pragma once

#include "component/ca/cert_pool.hpp"

namespace ferrox::component::ca {

// A fresh pool read from disk now, or an error when no root certificate could be read.
Result<CertPoolPtr> LoadSystemRoots();

// The system roots as read on first use and then kept: what a TLS configuration without a root
// pool verifies against.
CertPoolPtr SystemRoots();

}  // namespace ferrox::component::ca
