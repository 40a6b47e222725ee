/*
 * Builds the TUIC server record from its configuration section and edits such a record from a JSON
 * patch. The patch works on a copy, sends each known key to a helper for its kind of value, and
 * stores the copy only after every value was accepted. The helpers likewise write their output
 * only on success.
 */
#include <boost/json.hpp>

#include "hub/executor/executor.hpp"

namespace ferrox::hub::executor {

listener::config::TuicServer TuicServerOf(const config::RawTuicServer& raw) {
  listener::config::TuicServer r;
  r.Enable = raw.Enable;
  r.Listen = raw.Listen;
  // An absent list or user map leaves the record's own default in place.
  if (raw.Token) r.Token = *raw.Token;
  if (raw.Users) r.Users = *raw.Users;
  r.Certificate = raw.Certificate;
  r.PrivateKey = raw.PrivateKey;
  r.CongestionController = raw.CongestionController;
  r.MaxIdleTime = raw.MaxIdleTime;
  r.AuthenticationTimeout = raw.AuthenticationTimeout;
  r.ALPN = raw.ALPN;
  r.MaxUdpRelayPacketSize = raw.MaxUdpRelayPacketSize;
  r.CWND = raw.CWND;
  return r;
}

namespace {

bool PatchText(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

// An unsigned value is taken up to INT64_MAX, 9223372036854775807; one more is refused instead of
// turning negative. A double such as 5.0 is refused too.
bool PatchInt(const boost::json::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.as_int64();
    return true;
  }
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.as_uint64());
    return true;
  }
  return false;
}

// Replaces the whole list, so an empty array clears it. One element that is not a string refuses
// the array.
bool PatchTexts(const boost::json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return false;
    list.emplace_back(e.as_string());
  }
  out = std::move(list);
  return true;
}

// The object replaces the whole user map: a user it does not name is gone afterwards.
bool PatchUsers(const boost::json::value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  std::map<std::string, std::string> users;
  for (const auto& [k, p] : v.as_object()) {
    if (!p.is_string()) return false;
    users[std::string(k)] = std::string(p.as_string());
  }
  out = std::move(users);
  return true;
}

}  // namespace

bool PatchTuicServer(listener::config::TuicServer& record, const boost::json::object& patch) {
  listener::config::TuicServer r = record;
  const auto* enable = patch.if_contains("enable");
  // A null `enable` is refused here, whereas null under another key is skipped in the loop below.
  if (enable && !enable->is_bool()) return false;
  r.Enable = enable && enable->as_bool();
  bool ok = true;
  for (const auto& [key, v] : patch) {
    if (v.is_null()) continue;
    const std::string_view k = key;
    if (k == "listen") ok = PatchText(v, r.Listen);
    else if (k == "token") ok = PatchTexts(v, r.Token);
    else if (k == "users") ok = PatchUsers(v, r.Users);
    else if (k == "certificate") ok = PatchText(v, r.Certificate);
    else if (k == "private-key") ok = PatchText(v, r.PrivateKey);
    else if (k == "congestion-controller") ok = PatchText(v, r.CongestionController);
    else if (k == "max-idle-time") ok = PatchInt(v, r.MaxIdleTime);
    else if (k == "authentication-timeout") ok = PatchInt(v, r.AuthenticationTimeout);
    else if (k == "alpn") ok = PatchTexts(v, r.ALPN);
    else if (k == "max-udp-relay-packet-size") ok = PatchInt(v, r.MaxUdpRelayPacketSize);
    else if (k == "cwnd") ok = PatchInt(v, r.CWND);
    // `ok` is still true after a key that matches no branch, so unknown keys, and `enable` handled
    // above, pass without effect.
    if (!ok) return false;
  }
  record = std::move(r);
  return true;
}

}  // namespace ferrox::hub::executor
