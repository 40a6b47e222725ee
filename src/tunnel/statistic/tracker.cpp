/*
 * Builds connection trackers and counts the bytes that pass through them. A factory function
 * creates the tracker in a shared_ptr, then Start fills its record through Init and joins it to
 * the manager. From then on reads and writes go to the wrapped connection first, and what it moved
 * is added to the record and, when pushing is on, to the manager. A copy that goes straight to the
 * wrapped connection reports through the counters from UnwrapReader and UnwrapWriter instead.
 */
#include "tunnel/statistic/tracker.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "common/buf/buffer.hpp"

namespace ferrox::tunnel::statistic {

// Must finish before the tracker is joined: most fields of the record are not atomic, and a
// listing may read them as soon as it is registered.
void TrackerCore::Init(const constant::MetadataPtr& metadata, const constant::Connection& conn,
                       const constant::Rule* rule, int64_t upload, int64_t download) {
  metadata->RemoteDst = conn.RemoteDestination();
  info_.UUID = common::utils::NewUUIDV4();
  info_.Start = GetClock().Now();
  constant::Chain chain = conn.Chains();
  if (!chain.empty()) info_.Chain = constant::ShareChain(std::move(chain));
  const size_t length = info_.Chain ? info_.Chain->size() : 0;
  info_.ProviderChain = conn.ProviderChains();
  const auto& providers = info_.ProviderChain;
  // A chain of three names with providers "", "", "" sets the flag and drops the list; one
  // non-empty name among them keeps the whole list.
  if (providers.size() == length &&
      std::all_of(providers.begin(), providers.end(), [](const std::string& n) { return n.empty(); })) {
    info_.BlankProviders = true;
    // Swapping with an empty temporary gives the storage back, which clear() need not do.
    constant::Chain().swap(info_.ProviderChain);
  }
  info_.Metadata = metadata;
  info_.UploadTotal.store(upload, std::memory_order_relaxed);
  info_.DownloadTotal.store(download, std::memory_order_relaxed);
  const std::string outbound = info_.Chain ? info_.Chain->Last() : std::string();
  direct_.store(outbound == kDirectName, std::memory_order_relaxed);
  // The real outbound name is passed here, while later counts pass "DIRECT" or an empty name. The
  // manager tests only for "DIRECT", so both are sorted alike.
  if (push_) {
    if (upload > 0) manager_->PushUploaded(upload, outbound);
    if (download > 0) manager_->PushDownloaded(download, outbound);
  }
  if (rule != nullptr) {
    info_.Rule = constant::String(rule->RuleType());
    info_.RulePayload = rule->Payload();
  }
}

// ---- stream

Task<IoResult> TCPTracker::Read(std::span<std::byte> buf) {
  IoResult r = co_await inner_->Read(buf);
  // Counted before the result is looked at, so bytes that arrive together with an error are
  // included.
  CountDownload(static_cast<int64_t>(r.n));
  co_return r;
}

Task<IoResult> TCPTracker::Write(std::span<const std::byte> data) {
  IoResult r = co_await inner_->Write(data);
  CountUpload(static_cast<int64_t>(r.n));
  co_return r;
}

Task<Error> TCPTracker::ReadBuffer(common::buf::Buffer& buffer) {
  const size_t before = buffer.Len();
  Error err = co_await inner_->ReadBuffer(buffer);
  // The buffer's growth is the amount read: 100 bytes before and 1500 after count as 1400.
  CountDownload(static_cast<int64_t>(buffer.Len()) - static_cast<int64_t>(before));
  co_return err;
}

Task<Error> TCPTracker::WriteBuffer(common::buf::Buffer& buffer) {
  // Taken before the write, which may leave the buffer shorter.
  const auto n = static_cast<int64_t>(buffer.Len());
  Error err = co_await inner_->WriteBuffer(buffer);
  CountUpload(n);
  co_return err;
}

UnwrappedConn TCPTracker::UnwrapReader() {
  // The counter owns a share of the tracker, so it can still be called after the caller has
  // dropped its own pointer.
  auto self = std::static_pointer_cast<TCPTracker>(shared_from_this());
  return {inner_, {[self](int64_t n) { self->CountDownload(n); }}};
}

UnwrappedConn TCPTracker::UnwrapWriter() {
  auto self = std::static_pointer_cast<TCPTracker>(shared_from_this());
  return {inner_, {[self](int64_t n) { self->CountUpload(n); }}};
}

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t upload_total, int64_t download_total,
                                          bool push_to_manager) {
  // The shared_ptr has to exist before Start, because Join takes it and Info() depends on
  // shared_from_this.
  auto t = std::make_shared<TCPTracker>(std::move(conn), manager, push_to_manager);
  t->Start(manager, metadata, rule, upload_total, download_total, t);
  return t;
}

// ---- datagrams

Task<UDPTracker::ReadFromResult> UDPTracker::ReadFrom(std::span<std::byte> buf) {
  ReadFromResult r = co_await inner_->ReadFrom(buf);
  CountDownload(static_cast<int64_t>(r.n));
  co_return r;
}

Task<common::net::packet::WaitReadResult> UDPTracker::WaitReadFrom() {
  common::net::packet::WaitReadResult r = co_await inner_->WaitReadFrom();
  CountDownload(static_cast<int64_t>(r.data.size()));
  co_return r;
}

Task<IoResult> UDPTracker::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  IoResult r = co_await inner_->WriteTo(data, to);
  CountUpload(static_cast<int64_t>(r.n));
  co_return r;
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager) {
  auto t = std::make_shared<UDPTracker>(std::move(conn), manager, push_to_manager);
  t->Start(manager, metadata, rule, upload_total, download_total, t);
  return t;
}

}  // namespace ferrox::tunnel::statistic
