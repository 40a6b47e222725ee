/*
 * Takes one accepted stream connection from its first bytes to a running multiplexed session.
 * ServeUnderlay reads the first segment, asks the shared ReplayFilter whether its head is new, and
 * only then tries the keys that ServerUsers puts in order. A replayed head or a failed
 * authentication ends in Drain. Otherwise the matching key's user is fixed for the connection, and
 * the bytes already read are handed to the session along with it. ReplayFilter and ServerUsers
 * each guard their changing state with a mutex of their own.
 */
#include "transport/mieru/server.hpp"

#include <sodium.h>

#include "base/clock.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/segment.hpp"
#include "transport/mux/session.hpp"

namespace ferrox::transport::mieru {

namespace {

// A generation lives this long, so a remembered segment is kept for 6 to 12 minutes: longer than
// the three key slots and the timestamp window leave a capture usable.
constexpr Duration kReplayGeneration = std::chrono::minutes(6);
// 4 << 20 is 4,194,304 entries. A generation that reaches it is turned before its time is up,
// which bounds both maps together to twice that.
constexpr size_t kReplayGenerationSize = 4 << 20;
// A client that has connected but not yet sent its first segment.
constexpr Duration kFirstSegmentWait = std::chrono::seconds(120);

uint64_t Fnv1a(std::span<const std::byte> in) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (std::byte b : in) h = (h ^ std::to_integer<uint64_t>(b)) * 0x100000001b3ULL;
  return h;
}

// Reads and drops a random amount for a random while, then closes: a prober learns nothing from
// when or how the connection ends.
Task<void> Drain(common::net::ConnPtr conn) {
  // The bound of randombytes_uniform is exclusive, so the budget runs from 4096 to 32768 bytes.
  size_t budget = 4096 + randombytes_uniform(28 * 1024 + 1);
  // Set once, before the loop: a peer that trickles bytes cannot extend the 1 to 60 seconds.
  conn->SetReadDeadline(common::net::DeadlineAfter(std::chrono::seconds(1 + randombytes_uniform(60))));
  std::vector<std::byte> sink(4096);
  while (budget > 0) {
    IoResult r = co_await conn->Read(std::span(sink).first(std::min(budget, sink.size())));
    budget -= std::min(budget, r.n);
    if (r.err) break;
  }
  conn->Close();
}

}  // namespace

std::optional<uint64_t> ReplayFilter::Check(std::span<const std::byte> head, uint64_t source) {
  const uint64_t h = Fnv1a(head);
  const Duration now = GetClock().Monotonic();
  std::lock_guard lock(mu_);
  if (now - started_ >= kReplayGeneration || current_.size() >= kReplayGenerationSize) {
    // The swap and clear drop the older generation and keep the one just filled for lookups.
    previous_.swap(current_);
    current_.clear();
    started_ = now;
  }
  // A hit returns the first source and changes nothing, so repeats neither replace it nor prolong
  // the entry's life.
  if (auto it = current_.find(h); it != current_.end()) return it->second;
  if (auto it = previous_.find(h); it != previous_.end()) return it->second;
  current_.emplace(h, source);
  return std::nullopt;
}

bool ReplayFilter::Seen(std::span<const std::byte> head) { return Check(head, 0).has_value(); }

bool ReplayFilter::SeenElsewhere(std::span<const std::byte> head, uint64_t source) {
  // With a new head, tag 5 gives false, tag 5 again false, then tag 7 true. A head recorded
  // through Seen has source 0, so it counts as elsewhere for every non-zero tag.
  const auto seen = Check(head, source);
  return seen && *seen != source;
}

ServerUsers::ServerUsers(const std::vector<std::pair<std::string, std::string>>& users) {
  for (const auto& [name, password] : users) users_.push_back(User{name, HashedPassword(name, password)});
}

std::vector<ServerUsers::Candidate> ServerUsers::Candidates(const Nonce& nonce) {
  const int64_t now_ms = GetClock().Now().UnixMilli();
  std::vector<Candidate> hinted;
  std::vector<Candidate> rest;
  std::lock_guard lock(mu_);
  // The empty test forces the first fill, whatever slot cached_slot_ starts with.
  if (cached_.empty() || cached_slot_ != SlotOf(now_ms)) {
    cached_slot_ = SlotOf(now_ms);
    cached_.clear();
    for (const auto& u : users_) cached_.push_back(CandidateKeys(u.hashed, now_ms));
  }
  for (size_t i = 0; i < users_.size(); ++i) {
    // The hint only sets the order; users it does not match are still tried. If only the second of
    // three users matches, its three keys precede the other six.
    auto& to = HintMatches(users_[i].name, nonce) ? hinted : rest;
    for (const Key& k : cached_[i]) to.push_back(Candidate{i, k});
  }
  hinted.insert(hinted.end(), rest.begin(), rest.end());
  return hinted;
}

Task<void> ServeUnderlay(common::net::ConnPtr conn, std::shared_ptr<const ServerSettings> settings,
                         OnSession on_session) {
  std::vector<std::byte> buf(kNonceSize + kSealedMetadataSize);
  conn->SetReadDeadline(common::net::DeadlineAfter(kFirstSegmentWait));
  if ((co_await common::net::ReadFull(*conn, buf)).err) {
    conn->Close();
    co_return;
  }
  // This also records a new head, before any key is tried, so even a segment that later fails
  // authentication is remembered.
  if (settings->replays->Seen(std::span(buf).first(ReplayFilter::kHeadSize))) {
    co_await Drain(std::move(conn));
    co_return;
  }
  Nonce nonce;
  std::copy_n(buf.begin(), kNonceSize, nonce.begin());
  const auto candidates = settings->users->Candidates(nonce);
  std::vector<Key> keys;
  for (const auto& c : candidates) keys.push_back(c.key);
  StreamOpener opener(std::move(keys));
  StreamOpener::Step step;
  for (;;) {
    step = opener.Decode(buf, CurrentMinute());
    if (step.status != StreamOpener::Step::kNeedMore) break;
    const size_t have = buf.size();
    // The need is a total length, not an increment: with 100 bytes held and 150 needed, 50 more
    // are read behind the first 100.
    buf.resize(step.need);
    if ((co_await common::net::ReadFull(*conn, std::span(buf).subspan(have))).err) {
      conn->Close();
      co_return;
    }
  }
  if (step.status == StreamOpener::Step::kError && step.auth_failed) {
    co_await Drain(std::move(conn));
    co_return;
  }
  // The peer holds a key from here on: faults end the underlay at once.
  if (step.status == StreamOpener::Step::kError || step.segment.meta.type != kOpenSessionRequest ||
      step.segment.meta.session_id == 0) {
    conn->Close();
    co_return;
  }
  // The opener's key index works here because keys was filled in the order of candidates;
  // reordering or filtering one alone would name the wrong user.
  const ServerUsers::Candidate& who = candidates[*opener.KeyIndex()];
  const std::string user = settings->users->Name(who.user);
  // Lifts the first-segment limit, which would otherwise still apply to the session's reads.
  conn->SetReadDeadline(common::net::kNoDeadline);
  // The first segment goes through the session's own decoder again, so it sees every segment.
  auto carrier = common::net::NewCachedConn(std::move(conn), std::move(buf));
  auto codec = std::make_unique<UnderlayCodec>(false, who.key, user, Shaping::From(settings->pattern));
  auto session = mux::Session::Start(std::move(carrier), std::move(codec), mux::SessionOptions{.client = false});
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    const Executor session_ex = common::runtime::SessionExecutor(session->carrier()->GetExecutor());
    common::runtime::Spawn(session_ex, on_session(std::move(*stream), user), "mieru session");
  }
  session->Close();
}

}  // namespace ferrox::transport::mieru
