#include "component/resolver/hosts/hosts.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <memory>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/file_calls.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "common/net/netip.hpp"

namespace ferrox::component::resolver::hosts {

namespace {

constexpr Duration kCacheMaxAge = 5s;
// A line that does not fit this buffer ends the reading.
constexpr size_t kLineBuffer = 65536;

struct ByName {
  std::vector<std::string> addrs;
  std::string canonical_name;
};

// Looked up by a name built on the stack.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Table = std::unordered_map<std::string, ByName, NameHash, std::equal_to<>>;

struct Cache {
  std::mutex mu;
  std::string path = os::SystemHostsFile();
  std::shared_ptr<const Table> by_name = std::make_shared<const Table>();
  std::string read_path;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  Time expire;
  // What a lookup reads without the mutex: the table of `generation` stays current until
  // `fresh_until` (Unix nanoseconds; 0 while the next lookup must examine the file).
  std::atomic<int64_t> fresh_until{0};
  std::atomic<uint64_t> generation{0};
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Names with a dot get a final dot; single-label names (localhost) stay as they are.
std::string AbsDomainName(std::string name) {
  if (name.find('.') != std::string::npos && !name.ends_with('.')) name += '.';
  return name;
}

bool StatFile(const std::string& path, int64_t& mtime_ns, int64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !os::ModifiedTime(path, &mtime_ns)) return false;
  size = st.st_size;
  return true;
}

void ParseLine(std::string_view line, Table& table) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto is_sep = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && is_sep(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_sep(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto ip = common::net::IPAddr::TryParse(fields[0]);
  if (!ip) return;
  std::string addr = ip->String();
  std::string canonical = AbsDomainName(ToLowerASCII(fields[1]));
  for (size_t f = 1; f < fields.size(); ++f) {
    std::string key = AbsDomainName(ToLowerASCII(fields[f]));
    auto [it, fresh] = table.try_emplace(key);
    if (fresh) it->second.canonical_name = canonical;
    it->second.addrs.push_back(addr);
  }
}

// Under the cache mutex: lookups may skip it until the expiry, unless an empty table sends every
// lookup to the file as before.
void Publish(Cache& c) {
  const bool fresh = c.read_path == c.path && !c.by_name->empty();
  c.fresh_until.store(fresh ? c.expire.UnixNano() : 0, std::memory_order_release);
}

// Under the cache mutex.
void Refresh(Cache& c) {
  Time now = GetClock().Now();
  if (now.Before(c.expire) && c.read_path == c.path && !c.by_name->empty()) return;
  int64_t mtime_ns = 0, size = 0;
  bool have_stat = StatFile(c.path, mtime_ns, size);
  if (have_stat && c.read_path == c.path && mtime_ns == c.mtime_ns && size == c.size) {
    c.expire = now.Add(kCacheMaxAge);
    Publish(c);
    return;
  }
  Table table;
  if (FILE* f = std::fopen(c.path.c_str(), "re")) {
    std::string pending;
    std::vector<char> buf(kLineBuffer);
    bool stop = false;
    size_t n;
    while (!stop && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      std::string_view chunk(buf.data(), n);
      size_t pos = 0;
      while (pos < chunk.size()) {
        size_t nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) {
          pending.append(chunk.substr(pos));
          break;
        }
        pending.append(chunk.substr(pos, nl - pos));
        if (pending.size() >= kLineBuffer) {
          stop = true;
          break;
        }
        ParseLine(pending, table);
        pending.clear();
        pos = nl + 1;
      }
      if (pending.size() >= kLineBuffer) stop = true;
    }
    if (!stop && !pending.empty()) ParseLine(pending, table);
    std::fclose(f);
  } else if (errno != ENOENT && errno != EACCES && errno != EPERM) {
    return;  // keep the previous cache: the file exists but could not be opened right now
  }
  c.by_name = std::make_shared<const Table>(std::move(table));
  c.generation.fetch_add(1, std::memory_order_release);
  c.read_path = c.path;
  c.mtime_ns = have_stat ? mtime_ns : 0;
  c.size = have_stat ? size : 0;
  c.expire = now.Add(kCacheMaxAge);
  Publish(c);
}

}  // namespace

std::string SystemHostsPath() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  return c.path;
}

void SetSystemHostsPath(std::string path) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.path = std::move(path);
  c.fresh_until.store(0, std::memory_order_release);
}

StaticHost LookupStaticHost(std::string_view name) {
  Cache& c = TheCache();
  // Each thread keeps the table it last saw; the file is examined under the mutex only when the
  // table may be out of date.
  thread_local std::shared_ptr<const Table> table;
  thread_local uint64_t seen = 0;
  const int64_t now = GetClock().Now().UnixNano();
  if (!table || now >= c.fresh_until.load(std::memory_order_acquire) ||
      seen != c.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(c.mu);
    Refresh(c);
    table = c.by_name;
    seen = c.generation.load(std::memory_order_relaxed);
  }
  if (table->empty()) return {};
  // The key: lower case, with a final dot when the name has a dot inside.
  char buf[256];
  std::string long_key;
  std::string_view key;
  if (name.size() + 1 < sizeof buf) {
    size_t n = 0;
    for (char ch : name) buf[n++] = ToLowerASCII(ch);
    if (name.find('.') != std::string_view::npos && !name.ends_with('.')) buf[n++] = '.';
    key = std::string_view(buf, n);
  } else {
    long_key = AbsDomainName(ToLowerASCII(name));
    key = long_key;
  }
  auto it = table->find(key);
  if (it == table->end()) return {};
  return StaticHost{it->second.addrs, it->second.canonical_name};
}

}  // namespace ferrox::component::resolver::hosts
