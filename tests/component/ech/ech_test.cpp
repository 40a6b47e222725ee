/*
 * Tests Encrypted Client Hello support from raw bytes up to the TLS stream, along with REALITY
 * option parsing. Byte builders assemble config lists and key files, including damaged ones, and
 * the parsers' exact error texts are compared. Client options then flow from Parse through
 * ClientHandle into a tls::Config, with a stub resolver standing in for DNS. Server keys are
 * loaded from PEM text or from a watched file, whose reloads are driven by a manual clock. The
 * last test checks that a stream refuses unusable settings without sending data.
 */
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "component/ca/file_watcher.hpp"
#include "component/ca/x509.hpp"
#include "component/ech/config_list.hpp"
#include "component/ech/ech.hpp"
#include "component/ech/keys.hpp"
#include "component/resolver/resolver.hpp"
#include "component/tls/reality_options.hpp"
#include "component/tls/stream.hpp"
#include "constant/path.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::ech {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high byte first. Only the low 16 bits survive, so a larger value wraps around without
// notice.
void U16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The contents of one ECHConfig (what follows its version and length), field by field as the ECH
// draft lays them out.
struct Contents {
  uint8_t config_id = 7;
  uint16_t kem_id = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
  Bytes public_key = Bytes(32, 0xab);
  std::vector<ECHCipher> suites = {{0x0001, 0x0001}, {0x0001, 0x0003}};
  uint8_t max_name_length = 64;
  std::string public_name = "public.example";
  std::vector<ECHExtension> extensions;

  // The defaults encode to 65 bytes: 1 for the id, 2 for the KEM, 2 + 32 for the key, 2 + 8 for
  // the suites, 1 for the maximum name length, 1 + 14 for the name and 2 for an empty extension
  // block. The cut offsets in the refusal test depend on this layout, so a change to the order or
  // the defaults moves them.
  Bytes Encode() const {
    Bytes b{config_id};
    U16(b, kem_id);
    U16(b, public_key.size());
    Append(b, public_key);
    // The prefix counts bytes, not suites: two suites of two 16-bit ids give 8.
    U16(b, suites.size() * 4);
    for (const auto& s : suites) {
      U16(b, s.KDFID);
      U16(b, s.AEADID);
    }
    b.push_back(max_name_length);
    // The name's length has a single byte, so a public_name above 255 characters would get a wrong
    // prefix.
    b.push_back(static_cast<uint8_t>(public_name.size()));
    Append(b, Str(public_name));
    // Extensions are gathered in a buffer of their own because their total length has to be
    // written ahead of them.
    Bytes ext;
    for (const auto& e : extensions) {
      U16(ext, e.Type);
      U16(ext, e.Data.size());
      Append(ext, e.Data);
    }
    U16(b, ext.size());
    Append(b, ext);
    return b;
  }
};

// The length covers the contents only, so a whole config is four bytes longer than the length it
// declares.
Bytes Config(uint16_t version, const Bytes& contents) {
  Bytes b;
  U16(b, version);
  U16(b, contents.size());
  Append(b, contents);
  return b;
}

// extra_length raises the declared length without adding bytes, which makes a list that promises
// more than it holds.
Bytes List(std::initializer_list<Bytes> configs, size_t extra_length = 0) {
  Bytes body;
  for (const auto& c : configs) Append(body, c);
  Bytes b;
  U16(b, body.size() + extra_length);
  Append(b, body);
  return b;
}

TEST(ECHConfigList, ReadsEveryKnownConfigWithItsFields) {
  Contents first;
  // The second extension has no data, so a zero length inside the block must be accepted and kept.
  first.extensions = {{0xfe01, {1, 2, 3}}, {0x0001, {}}};
  Contents second;
  second.config_id = 9;
  second.public_name = "other.example";
  second.suites = {{0x0003, 0x0002}};
  const Bytes a = Config(kECHConfigVersion, first.Encode());
  const Bytes b = Config(kECHConfigVersion, second.Encode());
  // It sits between two readable configs to show that an unknown version is stepped over by its
  // declared length, and that the config after it is still found.
  const Bytes older = Config(0xfe0a, Bytes(40, 0x55));  // a draft version we do not read

  auto list = ParseECHConfigList(List({a, older, b}));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const ECHConfig& c = (*list)[0];
  // raw keeps the version and length header too, which is why Length is four less than its size.
  EXPECT_EQ(c.raw, a);
  EXPECT_EQ(c.Version, kECHConfigVersion);
  EXPECT_EQ(c.Length, a.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, Bytes(32, 0xab));
  EXPECT_EQ(c.SymmetricCipherSuite, first.suites);
  EXPECT_EQ(c.MaxNameLength, 64);
  EXPECT_EQ(c.PublicName, Str("public.example"));
  EXPECT_EQ(c.Extensions, first.extensions);
  EXPECT_EQ((*list)[1].ConfigID, 9);
  EXPECT_EQ((*list)[1].PublicName, Str("other.example"));
  EXPECT_EQ((*list)[1].raw, b);

  // Only configs of other versions: an empty list, no error.
  auto none = ParseECHConfigList(List({older, older}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The list length is compared in 16 bits: 65,536 bytes more than declared still pass.
  Bytes wide = Config(0xfe0a, Bytes(65536 - 4, 0));
  Append(wide, Config(0xfe0a, {}));
  Bytes wrapped;
  // wide holds 65536 + 4 = 65540 bytes, so the prefix written here declares just 4. Both configs
  // in it carry a version that is skipped, which leaves the result empty.
  U16(wrapped, wide.size() % 65536);
  Append(wrapped, wide);
  auto modulo = ParseECHConfigList(wrapped);
  ASSERT_TRUE(modulo.has_value()) << modulo.error().Message();
  EXPECT_TRUE(modulo->empty());
}

TEST(ECHConfigList, RefusesTruncatedAndOversizedInput) {
  const Bytes good = Config(kECHConfigVersion, Contents{}.Encode());
  // The contents cut after `n` bytes, with the config's length set to what is left.
  auto cut = [](size_t n) {
    // The config and list lengths both match the shortened contents, so the parser gets past the
    // outer checks and fails on the field that was cut. No config follows whose bytes could fill
    // the gap.
    Bytes c = Contents{}.Encode();
    c.resize(n);
    return List({Config(kECHConfigVersion, c)});
  };
  auto with_suites = [](Bytes suites) {
    // A zero-length public key brings the parser straight to the suites. Their byte count is
    // declared truthfully even when it isn't a multiple of four: {0, 1} supplies a whole kdf_id
    // and then nothing for the aead_id.
    Bytes c{1};
    U16(c, 0x20);
    U16(c, 0);
    U16(c, suites.size());
    Append(c, suites);
    return List({Config(kECHConfigVersion, c)});
  };
  auto with_extensions = [](Bytes exts) {
    // Key, suites and public name are all empty here, so the extension bytes are the first thing
    // that can fail.
    Bytes c{1};
    U16(c, 0x20);
    U16(c, 0);
    U16(c, 0);
    c.push_back(0);
    c.push_back(0);
    U16(c, exts.size());
    Append(c, exts);
    return List({Config(kECHConfigVersion, c)});
  };
  Bytes stray = List({good});
  stray.insert(stray.end(), {0xfe, 0x0d, 0x00});
  // Without this the list length check would refuse the input first. The list is 69 bytes long, so
  // adding 3 to the low byte gives 72 with no carry, and the error then comes from the leftover
  // bytes, too few for a config header.
  stray[1] += 3;
  Bytes long_config = List({good});
  // Index 5 is the low byte of the config's length: two bytes of list prefix and two of version
  // come before it, then the high byte.
  long_config[5] += 1;  // the config claims one byte more than the list holds
  // Offset just past the public key, 37 in all. Later cuts add 2 + 8 for the suites, 1 for the
  // maximum name length, 1 for the name's length and 14 for the name, which reaches 63 and leaves
  // out only the extension length.
  const size_t pk_end = 1 + 2 + 2 + 32;

  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // The wording tells which layer failed: "ECHConfigList" for the outer length, plain "ECHConfig"
  // for an incomplete config header, and a named field for anything further in.
  const Case cases[] = {
      {"empty", {}, "tls: malformed ECHConfigList"},
      {"one byte", {0}, "tls: malformed ECHConfigList"},
      {"list length one too large", List({good}, 1), "tls: malformed ECHConfigList"},
      {"list length one too small", [&] { Bytes b = List({good}); b[1] -= 1; return b; }(),
       "tls: malformed ECHConfigList"},
      {"three stray bytes after the last config", stray, "tls: malformed ECHConfig"},
      {"version cut", List({{0xfe}}), "tls: malformed ECHConfig"},
      {"config longer than the list", long_config, "tls: malformed ECHConfig, invalid length field"},
      {"no config_id", cut(0), "tls: malformed ECHConfig, invalid config_id field"},
      {"kem_id cut", cut(2), "tls: malformed ECHConfig, invalid kem_id field"},
      {"public_key cut", cut(20), "tls: malformed ECHConfig, invalid public_key field"},
      {"no cipher_suites", cut(pk_end), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"kdf_id cut", with_suites({0}), "tls: malformed ECHConfig, invalid cipher_suites kdf_id field"},
      {"aead_id missing", with_suites({0, 1}), "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"no maximum_name_length", cut(pk_end + 2 + 8), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"public_name cut", cut(pk_end + 2 + 8 + 1 + 3), "tls: malformed ECHConfig, invalid public_name field"},
      {"no extensions", cut(pk_end + 2 + 8 + 1 + 1 + 14), "tls: malformed ECHConfig, invalid extensions field"},
      {"extension type cut", with_extensions({0xfe}), "tls: malformed ECHConfig, invalid extensions type field"},
      {"extension data cut", with_extensions({0, 1, 0, 4, 1}), "tls: malformed ECHConfig, invalid extensions data field"},
  };
  for (const auto& c : cases) {
    auto r = ParseECHConfigList(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(ECHConfigList, FieldsMayRunIntoTheNextConfig) {
  // A config that declares only its config_id reads its other fields from the configs after it,
  // while the list still moves on by the declared length and reads (here: skips) those on their own.
  const Bytes tiny = Config(kECHConfigVersion, {5});
  const Bytes x = Config(0x0020, Bytes(10, 0x77));  // read as kem_id 0x20 and a 10-byte public key
  // Its seven bytes are 00 00 for the suites' length, 00 for the maximum name length, 03 for the
  // name's length and three zero bytes as the name. The declared length 0x0003 is thus split
  // between two fields.
  const Bytes y = Config(0x0000, {0, 0, 0});        // no suites, name length 0, a 3-byte public name
  const Bytes z = Config(0x0000, {});               // an empty extension list
  auto r = ParseECHConfigList(List({tiny, x, y, z}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Only the first config counts. The other three are visited again as list entries, and their
  // versions 0x0020 and 0x0000 are skipped.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].raw, tiny);
  EXPECT_EQ((*r)[0].KemID, 0x0020);
  EXPECT_EQ((*r)[0].PublicKey, Bytes(10, 0x77));
  EXPECT_EQ((*r)[0].PublicName, Bytes(3, 0));
  // Without enough bytes behind it the same config fails on the first field that runs out.
  auto short_tail = ParseECHConfigList(List({tiny, Config(0xfe0a, {})}));
  ASSERT_FALSE(short_tail.has_value());
  // The follower's four bytes are used up as kem_id 0xfe0a and a zero key length, so the suites'
  // length is the first field with nothing left to read.
  EXPECT_EQ(short_tail.error().Message(), "tls: malformed ECHConfig, invalid cipher_suites field");
}

// ---- client options ----

class StubResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  Task<Result<dnsmsg::Message>> ExchangeContext(ContextPtr, dnsmsg::Message) override {
    co_return Error::New("no exchange");
  }
  bool Invalid() const override { return true; }
  Task<Result<resolver::IPList>> LookupIP(ContextPtr, std::string) override { co_return Error::New("no"); }
  Task<Result<resolver::IPList>> LookupIPv4(ContextPtr, std::string) override { co_return Error::New("no"); }
  Task<Result<resolver::IPList>> LookupIPv6(ContextPtr, std::string) override { co_return Error::New("no"); }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string host) override {
    // The host is recorded before the outcome is chosen, so failed lookups show up in asked as
    // well.
    asked.push_back(host);
    if (host == "missing.example") co_return Error::New("no ECH config found in DNS records");
    co_return Bytes{0, 1, 2};
  }
  std::vector<std::string> asked;
};

TEST(ECHOptions, ConfigFromTextOrDNSAndVersionsRaised) {
  testing::CoRunner run;
  const ECHOptions off{.Enable = false, .Config = "AAE="};
  // Enable decides alone: the Config text here is valid base64, yet the result is null, which
  // ClientHandle treats as nothing to do.
  EXPECT_EQ(off.Parse().value(), nullptr);
  // "AAE" lacks its padding, so decoding stops at byte 3, the end of the text. "AAEC" below needs
  // no padding and gives 0, 1, 2.
  auto bad = ECHOptions{.Enable = true, .Config = "AAE"}.Parse();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "base64 decode ech config string failed: bad base64 at byte 3");

  auto inline_cfg = ECHOptions{.Enable = true, .Config = "AAEC"}.Parse();
  ASSERT_TRUE(inline_cfg.has_value());
  tls::Config tc;
  tc.server_name = "real.example";
  tc.min_version = tls::kVersionTLS12;
  // Zero has to stay zero, while the minimum is raised to TLS 1.3. Further down, an explicit
  // maximum of TLS 1.2 is raised, since it would rule out the version ECH needs.
  tc.max_version = 0;
  EXPECT_FALSE(run.Run(ClientHandle(*inline_cfg, context::Context::Background(), tc)));
  EXPECT_EQ(tc.encrypted_client_hello_config_list, (Bytes{0, 1, 2}));
  EXPECT_EQ(tc.min_version, tls::kVersionTLS13);
  EXPECT_EQ(tc.max_version, 0);

  auto stub = std::make_shared<StubResolver>();
  // The stub goes into DNS state that outlives this test's variables, so ResetDns must run before
  // the test ends.
  ferrox::testing::EditDns([&](resolver::DnsState& s) { s.proxy_server_lookup = stub; });
  auto by_server_name = ECHOptions{.Enable = true}.Parse();
  auto by_query_name = ECHOptions{.Enable = true, .QueryServerName = "missing.example"}.Parse();
  tls::Config dns_cfg;
  dns_cfg.server_name = "real.example";
  dns_cfg.max_version = tls::kVersionTLS12;
  EXPECT_FALSE(run.Run(ClientHandle(*by_server_name, context::Context::Background(), dns_cfg)));
  EXPECT_EQ(dns_cfg.encrypted_client_hello_config_list, (Bytes{0, 1, 2}));
  EXPECT_EQ(dns_cfg.max_version, tls::kVersionTLS13);
  // QueryServerName replaces the TLS server name for the lookup, as the second entry in asked
  // shows.
  Error failed = run.Run(ClientHandle(*by_query_name, context::Context::Background(), dns_cfg));
  EXPECT_EQ(failed.Message(), "resolve ECH config error: no ECH config found in DNS records");
  EXPECT_EQ(stub->asked, (std::vector<std::string>{"real.example", "missing.example"}));
  ferrox::testing::ResetDns();

  // An absent Config leaves the TLS configuration alone.
  tls::Config untouched;
  EXPECT_FALSE(run.Run(ClientHandle(nullptr, context::Context::Background(), untouched)));
  EXPECT_EQ(untouched.min_version, tls::kVersionTLS12);
}

// ---- server keys ----

Bytes KeyEntry(const Bytes& key, const Bytes& config) {
  // Two length-prefixed fields follow each other with no outer count, so entries are simply
  // appended to make a key set of several.
  Bytes b;
  U16(b, key.size());
  Append(b, key);
  U16(b, config.size());
  Append(b, config);
  return b;
}

// The type can be changed so that a well-formed block with the wrong label can be tried.
std::string KeysPem(const Bytes& content, std::string_view type = "ECH KEYS") {
  return ca::EncodePem(type, content);
}

// Swaps the process-wide home directory for the lifetime of the object. old_ is read in the
// initializer list, before the body overwrites the setting, and the destructor puts it back.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& dir) : old_(constant::path().HomeDir()) { constant::path().SetHomeDir(dir); }
  ~ScopedHome() { constant::path().SetHomeDir(old_); }

 private:
  std::string old_;
};

TEST(ECHKeys, PemTextIsCheckedAndUnmarshalled) {
  const Bytes config = Config(kECHConfigVersion, Contents{}.Encode());
  Bytes two = KeyEntry(Bytes(32, 1), config);
  Append(two, KeyEntry(Bytes(32, 2), config));
  // Text before the block is tolerated, but the cases below show that one extra character after it
  // is refused.
  auto keys = ParseECHKeysPEM("leading text is skipped\n" + KeysPem(two));
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].private_key, Bytes(32, 2));
  EXPECT_EQ((*keys)[1].config, config);
  EXPECT_FALSE((*keys)[0].send_as_retry);

  const std::string good = KeysPem(two);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The binary cases break an entry at successive points. {0, 32, 1, 2} promises a 32-byte key and
  // holds two bytes, {0, 1, 9} ends after a one-byte key, and the last declares a 5-byte config
  // with one byte present.
  const Case cases[] = {
      {"no block", "nothing", "invalid ECH keys pem"},
      {"two blocks", good + good, "invalid ECH keys pem"},
      {"text after the block", good + "x", "invalid ECH keys pem"},
      {"other type", KeysPem(two, "PRIVATE KEY"), "invalid ECH keys pem"},
      {"key cut short", KeysPem({0, 32, 1, 2}), "parse ECH keys: error parsing private key"},
      {"config missing", KeysPem(Bytes{0, 1, 9}), "parse ECH keys: error parsing config"},
      {"config cut short", KeysPem(Bytes{0, 1, 9, 0, 5, 1}), "parse ECH keys: error parsing config"},
  };
  for (const auto& c : cases) {
    auto r = ParseECHKeysPEM(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(UnmarshalECHKeys({}).error().Message(), "empty ECH keys");
}

TEST(ECHKeys, LoadInlineOrFromAWatchedFile) {
  test::TempDir dir;
  // Declared after dir, so it is destroyed first and the old home directory is back before the
  // temporary one goes away.
  ScopedHome home(dir.Path());
  ScopedManualClock clock;
  const Bytes config = Config(kECHConfigVersion, Contents{}.Encode());
  const std::string key_a = KeysPem(KeyEntry(Bytes(32, 0xa), config));
  const std::string key_b = KeysPem(KeyEntry(Bytes(32, 0xb), config));

  tls::Config empty;
  // An empty setting counts as success and leaves the key callback unset.
  EXPECT_FALSE(LoadECHKey("", empty));
  EXPECT_FALSE(empty.encrypted_client_hello_keys);

  tls::Config inline_cfg;
  ASSERT_FALSE(LoadECHKey(key_a, inline_cfg));
  EXPECT_EQ(inline_cfg.encrypted_client_hello_keys()->at(0).private_key, Bytes(32, 0xa));

  // Neither text nor a readable file: both reasons.
  tls::Config missing;
  // Two blocks are refused as text, and the same string names no readable file. Only the start of
  // the message is compared, which leaves the wording of the path error open.
  Error both = LoadECHKey(key_a + key_a, missing);
  EXPECT_EQ(both.Message().rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0),
            0u)
      << both.Message();
  // Here the file can be read but its content is bad, so the path half of the message carries the
  // parse error instead.
  const std::string bad_path = dir.Write("bad.pem", KeysPem({0, 32, 1}));
  Error bad = LoadECHKey(bad_path, missing);
  EXPECT_EQ(bad.Message(), "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "
                           "parse ECH keys: error parsing private key");

  const std::string path = dir.Write("ech.pem", key_a);
  tls::Config file_cfg;
  ASSERT_FALSE(LoadECHKey("ech.pem", file_cfg));  // relative to the home directory
  // The callback is called anew on each use, because a reload shows up only in what it returns
  // next.
  auto current = [&] { return file_cfg.encrypted_client_hello_keys()->at(0).private_key[0]; };
  EXPECT_EQ(current(), 0xa);
  // The watcher's settle wait, in place (a change seen) and then ended on the clock.
  auto settle = [&] {
    // The pending timer proves that the watcher has seen the change. Advancing the clock earlier
    // would move time before the timer was set, and the settle wait would then not end.
    EXPECT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() == 1; }));
    clock->Advance(ca::FileWatcher::kDefaultSettle);
  };
  dir.Write("ech.pem", key_b);
  settle();
  // The reload finishes some time after the clock moves, so the new key is polled for instead of
  // being read once.
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return current() == 0xb; }));
  // A broken file keeps the keys in use (its reload follows the clock's move at once); the next
  // good one is taken.
  dir.Write("ech.pem", "broken");
  settle();
  EXPECT_TRUE(ferrox::testing::Never([&] { return current() != 0xb; }));
  dir.Write("ech.pem", key_a);
  settle();
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return current() == 0xa; }));
  (void)path;
}

// ---- REALITY options ----

TEST(RealityOptions, PublicKeyAndShortIdChecks) {
  // These 43 characters are URL-safe base64 without padding for 32 bytes, which is why a trailing
  // "=", "+" or "/" is refused below.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // bytes 1..32
  using Id = std::array<uint8_t, 8>;
  struct Case {
    std::string public_key, short_id;
    std::string want_err;  // empty: accepted
    Id want_id = {};
  };
  // Short ids are hex, filled from the left and padded with zeros to 8 bytes, so "0123" becomes 01
  // 23 and six zeros. The two spellings of the error separate the causes: "short ID" for text that
  // isn't valid hex, such as an odd digit count, and "short id" for valid hex that decodes to more
  // than 8 bytes.
  const Case cases[] = {
      {key, "", "", {}},
      {key, "0123", "", {0x01, 0x23}},
      {key, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {key, "0123456789ABCDEF0", "invalid REALITY short ID"},
      {key, "0123456789abcdef01", "invalid REALITY short id"},
      {key, "012", "invalid REALITY short ID"},
      {key, "zz", "invalid REALITY short ID"},
      {key + "=", "", "invalid REALITY public key"},
      {"+" + key.substr(1), "", "invalid REALITY public key"},
      {"/" + key.substr(1), "", "invalid REALITY public key"},
      {key + "A", "", "invalid REALITY public key"},     // 44 characters: 33 bytes
      {key.substr(1), "", "invalid REALITY public key"},  // 42 characters: 31 bytes
      {"not base64!", "", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto r = tls::RealityOptions{.PublicKey = c.public_key, .ShortID = c.short_id}.Parse();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.public_key << " " << c.short_id;
      EXPECT_EQ(r.error().Message(), c.want_err) << c.public_key << " " << c.short_id;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->ShortID, c.want_id) << c.short_id;
    EXPECT_EQ((*r)->PublicKey[0], 1);
    EXPECT_EQ((*r)->PublicKey[31], 32);
  }
  // No public key means REALITY is off, which gives a null result instead of an error.
  const tls::RealityOptions none;
  EXPECT_EQ(none.Parse().value(), nullptr);
  auto hybrid = tls::RealityOptions{.PublicKey = key, .SupportX25519MLKEM768 = true}.Parse();
  EXPECT_TRUE(hybrid.value()->SupportX25519MLKEM768);
}

TEST(TlsStream, RefusesHandshakesItCannotMakeInsteadOfAPlainOne) {
  testing::CoRunner run;
  auto [a, b] = common::net::deadline::Pipe(run.executor());
  auto ech_cfg = std::make_shared<tls::Config>();
  // The prefix 0, 1 matches the single byte after it, so the list length passes and the failure
  // comes from the config inside.
  ech_cfg->encrypted_client_hello_config_list = {0, 1, 2};
  auto reality_cfg = std::make_shared<tls::Config>();
  reality_cfg->reality = tls::RealityOptions{.PublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"}.Parse().value();

  // ECH goes to our own client, which refuses a list it cannot use before sending anything.
  auto ech = tls::Stream::Client(a, ech_cfg);
  // The two refusals come at different points: ECH lets the stream be created and fails in
  // Handshake, while REALITY fails in Client itself, although its key parsed without error.
  ASSERT_TRUE(ech.has_value()) << ech.error().Message();
  Error handshake = run.Run((*ech)->Handshake());
  ASSERT_TRUE(handshake);
  EXPECT_NE(handshake.Message().find("malformed ECHConfig"), std::string::npos) << handshake.Message();
  auto reality = tls::Stream::Client(a, reality_cfg);
  ASSERT_FALSE(reality.has_value());
  EXPECT_NE(reality.error().Message().find("REALITY"), std::string::npos);
  // Closing this end lets the read on the other end finish, so a count of zero shows that no
  // handshake bytes were sent.
  a->Close();
  std::array<std::byte, 16> buf;
  IoResult got = run.Run(b->Read(buf));
  EXPECT_EQ(got.n, 0u) << "nothing went out";
  b->Close();
}

}  // namespace
}  // namespace ferrox::component::ech
