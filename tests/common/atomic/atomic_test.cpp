/*
 * Checks that the atomic wrappers keep their values under plain and concurrent use, and that they
 * read and write JSON as the bare value inside. The decoders return an Error that tests true on
 * failure, so EXPECT_FALSE around an Unmarshal call means it succeeded. The concurrent tests run
 * four threads on one cell and compare the total with the number of increments, which falls short
 * if an update is lost.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/atomic/type.hpp"
#include "common/atomic/value.hpp"
#include "common/json/writer.hpp"

namespace ferrox::common::atomic {
namespace {

TEST(AtomicBool, TextJsonAndDecoding) {
  Bool b;
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.Swap(true));
  EXPECT_EQ(b.MarshalJSON(), "true");

  Error err = b.UnmarshalJSON("1");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "a JSON number where a bool belongs");
  EXPECT_TRUE(b.Load()) << "a failed decode leaves the value";
  // A JSON null is accepted and resets the true stored earlier to the zero value.
  EXPECT_FALSE(b.UnmarshalJSON("null"));
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.UnmarshalYAML([](bool& v) -> Error {
    v = true;
    return {};
  }));
  EXPECT_TRUE(b.Load());
  // The callback fails, so the true from the decode before it stays.
  EXPECT_TRUE(b.UnmarshalYAML([](bool& v) -> Error { return Error::New("bad"); }));
  EXPECT_TRUE(b.Load());
}

TEST(AtomicInt64, ArithmeticAndForms) {
  Int64 n;
  EXPECT_EQ(n.Add(-7), -7);
  EXPECT_EQ(n.String(), "-7");
  EXPECT_EQ(n.MarshalJSON(), "-7");
  EXPECT_TRUE(n.CompareAndSwap(-7, 12));
  EXPECT_FALSE(n.CompareAndSwap(-7, 0));
  // 12 is 1100 in binary, so setting bit 0 gives 13, and clearing the bit of value 4 then gives 9.
  n.Or(1);
  EXPECT_EQ(n.Load(), 13);
  n.And(~int64_t{4});
  EXPECT_EQ(n.Load(), 9);

  // 9223372036854775808 is one above INT64_MAX. Its negative is exactly INT64_MIN and is accepted
  // below.
  const std::string_view refused[] = {"1.5", "1e3", "9223372036854775808", "\"5\"", "true"};
  for (auto j : refused) {
    EXPECT_TRUE(n.UnmarshalJSON(j)) << j;
    EXPECT_EQ(n.Load(), 9) << j;
  }
  EXPECT_FALSE(n.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(n.Load(), INT64_MIN);

  // In a record the counters write bare numbers.
  struct Snapshot {
    Int64 upload{5};
    Int64 download{7};
  } snap;
  json::Writer w;
  w.BeginObject().Member("upload", snap.upload).Member("download", snap.download).EndObject();
  EXPECT_EQ(w.str(), "{\"upload\":5,\"download\":7}");

  Int64 counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.Add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Load(), 4000);
}

TEST(AtomicEnum, LoadsAndStores) {
  enum class Mode : int32_t { kOff = 0, kAlways = 2 };
  Int32Enum<Mode> m;
  EXPECT_EQ(m.Load(), Mode::kOff);
  m.Store(Mode::kAlways);
  EXPECT_EQ(m.Load(), Mode::kAlways);
}

TEST(TypedValue, EmptyCellReadsAsZero) {
  TypedValue<Time> t;
  EXPECT_TRUE(t.Load().IsZero());
  EXPECT_FALSE(t.LoadOk().second);
  EXPECT_EQ(t.MarshalJSON(), "\"0001-01-01T00:00:00Z\"");
  // An empty cell compares equal to the zero value, so the first swap may start from Time{}. After
  // it LoadOk reports a stored value.
  EXPECT_TRUE(t.CompareAndSwap(Time{}, Time::FromUnix(10)));
  EXPECT_TRUE(t.LoadOk().second);
  EXPECT_EQ(t.MarshalJSON(), "\"1970-01-01T00:00:10Z\"");
  // 03:04:05.5 at an offset of +01:00 is 02:04:05.5 in UTC, the time compared on the next line.
  EXPECT_FALSE(t.UnmarshalJSON("\"2024-01-02T03:04:05.5+01:00\""));
  EXPECT_EQ(t.Load().UnixMilli(), Time::Date(2024, 1, 2, 2, 4, 5, 500000000).UnixMilli());
  EXPECT_TRUE(t.UnmarshalJSON("12"));

  // A stored empty string counts as a value, unlike a cell that was never written.
  TypedValue<std::string> s{std::string()};
  EXPECT_TRUE(s.LoadOk().second);
  EXPECT_EQ(s.Swap("eth0"), "");
  EXPECT_EQ(s.MarshalJSON(), "\"eth0\"");
  EXPECT_FALSE(s.CompareAndSwap("wlan0", "lo"));
  EXPECT_TRUE(s.CompareAndSwap("eth0", "lo"));
  EXPECT_FALSE(s.UnmarshalJSON("null"));
  EXPECT_EQ(s.Load(), "");
}

struct Finder {
  virtual ~Finder() = default;
  void WriteJSON(json::Writer& w) const { w.String("finder"); }
};

TEST(TypedValue, InterfaceCellsCompareByIdentity) {
  TypedValue<std::shared_ptr<Finder>> cell{std::shared_ptr<Finder>()};
  EXPECT_EQ(cell.MarshalJSON(), "null");
  auto mine = std::make_shared<Finder>();
  auto theirs = std::make_shared<Finder>();
  // Shared pointers are compared by address: mine and theirs have equal contents but do not stand
  // in for each other.
  EXPECT_TRUE(cell.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(cell.CompareAndSwap(nullptr, theirs)) << "another listener's finder is never overwritten";
  EXPECT_FALSE(cell.CompareAndSwap(theirs, nullptr));
  EXPECT_EQ(cell.MarshalJSON(), "\"finder\"");
  EXPECT_TRUE(cell.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(cell.Load(), nullptr);
}

TEST(TypedValue, ConcurrentCompareAndSwapCountsEveryWinner) {
  TypedValue<int64_t> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // CompareAndSwap fails when another thread changed the value after the Load, so the loop
        // reads again and retries. Each thread thus adds exactly 500, and four make 2000.
        for (;;) {
          const int64_t cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(v.Load(), 2000);
}

}  // namespace
}  // namespace ferrox::common::atomic
