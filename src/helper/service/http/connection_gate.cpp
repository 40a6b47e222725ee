#include "helper/service/http/connection_gate.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "common/net/wrapper_conn.hpp"
#include "helper/service/http/peer_gone.hpp"

namespace ferrox::helper::service::http {

namespace net = common::net;

// Overdue connections are looked for this often, so one may bring a request for up to this much
// longer than the bound.
constexpr auto kSweepPeriod = std::chrono::seconds(1);

// Guarded by the gate's mutex, except the constant members.
struct ConnectionGate::Entry {
  const net::ConnPtr conn;  // the accepted connection itself
  const std::string peer;
  const uint64_t order;     // admission order: lower is older
  bool closed = false;
  int answering = 0;        // requests of it in the handler
  // When the request being brought began (its first byte, or the acceptance); none while a request
  // is answered or the connection waits without a byte.
  std::optional<Duration> bringing_since;
};

// The connection the HTTP layer serves: reports each read to the gate and leaves it on Close.
class ConnectionGate::TrackedConn final : public net::WrapperConn {
 public:
  TrackedConn(std::shared_ptr<ConnectionGate> gate, std::shared_ptr<Entry> entry)
      : WrapperConn(entry->conn), gate_(std::move(gate)), entry_(std::move(entry)) {}
  ~TrackedConn() override { gate_->Drop(entry_); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    IoResult r = co_await inner_->Read(buf);
    if (r.n > 0) gate_->Heard(*entry_);
    co_return r;
  }
  Error Close() override {
    gate_->Drop(entry_);
    return {};
  }

 private:
  const std::shared_ptr<ConnectionGate> gate_;
  const std::shared_ptr<Entry> entry_;
};

std::shared_ptr<ConnectionGate> ConnectionGate::New(Limits limits) {
  return std::make_shared<ConnectionGate>(Private{}, limits);
}

ConnectionGate::ConnectionGate(Private, Limits limits) : limits_(limits) {}

net::ConnPtr ConnectionGate::Admit(net::ConnPtr conn) {
  std::string peer = conn->RemoteAddr().String();
  std::shared_ptr<Entry> victim;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    entry = std::make_shared<Entry>(Entry{std::move(conn), std::move(peer), ++admitted_});
    entry->bringing_since = GetClock().Monotonic();
    if (entries_.size() >= limits_.max_connections) {
      // Let go here, so that a newcomer arriving at the same time picks another.
      victim = Victim();
      victim->closed = true;
      entries_.erase(victim);
    }
    entries_.insert(entry);
  }
  if (victim) victim->conn->Close();
  return std::make_shared<TrackedConn>(shared_from_this(), std::move(entry));
}

std::shared_ptr<ConnectionGate::Entry> ConnectionGate::Victim() const {
  std::shared_ptr<Entry> idle, any;
  for (const auto& entry : entries_) {
    if (!any || entry->order < any->order) any = entry;
    if (entry->answering == 0 && (!idle || entry->order < idle->order)) idle = entry;
  }
  return idle ? idle : any;
}

void ConnectionGate::Heard(Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.answering == 0 && !entry.bringing_since) entry.bringing_since = GetClock().Monotonic();
}

void ConnectionGate::Drop(const std::shared_ptr<Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    if (entry->closed) return;
    entry->closed = true;
    entries_.erase(entry);
  }
  entry->conn->Close();
}

ConnectionGate::Answering ConnectionGate::BeginAnswer(const net::Addr& peer) {
  if (peer.IsEmpty()) return {};
  std::string text = peer.String();
  std::lock_guard lock(mu_);
  for (const auto& entry : entries_) {
    if (entry->peer == text) return Answering(shared_from_this(), entry);
  }
  return {};
}

ConnectionGate::Answering::Answering(std::shared_ptr<ConnectionGate> gate, std::shared_ptr<Entry> entry)
    : gate_(std::move(gate)), entry_(std::move(entry)) {
  // Taken under the gate's lock by BeginAnswer.
  ++entry_->answering;
  entry_->bringing_since.reset();
}

ConnectionGate::Answering::~Answering() {
  if (!entry_) return;
  std::lock_guard lock(gate_->mu_);
  --entry_->answering;
}

bool ConnectionGate::Answering::ClientGone() const {
  if (!entry_) return false;
  // Under the lock the descriptor cannot be closed (Drop marks the entry first), so it cannot have
  // been reused for another file either.
  std::lock_guard lock(gate_->mu_);
  if (entry_->closed) return true;
  int fd = entry_->conn->NativeHandle();
  if (fd < 0) return false;
  // The peer's end of the stream (or a reset) means nobody waits for the answer: clients do not
  // half-close while they wait for a reply.
  return PeerGone(fd);
}

uint64_t ConnectionGate::Answering::Connection() const { return entry_ ? entry_->order : 0; }

std::vector<std::shared_ptr<ConnectionGate::Entry>> ConnectionGate::Overdue() {
  std::vector<std::shared_ptr<Entry>> overdue;
  Duration now = GetClock().Monotonic();
  std::lock_guard lock(mu_);
  for (const auto& entry : entries_) {
    if (entry->answering == 0 && entry->bringing_since && now - *entry->bringing_since >= limits_.request_time) {
      overdue.push_back(entry);
    }
  }
  return overdue;
}

Task<void> ConnectionGate::SweepOverdue(std::shared_ptr<ConnectionGate> self) {
  for (;;) {
    co_await SleepFor(kSweepPeriod);
    for (const auto& entry : Overdue()) Drop(entry);
  }
}

}  // namespace ferrox::helper::service::http
