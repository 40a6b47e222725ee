// UDP sessions: the NAT table keyed by client address, the per-session sender with its queue and
// address mappings, and the write-back proxy through which replies follow the client's newest
// datagram.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/xsync/map.hpp"
#include "constant/tunnel.hpp"
#include "context/context.hpp"

namespace ferrox::tunnel {

// Datagrams one session holds while its dial is pending or its sender is busy.
inline constexpr size_t kSessionQueueSize = 128;
// A session ends this long after the last datagram in either direction.
inline constexpr Duration kUDPTimeout = std::chrono::seconds(60);

class Table final : public constant::NatTable {
 public:
  GetOrCreateResult GetOrCreate(std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(std::string_view key) override;
  // The sender stored under the key, or nullptr.
  constant::PacketSenderPtr Get(std::string_view key);

 private:
  common::xsync::Map<std::string, constant::PacketSenderPtr> sessions_;
};

// Replaced on every datagram from the client, read on every reply: the reply task keeps its own
// copy (a View) and takes the lock only when the version says the target has changed since.
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(constant::WriteBackerPtr target) : target_(std::move(target)) {}
  void UpdateWriteBack(constant::WriteBackerPtr target) override;
  Task<IoResult> WriteBack(std::span<const std::byte> data, const common::net::Addr& addr) override;

  // One reader's copy of the target.
  struct View {
    uint64_t version = 0;
    constant::WriteBackerPtr target;
  };
  // Brings `view` up to date: one atomic load when nothing changed.
  void Refresh(View& view) const;

 private:
  mutable std::mutex mu_;
  constant::WriteBackerPtr target_;
  std::atomic<uint64_t> version_{1};
};

inline std::shared_ptr<WriteBackProxy> NewWriteBackProxy(constant::WriteBackerPtr target) {
  return std::make_shared<WriteBackProxy>(std::move(target));
}

// One session's sender.
class PacketSender final : public constant::PacketSender, public std::enable_shared_from_this<PacketSender> {
 public:
  explicit PacketSender(const Executor& ex);

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override;
  void Close() override;
  Task<Error> DoSniff(constant::Metadata&) override { co_return Error{}; }
  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr write_back) override;
  common::net::IPAddr RestoreReadFrom(const common::net::IPAddr& from) override;
  // Queues without waiting: a full queue drops the datagram.
  void Send(constant::PacketAdapterPtr packet) override;
  // Queues, waiting while the queue is full; dropped once the session has ended.
  Task<void> SendWait(constant::PacketAdapterPtr packet) override;

  const context::ContextPtr& Context() const { return ctx_; }

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, constant::PacketAdapterPtr)>;
  Task<void> ProcessPacket(constant::PacketConn& conn, const constant::PacketAdapterPtr& packet);

  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  Channel ch_;
  std::shared_mutex mapping_mu_;
  std::unordered_map<std::string, common::net::IPAddr> origin_to_target_;
  std::unordered_map<common::net::IPAddr, common::net::IPAddr> target_to_origin_;
};

}  // namespace ferrox::tunnel
