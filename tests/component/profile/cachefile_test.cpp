/*
 * Drives the cache store against a real file in a fresh temporary directory. Setters queue their
 * writes and return at once, while reads are tasks that Await runs to the end and that see the
 * writes queued before them. The locking and kill tests start this same binary again through the
 * shell, with an environment variable that wakes the matching CacheFileChild test. StrandBlock
 * holds the store busy so that a backlog can build up in a known order. The last test needs no
 * store and compares the encoded ETag record byte by byte.
 */
#include "component/profile/cachefile/cache.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/log_capture.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::profile::cachefile {
namespace {

namespace fs = std::filesystem;
using common::net::IPAddr;

// Runs the task on an io_context of its own and blocks the calling thread. run() returns when no
// work is left, so get() has its value ready, or rethrows what the task threw.
template <typename T>
T Await(Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using ferrox::testing::LogCapture;

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ferrox-cache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ + "/cache.db";
  }
  void TearDown() override {
    // The setting is global and outlives the test, so it is put back here, even after a failed
    // assertion has left a test early.
    ferrox::testing::SetSetting(&constant::Settings::store_selected, true);
    fs::remove_all(dir_);
  }
  std::shared_ptr<CacheFile> Open() { return CacheFile::Open(file_, pool_); }

  boost::asio::thread_pool pool_{1};
  std::string dir_;
  std::string file_;
};

TEST_F(CacheFileTest, BucketsRoundTripAndPersist) {
  {
    auto cache = Open();
    ASSERT_TRUE(Await(cache->HasStore()));
    cache->SetSelected("proxy", "hk");
    cache->SetSubscriptionInfo("sub", "upload=1; download=2");
    EtagWithHash rec{{1, 2, 3}, "\"abc\"", Time::FromUnix(1700000000, 5)};
    cache->SetETagWithHash("https://x/y", rec);
    auto v4 = cache->FakeIpStore4();
    v4.PutByHost("a.example", IPAddr::V4(198, 18, 0, 3));
    v4.PutByIP(IPAddr::V4(198, 18, 0, 3), "a.example");
    // The zone is not stored: the address is read back below as plain fc00::1.
    cache->FakeIpStore6().PutByHost("b.example", IPAddr::Parse("fc00::1%eth0").value());
    EXPECT_EQ(Await(cache->GetETagWithHash("https://x/y")), rec);
    EXPECT_EQ(Await(cache->GetETagWithHash("https://other")), EtagWithHash{});
    // Closing before the second Open makes the checks below read what reached the file, not what
    // this object still held.
    EXPECT_TRUE(Await(cache->Close()));
  }
  auto cache = Open();
  EXPECT_EQ(Await(cache->SelectedMap()), (std::map<std::string, std::string>{{"proxy", "hk"}}));
  EXPECT_EQ(Await(cache->GetSubscriptionInfo("sub")), "upload=1; download=2");
  EXPECT_EQ(Await(cache->GetSubscriptionInfo("none")), "");
  auto v4 = cache->FakeIpStore4();
  EXPECT_EQ(Await(v4.GetByHost("a.example")), std::make_pair(IPAddr::V4(198, 18, 0, 3), true));
  EXPECT_EQ(Await(v4.GetByIP(IPAddr::V4(198, 18, 0, 3))), std::make_pair(std::string("a.example"), true));
  EXPECT_FALSE(Await(v4.GetByHost("b.example")).second);  // buckets are separate
  EXPECT_EQ(Await(cache->FakeIpStore6().GetByHost("b.example")).first, IPAddr::Parse("fc00::1").value());
  // Mapped addresses stay IPv6; only exact lengths 4 and 16 are addresses.
  cache->FakeIpStore6().PutByHost("m", IPAddr::Parse("::ffff:1.2.3.4").value());
  EXPECT_TRUE(Await(cache->FakeIpStore6().GetByHost("m")).first.Is6());
  // Puts a five-byte value straight into the bucket, which PutByHost cannot do, to show that a
  // wrong length reads as not found. The captured pointer keeps the cache alive until the queued
  // function has run.
  cache->Post([cache](sqlite3* db) { (void)cache->Put(db, kBucketFakeip, "five", "12345"); });
  EXPECT_FALSE(Await(v4.GetByHost("five")).second);
}

TEST_F(CacheFileTest, FakeIpDeletionAndFlush) {
  auto cache = Open();
  auto v4 = cache->FakeIpStore4();
  auto v6 = cache->FakeIpStore6();
  IPAddr a = IPAddr::V4(198, 18, 0, 1), b = IPAddr::V4(198, 18, 0, 2);
  v4.PutByHost("a", a);
  v4.PutByIP(a, "a");
  v4.PutByHost("", b);  // an empty host name under the address key
  v4.PutByIP(b, "");
  // Deleting by address also removes the host entry that the address names, so both a and its
  // address are gone. For b the stored name is empty, and the entry under the empty host stays.
  v4.DelByIP(a);
  v4.DelByIP(b);
  EXPECT_FALSE(Await(v4.GetByIP(a)).second);
  EXPECT_FALSE(Await(v4.GetByHost("a")).second);
  EXPECT_FALSE(Await(v4.GetByIP(b)).second);
  EXPECT_TRUE(Await(v4.GetByHost("")).second);  // only the address key went

  v4.PutByHost("x", a);
  v6.PutByHost("y", IPAddr::Parse("fc00::2").value());
  EXPECT_TRUE(Await(v4.FlushFakeIP()));
  EXPECT_FALSE(Await(v4.GetByHost("x")).second);
  EXPECT_TRUE(Await(v6.GetByHost("y")).second);
  EXPECT_TRUE(Await(v6.Close()));
  EXPECT_FALSE(Await(cache->HasStore()));  // the store of the whole file is closed
}

TEST_F(CacheFileTest, StoreSelectedGatesOnlyItsBucket) {
  auto cache = Open();
  cache->SetSelected("g", "first");
  // The setting counts at the moment of the call: the second selection is dropped for good, and
  // reading gives nullopt rather than an empty map. Once the setting is back on, the first
  // selection shows again.
  ferrox::testing::SetSetting(&constant::Settings::store_selected, false);
  cache->SetSelected("g", "second");
  cache->SetSubscriptionInfo("p", "info");
  cache->FakeIpStore4().PutByHost("h", IPAddr::V4(1, 2, 3, 4));
  cache->SetETagWithHash("u", EtagWithHash{{}, "e", Time()});
  EXPECT_EQ(Await(cache->SelectedMap()), std::nullopt);
  EXPECT_EQ(Await(cache->GetSubscriptionInfo("p")), "info");
  EXPECT_TRUE(Await(cache->FakeIpStore4().GetByHost("h")).second);
  EXPECT_EQ(Await(cache->GetETagWithHash("u")).ETag, "e");
  ferrox::testing::SetSetting(&constant::Settings::store_selected, true);
  EXPECT_EQ(Await(cache->SelectedMap()), (std::map<std::string, std::string>{{"g", "first"}}));
}

TEST_F(CacheFileTest, InvalidStoreIsReplaced) {
  // A store with enough rows to span many pages, for the truncation case.
  {
    auto cache = Open();
    for (int i = 0; i < 200; ++i) cache->SetSubscriptionInfo("p" + std::to_string(i), std::string(1000, 'x'));
    ASSERT_TRUE(Await(cache->Close()));
  }
  const std::string good = ReadFile(file_);
  ASSERT_GT(good.size(), 100000u);
  // The first and last cases are not databases at all. The middle one keeps a valid start but
  // lacks half its pages, so looking at the head of the file is not enough to reject it.
  const std::string cases[] = {std::string(4096, 'g'), good.substr(0, good.size() / 2), std::string("garbage")};
  for (const std::string& content : cases) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
    // SQLite keeps its write-ahead log and shared memory in these side files. Left over from
    // another database they must go too, or they would be taken as part of the new one. Each
    // temporary stream closes at the end of its statement, so the bytes are written before Open.
    std::ofstream(file_ + "-wal") << "stale";
    std::ofstream(file_ + "-shm") << "stale";
    LogCapture logs;
    auto cache = Open();
    EXPECT_TRUE(Await(cache->HasStore())) << content.size();
    EXPECT_EQ(Await(cache->GetSubscriptionInfo("p1")), "") << content.size();
    cache->SetSubscriptionInfo("new", "v");
    EXPECT_EQ(Await(cache->GetSubscriptionInfo("new")), "v");
    EXPECT_FALSE(fs::exists(file_ + "-wal"));
    EXPECT_FALSE(fs::exists(file_ + "-shm"));
    EXPECT_NE(logs.Text().find("[CacheFile] remove invalid cache file and create new one"), std::string::npos)
        << logs.Text();
    ASSERT_TRUE(Await(cache->Close()));
  }
}

TEST_F(CacheFileTest, WithoutAStoreEverythingIsQuiet) {
  file_ = dir_ + "/missing/cache.db";
  LogCapture logs;
  auto cache = Open();
  EXPECT_FALSE(Await(cache->HasStore()));
  cache->SetSelected("g", "m");
  cache->FakeIpStore4().PutByHost("h", IPAddr::V4(1, 2, 3, 4));
  EXPECT_EQ(Await(cache->SelectedMap()), std::nullopt);
  EXPECT_FALSE(Await(cache->FakeIpStore4().GetByHost("h")).second);
  EXPECT_EQ(Await(cache->GetETagWithHash("u")), EtagWithHash{});
  // Flushing and closing succeed without a store, so callers need no special case.
  EXPECT_TRUE(Await(cache->FakeIpStore4().FlushFakeIP()));
  EXPECT_TRUE(Await(cache->Close()));
  EXPECT_NE(logs.Text().find("[CacheFile] can't open cache file: open " + file_ + ": no such file or directory"),
            std::string::npos)
      << logs.Text();
}

// Runs in a child process started by SecondProcessRunsWithoutCache.
TEST(CacheFileChild, OpenHeldStore) {
  // In an ordinary run the variable is not set and the test skips itself; only the parent test
  // sets it.
  const char* file = std::getenv("FERROX_CACHE_CHILD_FILE");
  if (file == nullptr) GTEST_SKIP() << "runs only as the child of SecondProcessRunsWithoutCache";
  boost::asio::thread_pool pool(1);
  auto cache = CacheFile::Open(file, pool);
  EXPECT_FALSE(Await(cache->HasStore()));
  cache->SetSubscriptionInfo("p", "child");
  cache->FakeIpStore4().PutByHost("child", IPAddr::V4(9, 9, 9, 9));
  EXPECT_EQ(Await(cache->GetSubscriptionInfo("p")), "");
  EXPECT_EQ(Await(cache->SelectedMap()), std::nullopt);
}

// Runs `cmd` through the shell; returns its exit status and output.
std::pair<int, std::string> Shell(const std::string& cmd) {
  FILE* child = ::popen((cmd + " 2>&1").c_str(), "r");
  if (child == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), child)) out.append(buf, n);
  int status = ::pclose(child);
  // A command that did not exit by itself gives -1, the same as one that could not be started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(CacheFileTest, SecondProcessRunsWithoutCache) {
  auto cache = Open();
  cache->SetSubscriptionInfo("p", "parent");
  // The read waits for the queued write, so the file no longer changes between the two digests
  // unless the child writes to it.
  ASSERT_EQ(Await(cache->GetSubscriptionInfo("p")), "parent");
  // The file is read by another process: closing any descriptor of it here would drop this
  // process's lock on it.
  const std::string digest = "sha256sum " + file_;
  const std::string before = Shell(digest).second;

  // The path names this process by number, because /proc/self inside the shell would mean
  // whichever program opens it. The timeout keeps a child that hangs on the lock from hanging the
  // parent.
  auto [status, out] = Shell("FERROX_CACHE_CHILD_FILE=" + file_ + " timeout 60 /proc/" + std::to_string(::getpid()) +
                             "/exe --gtest_filter=CacheFileChild.OpenHeldStore");
  EXPECT_EQ(status, 0) << out;
  // A skipped test also exits with 0, so the summary line is needed to prove that the child really
  // ran its checks.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("[CacheFile] can't open cache file: database is locked"), std::string::npos) << out;

  EXPECT_EQ(Shell(digest).second, before);
  EXPECT_EQ(Await(cache->GetSubscriptionInfo("p")), "parent");
  EXPECT_FALSE(Await(cache->FakeIpStore4().GetByHost("child")).second);
}

// Holds the store's strand busy from construction until Release, so writes queue behind it.
class StrandBlock {
 public:
  // Await blocks until the function on the strand ends, hence a thread of its own. The constructor
  // waits for started_, so once it returns, the strand is held and whatever is posted next must
  // queue.
  explicit StrandBlock(const std::shared_ptr<CacheFile>& cache) {
    thread_ = std::thread([this, cache] {
      Await(cache->OnStore([this](sqlite3*) {
        started_.set_value();
        // The time limit frees the strand even if Release is never reached.
        released_.get_future().wait_for(std::chrono::seconds(30));
        return true;
      }));
    });
    started_.get_future().wait();
  }
  ~StrandBlock() { Release(); }
  void Release() {
    // Release may run twice, by hand and from the destructor. A second set_value would throw, and
    // a joined thread is no longer joinable, so this test stops the second call.
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> started_, released_;
  std::thread thread_;
};

// Runs in a child process started by SelectionOutrunsAFakeIpBacklog: a selection made behind
// 20000 queued fake-IP writes, then the process is killed 2 s after the store is free.
TEST(CacheFileChild, SelectionBehindBacklog) {
  const char* file = std::getenv("FERROX_CACHE_BACKLOG_FILE");
  if (file == nullptr) GTEST_SKIP() << "runs only as the child of SelectionOutrunsAFakeIpBacklog";
  boost::asio::thread_pool pool(1);
  auto cache = CacheFile::Open(file, pool);
  // Must come before the block: afterwards this read would wait for the strand that the block
  // holds.
  ASSERT_TRUE(Await(cache->HasStore()));
  StrandBlock block(cache);
  auto v4 = cache->FakeIpStore4();
  // The last index, 19999, gives 78 and 31 as the final two octets, so each address is distinct
  // and stays in range.
  for (uint32_t i = 0; i < 20000; ++i) v4.PutByHost(fmt::format("n{}.example", i), IPAddr::V4(198, 18, i >> 8, i & 0xff));
  cache->SetSelected("sel", "hk");
  block.Release();
  // The selection has these two seconds to reach the disk. The kill then skips Close and all
  // destructors, so only what was already committed survives.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(::getpid(), SIGKILL);
}

TEST_F(CacheFileTest, SelectionOutrunsAFakeIpBacklog) {
  auto [status, out] = Shell("FERROX_CACHE_BACKLOG_FILE=" + file_ + " timeout 60 /proc/" + std::to_string(::getpid()) +
                             "/exe --gtest_filter=CacheFileChild.SelectionBehindBacklog");
  // The child ends by a signal, so its exit status says nothing; a failed assertion is looked for
  // in the output instead.
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  EXPECT_EQ(Await(Open()->SelectedMap()), (std::map<std::string, std::string>{{"sel", "hk"}})) << out;
}

// Fake-IP writes past the bound are dropped, selections never; a read still sees every queued
// write that was kept.
TEST_F(CacheFileTest, FakeIpBacklogIsBounded) {
  auto cache = Open();
  ASSERT_TRUE(Await(cache->HasStore()));
  LogCapture logs;
  auto v4 = cache->FakeIpStore4();
  {
    StrandBlock block(cache);
    const uint32_t n = kMaxQueuedFakeIpWrites + 100;
    for (uint32_t i = 0; i < n; ++i) {
      const IPAddr ip = IPAddr::V4(198, 18, (i >> 8) & 0xff, i & 0xff);
      v4.PutByHost(fmt::format("n{}.example", i), ip);
      if (i < 100) v4.DelByIP(ip);
    }
    for (int i = 0; i < 100; ++i) cache->SetSelected(fmt::format("g{}", i), "m");
    // Checked while the strand is still held, or the queue would be draining. Of the bound + 100
    // puts the last 100 are dropped; the 100 deletions and 100 selections are kept on top of the
    // bound, which makes the bound + 200.
    EXPECT_EQ(cache->QueuedWrites(), kMaxQueuedFakeIpWrites + 200);
  }
  EXPECT_EQ(Await(cache->SelectedMap())->size(), 100u);
  // Deleting by address left this host alone, because no PutByIP had stored a name under the
  // address.
  EXPECT_TRUE(Await(v4.GetByHost("n0.example")).second);
  // Counting from 0, this is the first put past the bound.
  EXPECT_FALSE(Await(v4.GetByHost(fmt::format("n{}.example", kMaxQueuedFakeIpWrites))).second);
  EXPECT_EQ(cache->QueuedWrites(), 0u);
  EXPECT_NE(logs.Text().find("fall behind"), std::string::npos) << logs.Text();
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(EtagWithHash, MessagePackBytes) {
  const std::string prefix = "83a448617368c410" "000102030405060708090a0b0c0d0e0f" "a445546167a3" "616263" "a454696d65";
  struct Case {
    Time time;
    const char* encoded_time;
  };
  // For the second row, 1 << 34 is 0x400000000; with the seconds, 0x6553f100, that makes the
  // 000000046553f100 after d7ff.
  const Case cases[] = {
      // no nanoseconds, seconds within 32 bits: fixext4
      {Time::FromUnix(1700000000), "d6ff6553f100"},
      // nanoseconds: fixext8 holding nsec << 34 | sec
      {Time::FromUnix(1700000000, 1), "d7ff000000046553f100"},
      // seconds beyond 32 bits without nanoseconds still fit the 64-bit form
      {Time::FromUnix(int64_t{1} << 33), "d7ff0000000200000000"},
      // seconds beyond 34 bits: ext8 of 12 bytes, nanoseconds then signed seconds
      {Time::FromUnix(int64_t{1} << 34, 7), "c70cff000000070000000400000000"},
      // the zero time has negative seconds
      {Time(), "c70cff00000000fffffff1886e0900"},
  };
  EtagWithHash rec;
  for (int i = 0; i < 16; ++i) rec.Hash[i] = static_cast<uint8_t>(i);
  rec.ETag = "abc";
  for (const auto& c : cases) {
    rec.Time = c.time;
    std::string bytes = EncodeEtagWithHash(rec);
    EXPECT_EQ(Hex(bytes), prefix + c.encoded_time);
    // A new object for each case, since decoding may leave fields untouched and an old value would
    // hide that.
    EtagWithHash back;
    EXPECT_TRUE(DecodeEtagWithHash(bytes, back));
    EXPECT_EQ(back, rec);
  }
  // Damaged bytes keep what was decoded before the damage.
  rec.Time = Time::FromUnix(1700000000);
  std::string bytes = EncodeEtagWithHash(rec);
  EtagWithHash partial;
  // The time takes the last 6 bytes, so cutting 3 damages only that field. The hash and the tag
  // come before it and are kept, while the time stays zero.
  EXPECT_FALSE(DecodeEtagWithHash(bytes.substr(0, bytes.size() - 3), partial));
  EXPECT_EQ(partial.Hash, rec.Hash);
  EXPECT_EQ(partial.ETag, "abc");
  EXPECT_TRUE(partial.Time.IsZero());
  // Long tags take the str8 form.
  rec.ETag = std::string(40, 'e');
  // Before the tag come 1 + 5 + 2 + 16 + 5 = 29 bytes, or 58 hex digits. The next two bytes are
  // the str8 mark and the length, 0x28 for 40.
  EXPECT_EQ(Hex(EncodeEtagWithHash(rec)).substr(58, 4), "d928");
}

}  // namespace
}  // namespace ferrox::component::profile::cachefile
