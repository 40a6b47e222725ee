// The mieru server side of one accepted TCP underlay: the first segment is opened by trial over
// every user's keys of the slots around now (users whose hint matches the nonce first), and its
// user then owns every session of the underlay. An underlay that does not authenticate, or that
// replays a first segment seen before, gets no byte back: it is drained for a random while and
// closed, so a prober cannot tell the server from a silent service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "transport/mieru/crypto.hpp"
#include "transport/mieru/pattern.hpp"

namespace ferrox::transport::mieru {

// First segments seen lately, by a hash of their leading nonce bytes, in two generations that
// together cover at least the life of a key.
class ReplayFilter {
 public:
  // The leading nonce bytes a head is known by.
  static constexpr size_t kHeadSize = 16;

  // True when `head` was seen before (and remembers it otherwise).
  bool Seen(std::span<const std::byte> head);
  // True when `head` was seen before from another source than `source` (a non-zero tag of the
  // sender's address); a repeat from the same source is a retransmission.
  bool SeenElsewhere(std::span<const std::byte> head, uint64_t source);

 private:
  // The source of each head remembered (0 for a stream's).
  std::optional<uint64_t> Check(std::span<const std::byte> head, uint64_t source);

  std::mutex mu_;
  std::unordered_map<uint64_t, uint64_t> current_;
  std::unordered_map<uint64_t, uint64_t> previous_;
  Duration started_{};
};

class ServerUsers {
 public:
  // name -> password.
  explicit ServerUsers(const std::vector<std::pair<std::string, std::string>>& users);

  struct Candidate {
    size_t user;
    Key key;
  };
  // Every user's three keys around now (kept per slot), those whose hint matches `nonce` first.
  std::vector<Candidate> Candidates(const Nonce& nonce);
  const std::string& Name(size_t user) const { return users_[user].name; }

 private:
  struct User {
    std::string name;
    Hash hashed;
  };
  std::vector<User> users_;
  std::mutex mu_;
  int64_t cached_slot_ = 0;
  std::vector<std::array<Key, 3>> cached_;  // per user, for cached_slot_
};

struct ServerSettings {
  std::shared_ptr<ServerUsers> users;
  std::shared_ptr<ReplayFilter> replays;
  std::optional<TrafficPattern> pattern;
};

// Runs, in a task of its own, for every session a client opens; `user` is the underlay's user.
using OnSession = std::function<Task<void>(common::net::ConnPtr session, std::string user)>;

// Serves one accepted underlay until it ends.
Task<void> ServeUnderlay(common::net::ConnPtr conn, std::shared_ptr<const ServerSettings> settings, OnSession on_session);

}  // namespace ferrox::transport::mieru
