// The VMess server side: the user table that recognises request headers (AEAD auth IDs and legacy
// hashes), the histories that refuse replays, reading and checking a request from a connection,
// the stream that answers it, and the end of a refused connection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "transport/vmess/conn.hpp"

namespace ferrox::transport::vmess {

struct User {
  std::string name;
  std::string id;  // UUID text (any other text maps to its name-based UUID)
  int alter_id = 0;
};

// How far a header's time may lie from ours.
inline constexpr int64_t kTimeWindowSeconds = 120;

// A request that passed every check.
struct Request {
  RequestHeader header;
  std::string user;
  bool legacy = false;
};

class Validator {
 public:
  explicit Validator(const std::vector<User>& users, std::function<Time()> now = {});

  // The user whose auth-ID key opens `auth_id` with a time inside the window, when that auth ID
  // was not seen before (it is remembered from now on).
  std::optional<size_t> MatchAead(const Bytes16& auth_id);
  // The user and time of a legacy hash inside the window that no failure tainted.
  struct LegacyMatch {
    size_t user;
    uint64_t time;
  };
  std::optional<LegacyMatch> MatchLegacy(const Bytes16& hash);
  // Refuses every later request with this legacy hash while it stays in the window.
  void Taint(const Bytes16& hash, uint64_t time);
  // False when this (user, body key, body IV) was seen within the last three minutes.
  bool FreshSession(size_t user, const RequestHeader& header);

  const Bytes16& CmdKey(size_t user) const { return users_[user].cmd_key; }
  const std::string& Name(size_t user) const { return users_[user].name; }

 private:
  struct Entry {
    std::string name;
    Bytes16 cmd_key;
    AesBlock auth_id_key;
    std::vector<Bytes16> ids;  // primary first, then the alter IDs
  };
  struct Hash16 {
    size_t operator()(const Bytes16& b) const {
      size_t h = 0;
      for (size_t i = 0; i < sizeof(size_t); ++i) h = h << 8 | b[i];
      return h;
    }
  };
  // Rebuilds the legacy table and forgets expired history entries when time moved on.
  void Refresh(int64_t now);

  std::vector<Entry> users_;
  std::function<Time()> now_;

  std::mutex mu_;
  std::optional<int64_t> refreshed_at_;
  std::unordered_map<Bytes16, LegacyMatch, Hash16> legacy_;
  std::unordered_map<Bytes16, int64_t, Hash16> seen_auth_ids_;  // value: when to forget
  std::unordered_map<Bytes16, int64_t, Hash16> tainted_;
  std::map<std::tuple<size_t, Bytes16, Bytes16>, int64_t> sessions_;
};

// Why a request was refused.
struct RequestFailure {
  Error err;
};

// Reads a request header from `conn` and checks it.
Task<std::variant<Request, RequestFailure>> ReadRequest(net::Conn& conn, Validator& validator);

// The stream that answers `request` on `conn` (its response header leaves with the first bytes).
StreamConnPtr Accept(net::ConnPtr conn, const Request& request);

// How long a refused connection is held: a while drawn between these, from the refusal on.
inline constexpr Duration kRefuseHoldMin = std::chrono::seconds(2);
inline constexpr Duration kRefuseHoldMax = std::chrono::seconds(10);

// Ends a connection whose request was refused for `why`. Nothing is ever written. The client's
// bytes are read and dropped until the hold has passed or the client ends, then `conn` is closed:
// a wrong key, a replay, a bad header and noise of any length all end alike, never with a reset
// from unread bytes. A request that did not come whole before a read deadline (the handshake
// bound) was waited for already: `conn` is closed at once.
Task<void> Refuse(net::ConnPtr conn, Error why);

}  // namespace ferrox::transport::vmess
