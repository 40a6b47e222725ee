/*
 * Turns a parsed configuration into the settings record of the route server and has the server
 * recreated with it. Addresses, secret and CORS come from the controller section and the
 * certificates from the TLS section.
 */
#include "config/config.hpp"
#include "constant/path.hpp"
#include "hub/route/server.hpp"
#include "log/level.hpp"

namespace ferrox::hub::route {

void ApplyController(const config::Config& cfg, TunnelPtr t) {
  const config::Controller& c = cfg.Controller;
  // Set apart from the record below. When the configuration names no UI folder, a path set earlier
  // stays in force.
  if (!c.ExternalUI.empty()) SetUIPath(constant::path().Resolve(c.ExternalUI));
  Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.PipeAddr = c.ExternalControllerPipe;
  rc.Secret = c.Secret;
  rc.Certificate = cfg.TLS.Certificate;
  rc.PrivateKey = cfg.TLS.PrivateKey;
  rc.ClientAuthType = cfg.TLS.ClientAuthType;
  rc.ClientAuthCert = cfg.TLS.ClientAuthCert;
  rc.EchKey = cfg.TLS.EchKey;
  rc.DohServer = c.ExternalDohServer;
  // Worked out once from the configuration's level; a later change of the log level does not alter
  // this copy.
  rc.IsDebug = cfg.General.LogLevel == log::LogLevel::kDebug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  rc.Tunnel = std::move(t);
  ReCreateServer(std::move(rc));
}

}  // namespace ferrox::hub::route
