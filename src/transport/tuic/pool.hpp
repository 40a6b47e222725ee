// The TUIC pool: separate clients for TCP and UDP, each request going to the least loaded.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "transport/tuic/client.hpp"

namespace ferrox::transport::tuic {

// Clients of one version, separate for TCP and UDP; a client that has reached its stream limit is
// relieved by a new one. Connections handed out keep the pool alive.
class PoolClient : public std::enable_shared_from_this<PoolClient> {
 public:
  PoolClient(ClientOptions options, DialFunc dial);
  ~PoolClient();

  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, const constant::Metadata& m);
  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx);

  // The client a request of that kind goes to (idle clients older than 30 minutes are dropped).
  ClientPtr GetClient(bool udp);
  ClientPtr NewClient(bool udp);
  size_t Clients(bool udp) const;

 private:
  const std::shared_ptr<const ClientOptions> options_;
  const DialFunc dial_;
  mutable std::mutex mu_;
  std::list<ClientPtr> tcp_, udp_;  // newest first
};

}  // namespace ferrox::transport::tuic
