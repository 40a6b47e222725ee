// The inbound side as the routing core offers it to listeners: received datagrams, their reply
// paths, the per-session UDP sender, the NAT table and the tunnel itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/task.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "constant/adapters.hpp"
#include "constant/fwd.hpp"
#include "constant/metadata.hpp"

namespace ferrox::constant {

// A reply path to a client. Named `WriteBack` where it comes from; C++ does not allow a member
// named like its class, so the interface is WriteBacker and its operation WriteBack.
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  // Sends a reply to the client; `addr` is the reply's source as the client should see it.
  virtual Task<IoResult> WriteBack(std::span<const std::byte> data, const common::net::Addr& addr) = 0;
};
using WriteBackerPtr = std::shared_ptr<WriteBacker>;

// A reply path whose target can be replaced while replies are being written (a NAT entry keeps
// one and points it at the newest datagram's reply path).
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackerPtr target) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One received datagram. The object outlives Drop (a NAT entry may still reply through it); Drop
// releases only the datagram's buffer.
class UDPPacket : public WriteBacker {
 public:
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the datagram's buffer once the data is no longer needed.
  virtual void Drop() = 0;
  // The socket address of the client that sent it.
  virtual common::net::Addr LocalAddr() const = 0;
  // The local inbound address the datagram arrived on, when the inbound knows it (the optional
  // `InAddr` capability); not offered by default.
  virtual std::optional<common::net::Addr> InAddr() const { return std::nullopt; }
  // Told when the tunnel could not dial the session this datagram started, so that an inbound that
  // can tell its client that the request failed (a multiplexed sub-connection) does so.
  virtual void HandshakeFailure(const Error& err) {}
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// A datagram together with the record the tunnel made for it. Data, Drop, LocalAddr and WriteBack
// forward to the datagram.
class PacketAdapter final : public UDPPacket {
 public:
  // The key is taken once here: a later change of the datagram's address does not change it.
  PacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  // The text form of the datagram's LocalAddr at construction: the NAT key (one session per
  // client address).
  const std::string& Key() const { return key_; }
  common::net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  std::optional<common::net::Addr> InAddr() const override { return packet_->InAddr(); }
  void HandshakeFailure(const Error& err) override { packet_->HandshakeFailure(err); }
  const MetadataPtr& Metadata() const { return metadata_; }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const common::net::Addr& addr) override {
    return packet_->WriteBack(data, addr);
  }
  const UDPPacketPtr& Packet() const { return packet_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

inline PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapter>(std::move(packet), std::move(metadata));
}

// The per-session sender the tunnel keeps in the NAT table.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers that replies from the current destination address are to appear as coming from
  // the original one.
  virtual void AddMapping(const constant::Metadata& original, const constant::Metadata& current) = 0;
  virtual void Close() = 0;
  // Sniffs a host name from the session's datagrams into the record. A sniffing wrapper may wait
  // here for datagrams still to come (bounded), so the operation is awaitable.
  virtual Task<Error> DoSniff(constant::Metadata& metadata) = 0;
  // Runs the session's send loop until closed.
  virtual Task<void> Process(PacketConnPtr conn, WriteBackProxyPtr write_back) = 0;
  // The original destination for a reply source; the address itself when no mapping exists.
  virtual common::net::IPAddr RestoreReadFrom(const common::net::IPAddr& from) = 0;
  // Queues one datagram for the session.
  virtual void Send(PacketAdapterPtr packet) = 0;
  // Queues one datagram, holding the caller up while the session's queue is full (the tunnel's
  // worker waits here). Wrappers forward it to the sender they wrap; by default it is Send.
  virtual Task<void> SendWait(PacketAdapterPtr packet) {
    Send(std::move(packet));
    co_return;
  }
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// UDP sessions keyed by client address. Shared by every task; every operation is safe to call
// concurrently.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual void Delete(std::string_view key) = 0;
  // The sender stored under `key`, or the one `maker` builds, stored; `maker` runs at most once
  // per key even under concurrent calls. `loaded` tells which happened.
  struct GetOrCreateResult {
    PacketSenderPtr sender;
    bool loaded = false;
  };
  virtual GetOrCreateResult GetOrCreate(std::string_view key, const std::function<PacketSenderPtr()>& maker) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// The routing core as listeners see it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes ownership of the connection and handles it to the end; listeners await it in the
  // connection's own task.
  virtual Task<void> HandleTCPConn(common::net::ConnPtr conn, MetadataPtr metadata) = 0;
  // As HandleTCPConn, for a caller with nothing left to do after it: the task may end before the
  // connection does, when the connection goes on without a task of its own (it then finishes
  // itself: statistics, connection list, closing).
  virtual Task<void> HandOffTCPConn(common::net::ConnPtr conn, MetadataPtr metadata) {
    return HandleTCPConn(std::move(conn), std::move(metadata));
  }
  // Takes ownership of the datagram and returns at once: it is queued for a worker or, when that
  // worker's queue is full, dropped.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual NatTablePtr NatTable() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// A connection's task that holds its tunnel, for a listener that spawns the task to run on its
// own: the listener (and with it its reference) may be gone before the connection ends.
inline Task<void> HandleTCPHolding(TunnelPtr tunnel, common::net::ConnPtr conn, MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}
inline Task<void> HandOffTCPHolding(TunnelPtr tunnel, common::net::ConnPtr conn, MetadataPtr metadata) {
  co_await tunnel->HandOffTCPConn(std::move(conn), std::move(metadata));
}

}  // namespace ferrox::constant
