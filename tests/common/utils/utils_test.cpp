/*
 * Checks small helpers that do not depend on each other: digests, ids derived from text, UUIDs,
 * random bytes, callbacks, and conversions of lists and text. Most tests compare fixed inputs with
 * known outputs. Those for random values check properties instead, the UUID test sets the clock by
 * hand, and the callback test waits for delivery under a lock.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "base/clock.hpp"
#include "common/utils/callback.hpp"
#include "common/utils/fastrand.hpp"
#include "common/utils/global_id.hpp"
#include "common/utils/hash.hpp"
#include "common/utils/slice.hpp"
#include "common/utils/uuid.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::common::utils {
namespace {

using namespace std::chrono_literals;

TEST(HashType, DigestTextAndBinaryForms) {
  HashType h = MakeHash(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.IsValid());
  EXPECT_FALSE(HashType().IsValid());

  HashType parsed;
  // These functions return an error that is true on failure, so EXPECT_FALSE stands for success
  // here. Upper-case digits must give the same hash.
  EXPECT_FALSE(parsed.UnmarshalText("900150983CD24FB0D6963F7D28E17F72"));
  EXPECT_TRUE(parsed.Equal(h));
  EXPECT_EQ(parsed.UnmarshalText(std::string(31, 'a')).Message(), "invalid hash length");
  EXPECT_TRUE(parsed.UnmarshalText(std::string(33, 'a')));  // halved length is 16: the hex decoder refuses it
  EXPECT_TRUE(parsed.UnmarshalText("zz0150983cd24fb0d6963f7d28e17f72"));
  EXPECT_TRUE(parsed.Equal(h)) << "a failed unmarshal leaves the hash";

  std::vector<uint8_t> fifteen(15, 1);
  EXPECT_EQ(parsed.UnmarshalBinary(fifteen).Message(), "invalid hash length");
  HashType copy;
  EXPECT_FALSE(copy.UnmarshalBinary(h.MarshalBinary()));
  EXPECT_EQ(copy, h);
  EXPECT_EQ(HashType::Len(), 16u);
}

TEST(GlobalId, StableWithinARun) {
  EXPECT_EQ(MapHash("10.0.0.1:5353"), MapHash("10.0.0.1:5353"));
  EXPECT_NE(MapHash("10.0.0.1:5353"), MapHash("10.0.0.2:5353"));
  const uint64_t h = MapHash("src");
  auto id = GlobalID("src");
  uint64_t back = 0;
  // The id holds the hash with its lowest byte first, so the loop starts at byte 7 and shifts each
  // lower byte in behind it.
  for (int i = 7; i >= 0; --i) back = back << 8 | id[i];
  EXPECT_EQ(back, h);
}

TEST(UUID, ParsesEveryTextForm) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The digits may come with or without hyphens, and either form may stand in braces or after
  // urn:uuid:. String() always gives the lower-case form with hyphens.
  const std::string_view forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",          "6BA7B8109DAD11D180B400C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",        "{6ba7b8109dad11d180b400c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
  };
  for (auto f : forms) {
    auto u = UUID::Parse(f);
    ASSERT_TRUE(u) << f << ": " << u.error().Message();
    EXPECT_EQ(u->String(), canonical);
  }
  // Each text breaks one rule: empty, a digit short, a wrong separator, round brackets, a digit
  // that is not hexadecimal, or a misspelt prefix.
  const std::string_view bad[] = {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                                  "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "6ba7b8109dad11d180b400c04fd430cg",
                                  "urn:uuix:6ba7b8109dad11d180b400c04fd430c8"};
  for (auto b : bad) EXPECT_FALSE(UUID::Parse(b)) << b;
}

TEST(UUID, VersionsAndMapping) {
  // The name-based UUID of "example.com" in the DNS namespace, from the standard's examples.
  const UUID dns = *UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(NewUUIDV5(dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");

  const UUID v4 = NewUUIDV4();
  EXPECT_EQ(v4.Version(), 4);
  // The top two bits of byte 8 hold the variant and must be 10; the other six bits are random,
  // hence the mask.
  EXPECT_EQ(v4.bytes[8] & 0xc0, 0x80);
  EXPECT_NE(NewUUIDV4(), v4);

  {
    ScopedManualClock clock(Time::FromUnix(1700000000));
    const UUID a = NewUUIDV6();
    const UUID b = NewUUIDV6();  // the clock did not move: the sequence steps
    clock->Advance(1s);
    const UUID c = NewUUIDV6();
    EXPECT_EQ(a.Version(), 6);
    // Bytes 0 to 7 hold the time and the version, so they are equal while the clock stands still.
    // The sequence in the last bytes has to tell the two apart.
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.begin() + 8, b.bytes.begin()));
    EXPECT_NE(a.bytes[9], b.bytes[9]);
    // Version 6 stores the high part of the time first, so comparing the bytes in order also
    // compares the times.
    EXPECT_LT(std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + 8),
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 8));
  }

  // Text that is itself a UUID is parsed, in upper case too. Other text gives a version 5 UUID
  // derived from it, so the same name maps to the same value each time.
  EXPECT_EQ(UUIDMap("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), dns);
  const UUID mapped = UUIDMap("my-user");
  EXPECT_EQ(mapped, NewUUIDV5(UUID{}, "my-user"));
  EXPECT_EQ(mapped.Version(), 5);
}

TEST(FastRand, FillsWholeRequests) {
  // 13 is not a multiple of 8, so the last five bytes show whether the rest after a whole 64-bit
  // word is filled. All five being zero by chance is about one in 2^40.
  std::array<uint8_t, 13> out{};
  UnsafeRandRead(out);
  EXPECT_TRUE(std::any_of(out.begin() + 8, out.end(), [](uint8_t b) { return b != 0; }));
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(FastRand64());
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Callback, EmitReachesRegisteredUntilClosed) {
  Callback<int> cb;
  cb.Emit(1);  // nobody registered
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  // The handler may run on another thread than the one that calls Emit, so got is touched under mu
  // only.
  auto closer = cb.Register([&](int v) {
    std::lock_guard lock(mu);
    got.push_back(v);
    cv.notify_all();
  });
  cb.Emit(2);
  {
    std::unique_lock lock(mu);
    // The delivery of 2 is awaited before Close, so the test does not depend on what happens to a
    // value still on its way.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  }
  EXPECT_FALSE(closer->Close());
  // Closing again must be harmless and report no error.
  EXPECT_FALSE(closer->Close());
  cb.Emit(3);
  // Emit after Close starts no task at all, so there is nothing to wait for.
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<int>{2});
}

TEST(Slices, ListAndTextHelpers) {
  const std::vector<int> v = {1, 2, 3, 4};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x); }), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Reverse moves whole UTF-8 characters, so the two bytes of the accented letter keep their
  // order. The literal is split because b and a would otherwise be read as part of the hex escape.
  EXPECT_EQ(Reverse("ab\xc3\xa9"), "\xc3\xa9" "ba");
  // A byte that is not valid UTF-8 is moved as a unit of its own and kept unchanged.
  EXPECT_EQ(Reverse("x\xff" "y"), "y\xff" "x");
  EXPECT_EQ(EmptyOr<std::string>({"", "GET", "POST"}), "GET");
  EXPECT_EQ(EmptyOr<std::string>({"", ""}), "");
  EXPECT_EQ(MustOK(5, true), 5);
  EXPECT_EQ(StringFromImmutableBytes(ImmutableBytesFromString("tok")), "tok");
}

TEST(ToStringSlice, OneTextOrAList) {
  using yaml::List;
  using yaml::Map;
  using yaml::Value;
  struct Case {
    const char* name;
    Value in;
    std::vector<std::string> want;
  };
  // The floats lie on both sides of the change to exponent form: 0.0001 stays plain while 1e-5
  // becomes 1e-05. A map inside the list is printed with sorted keys, so a comes before b whatever
  // the input order.
  const Case cases[] = {
      {"text", Value("a.example"), {"a.example"}},
      {"empty list", Value(List{}), {}},
      {"number and text", Value(List{Value(53), Value("8.8.8.8")}), {"53", "8.8.8.8"}},
      {"unsigned and bool", Value(List{Value(uint64_t{18446744073709551615u}), Value(true)}),
       {"18446744073709551615", "true"}},
      {"floats", Value(List{Value(1.5), Value(2.0), Value(1e6), Value(0.0001), Value(1e-5)}),
       {"1.5", "2", "1e+06", "0.0001", "1e-05"}},
      {"nested", Value(List{Value(), Value(List{Value("x"), Value(1)}), Value(Map{{Value("b"), Value(2)}, {Value("a"), Value(1)}})}),
       {"<nil>", "[x 1]", "map[a:1 b:2]"}},
  };
  for (const Case& c : cases) {
    auto got = ToStringSlice(c.in);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A number is converted only as an item of a list; standing alone it is refused, as are null and
  // a map.
  for (const Value& bad : {Value(), Value(53), Value(Map{{Value("a"), Value("b")}})}) {
    auto got = ToStringSlice(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "value format error, must be string or array");
  }
}

}  // namespace
}  // namespace ferrox::common::utils
