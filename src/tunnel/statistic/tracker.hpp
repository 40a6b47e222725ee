// Connection trackers: wrappers around every dialed connection the engine relays that count the
// bytes read and written, hold the connection's record for the connection list, and register with
// the manager from construction to Close.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "constant/adapters.hpp"
#include "constant/rule.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::tunnel::statistic {

// Adds a byte count moved past a tracker's own Read or Write.
using CountFunc = std::function<void(int64_t)>;

// The connection beneath a tracker, with the counting a copy that bypasses the tracker must do:
// each function is called with every byte count moved.
struct UnwrappedConn {
  common::net::ConnPtr conn;
  std::vector<CountFunc> counters;
};

// What both tracker kinds have in common: the record, the counting and the registration.
class TrackerCore {
 public:
  TrackerCore(Manager& manager, bool push_to_manager) : manager_(&manager), push_(push_to_manager) {}

  void CountUpload(int64_t n) {
    if (n <= 0) return;
    if (push_) manager_->PushUploaded(n, Outbound());
    info_.UploadTotal.fetch_add(n, std::memory_order_relaxed);
  }
  void CountDownload(int64_t n) {
    if (n <= 0) return;
    if (push_) manager_->PushDownloaded(n, Outbound());
    info_.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  }

 protected:
  // The chain changes only through the tracker's AppendToChains, so whether the outbound is the
  // direct adapter is kept here instead of copying the chain on every count.
  void NoteChain(const constant::Chain& chain) {
    direct_.store(chain.Last() == kDirectName, std::memory_order_relaxed);
  }
  // Fills the record and pushes the initial counts (before the tracker is published).
  void Init(const constant::MetadataPtr& metadata, const constant::Connection& conn, const constant::Rule* rule,
            int64_t upload, int64_t download);

  Manager* manager_;
  bool push_;
  std::atomic<bool> direct_{false};
  // In the tracker's own allocation: Info() hands it out under the tracker's ownership.
  TrackerInfo info_;

 private:
  std::string_view Outbound() const {
    return direct_.load(std::memory_order_relaxed) ? kDirectName : std::string_view();
  }
};

// What both tracker kinds forward to the connection they wrap, and their Tracker side.
template <typename Base, typename InnerPtr>
class BasicTracker : public Base, public Tracker, public TrackerCore {
 public:
  BasicTracker(InnerPtr conn, Manager& manager, bool push_to_manager)
      : TrackerCore(manager, push_to_manager), inner_(std::move(conn)) {}

  void AppendToChains(const constant::ProxyAdapter& adapter) override {
    inner_->AppendToChains(adapter);
    NoteChain(inner_->Chains());
  }
  constant::Chain Chains() const override { return inner_->Chains(); }
  // Leaves the list first, then closes the wrapped connection.
  Error Close() override {
    manager_->Leave(info_.UUID);
    return inner_->Close();
  }
  std::string ID() const override { return info_.UUID.String(); }
  TrackerInfoPtr Info() const override {
    return TrackerInfoPtr(this->shared_from_this(), const_cast<TrackerInfo*>(&info_));
  }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

  // Fills the record and registers: the last step of construction.
  void Start(Manager& manager, const constant::MetadataPtr& metadata, const constant::Rule* rule, int64_t upload,
             int64_t download, const TrackerPtr& self) {
    Init(metadata, *inner_, rule, upload, download);
    manager.Join(self, info_.UUID);
  }

 protected:
  InnerPtr inner_;
};

class TCPTracker final : public BasicTracker<constant::Conn, constant::ConnPtr> {
 public:
  using BasicTracker::BasicTracker;

  // Every operation counts what it moved.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using common::net::Conn::Write;
  Task<Error> ReadBuffer(common::buf::Buffer& buffer) override;
  Task<Error> WriteBuffer(common::buf::Buffer& buffer) override;
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  common::net::ConnPtr Upstream() const override { return inner_; }
  // A copy may go beneath the tracker: it reports what it moved there through MovedBeneath.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void MovedBeneath(bool reading, size_t n) override {
    if (reading) CountDownload(static_cast<int64_t>(n));
    else CountUpload(static_cast<int64_t>(n));
  }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }

  // The wrapped connection as a reader (counting download) and as a writer (counting upload).
  UnwrappedConn UnwrapReader();
  UnwrappedConn UnwrapWriter();
};

class UDPTracker final : public BasicTracker<constant::PacketConn, constant::PacketConnPtr> {
 public:
  using BasicTracker::BasicTracker;

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Task<Error> ResolveUDP(context::ContextPtr ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  common::net::PacketConnPtr Upstream() const override { return inner_; }
};

// Wraps `conn`, records it under `metadata` (its RemoteDst is set from the connection) and the
// rule that chose it (or none), pushes the initial counts when `push_to_manager`, and registers it.
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t upload_total, int64_t download_total,
                                          bool push_to_manager);
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager);

}  // namespace ferrox::tunnel::statistic
