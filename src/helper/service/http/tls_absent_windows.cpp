// The HTTP layer's TLS handshakes for the helper's Windows build, while the TLS stack that defines
// them (component/http/tls.cpp) is not yet part of the Windows library: the helper serves cleartext
// HTTP only and is a client of nobody, so none of these is ever called. src/helper/CMakeLists.txt
// leaves this file out once that folder is ported.
#include "component/http/tls.hpp"

namespace ferrox::component::http::detail {
namespace {

Error Absent() { return Error::New("TLS is not part of the helper", ErrorKind::kNoSupport); }

}  // namespace

TlsConfigPtr ClientTlsConfig(const TlsConfigPtr&, const std::string&, bool) { return nullptr; }
TlsConfigPtr ServerTlsConfig(const TlsConfigPtr&, bool) { return nullptr; }

Task<Result<Secured>> TlsClient(common::net::ConnPtr conn, TlsConfigPtr) {
  conn->Close();
  co_return Absent();
}

Task<Result<Secured>> TlsServer(common::net::ConnPtr conn, TlsConfigPtr) {
  conn->Close();
  co_return Absent();
}

}  // namespace ferrox::component::http::detail
