// The record layer of our TLS engine under bulk data, our client against our server: a large write
// leaves in full records, a batch of them per write of the connection beneath; a read takes every
// whole record that fits, whatever its buffer's size; and records of other kinds that arrive among
// the data (a key update, close_notify) are acted on in their place. Below the stream, a record
// opened partly into a reader's buffer and partly in place.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

using engine::EngineStream;
using engine::EngineStreamPtr;
using test::RunFor;

// Records the size of every write handed to the connection beneath once `logging` is set.
class WriteSizeLog : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  bool logging = false;
  std::vector<size_t> writes;

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (logging) writes.push_back(data.size());
    co_return co_await inner_->Write(data);
  }
  using WrapperConn::Write;
};

class EngineRecords : public ::testing::Test {
 protected:
  EngineRecords() {
    leaf_ = ca_.IssueLeaf();
    server_config_ = std::make_shared<Config>();
    server_config_->certificates = {ca_.KeyPairOf(leaf_)};
    // The client below only writes: a ticket it never reads would turn its close into a reset.
    server_config_->session_tickets_disabled = true;
    client_config_ = std::make_shared<Config>();
    client_config_->server_name = "localhost";
    client_config_->root_cas = ca::CertPool::New();
    client_config_->root_cas->AddCert(ca_.Root().cert);
  }

  // A client over `log` (the client's end of a fresh pair) and a server, both through the handshake.
  std::pair<EngineStreamPtr, EngineStreamPtr> Connect(std::shared_ptr<WriteSizeLog>& log) {
    auto [a, b] = test::ConnectedPair(ioc_);
    if (!a || !b) return {};
    log = std::make_shared<WriteSizeLog>(a);
    auto client = *EngineStream::Client(log, client_config_, EngineStream::PlainRecipe(*client_config_));
    auto server = *EngineStream::Server(b, server_config_);
    Error err = RunFor(ioc_, [](EngineStreamPtr c, EngineStreamPtr s) -> Task<Error> {
      using namespace asio::experimental::awaitable_operators;
      auto [ce, se] = co_await (c->Handshake() && s->Handshake());
      co_return ce ? ce : se;
    }(client, server));
    EXPECT_FALSE(err) << test::Str(err);
    return {client, server};
  }

  asio::io_context ioc_;
  test::TestCA ca_;
  test::IssuedCert leaf_;
  ConfigPtr server_config_, client_config_;
};

// A protected record carrying `n` bytes of application data, header included.
constexpr size_t RecordOf(size_t n) { return engine::kRecordHeaderSize + n + 1 + engine::kAeadTagSize; }

TEST_F(EngineRecords, LargeWritesLeaveInFullRecordsABatchPerWrite) {
  std::shared_ptr<WriteSizeLog> log;
  auto [client, server] = Connect(log);
  ASSERT_TRUE(client && server);
  constexpr size_t kFull = engine::kMaxPlaintext;
  struct Case {
    size_t write;
    std::vector<size_t> want;  // the sizes of the writes beneath
  };
  const std::vector<Case> cases = {
      {100, {RecordOf(100)}},
      // A relay chunk: three full records and the rest, in one write.
      {63 * 1024, {3 * RecordOf(kFull) + RecordOf(63 * 1024 - 3 * kFull)}},
      {150 * 1024, {4 * RecordOf(kFull), 4 * RecordOf(kFull), RecordOf(kFull) + RecordOf(150 * 1024 - 9 * kFull)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.write);
    const auto payload = test::RandomPayload(tc.write, static_cast<uint32_t>(tc.write));
    std::vector<std::byte> got(payload.size());
    log->writes.clear();
    log->logging = true;
    RunFor(ioc_, [](EngineStreamPtr c, EngineStreamPtr s, const std::vector<std::byte>& out,
                    std::vector<std::byte>& in) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto write = [&]() -> Task<void> { EXPECT_FALSE((co_await c->Write(out)).err); };
      auto read = [&]() -> Task<void> { EXPECT_FALSE((co_await common::net::ReadFull(*s, in)).err); };
      co_await (write() && read());
    }(client, server, payload, got));
    log->logging = false;
    EXPECT_EQ(log->writes, tc.want);
    EXPECT_TRUE(got == payload);
  }
  client->Close();
  server->Close();
}

TEST_F(EngineRecords, ReadsTakeWholeRecordsAndActOnOthersInTheirPlace) {
  // Whatever the reader's buffer: larger than everything, exactly one record's inner plaintext,
  // one byte short of it, smaller than a record, a byte.
  for (size_t room : {size_t{65536}, engine::kMaxPlaintext + 1, engine::kMaxPlaintext, size_t{1000}, size_t{1}}) {
    SCOPED_TRACE(room);
    std::shared_ptr<WriteSizeLog> log;
    auto [client, server] = Connect(log);
    ASSERT_TRUE(client && server);
    const auto before = test::RandomPayload(30000, 1), after = test::RandomPayload(30000, 2);
    struct Outcome {
      std::vector<std::byte> got;
      size_t first_read = 0;
      Error end;
    } out;
    RunFor(ioc_, [](EngineStreamPtr c, EngineStreamPtr s, const std::vector<std::byte>& a,
                    const std::vector<std::byte>& b, size_t room, Outcome& o) -> Task<void> {
      // Everything is sent before the server reads: data, a key update asking for the server's,
      // data under the new key, close_notify.
      EXPECT_FALSE((co_await c->Write(a)).err);
      EXPECT_FALSE(co_await c->UpdateKeys(true));
      EXPECT_FALSE((co_await c->Write(b)).err);
      EXPECT_FALSE(c->CloseWrite());
      std::vector<std::byte> buf(room);
      for (;;) {
        IoResult r = co_await s->Read(buf);
        if (o.first_read == 0) o.first_read = r.n;
        o.got.insert(o.got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        if (r.err) {
          o.end = r.err;
          break;
        }
      }
    }(client, server, before, after, room, out));
    auto want = before;
    want.insert(want.end(), after.begin(), after.end());
    EXPECT_TRUE(out.got == want) << out.got.size() << " bytes";
    EXPECT_TRUE(out.end.IsEOF()) << test::Str(out.end);
    EXPECT_TRUE(server->CloseNotifyReceived());
    // The data before the key update was all there: the first read took both of its records.
    EXPECT_EQ(out.first_read, std::min(room, before.size()));
    client->Close();
    server->Close();
  }
}

// A record opened with its inner plaintext split at `room` between a buffer and the record itself:
// wherever the cut falls (in the text, on the content type, in the padding, past the end) the text
// reads back across both places and the content type and padding are found across them too.
TEST(EngineRecordOpen, SplitsTheInnerPlaintextBetweenBufferAndRecord) {
  const auto* suite = engine::FindSuite(engine::kAes128GcmSha256);
  ASSERT_NE(suite, nullptr);
  const std::vector<uint8_t> secret(32, 7);
  struct Case {
    size_t text, padding, room;
  };
  const std::vector<Case> cases = {
      {100, 0, 0},    {100, 0, 40},  {100, 0, 100},  {100, 0, 101}, {100, 0, 5000},
      {100, 30, 100}, {100, 30, 101}, {100, 30, 115}, {100, 30, 131}, {0, 20, 0},
      {0, 20, 1},     {0, 20, 10},   {engine::kMaxPlaintext, 0, engine::kMaxPlaintext},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.text << " " << tc.padding << " " << tc.room);
    engine::RecordCipher sealer(*suite, secret, true), opener(*suite, secret, false);
    std::vector<uint8_t> text(tc.text);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>(i * 7 + 1);
    engine::RecordBuffer record;
    sealer.Seal(engine::ContentType::kApplicationData, text, tc.padding, record);
    std::vector<uint8_t> buf(tc.room);
    auto body = std::span<uint8_t>(record).subspan(engine::kRecordHeaderSize);
    auto opened = opener.Open(std::span<const uint8_t>(record).first(engine::kRecordHeaderSize), body, buf.data(), tc.room);
    ASSERT_TRUE(std::holds_alternative<engine::RecordCipher::Opened>(opened));
    const auto o = std::get<engine::RecordCipher::Opened>(opened);
    EXPECT_EQ(o.type, engine::ContentType::kApplicationData);
    ASSERT_EQ(o.length, tc.text);
    std::vector<uint8_t> got(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min(tc.room, o.length)));
    if (tc.room < o.length) got.insert(got.end(), body.begin() + static_cast<ptrdiff_t>(tc.room), body.begin() + static_cast<ptrdiff_t>(o.length));
    EXPECT_EQ(got, text);
  }
  // A record whose tag does not match fails wherever the cut falls.
  engine::RecordCipher sealer(*suite, secret, true), opener(*suite, secret, false);
  engine::RecordBuffer record;
  sealer.Seal(engine::ContentType::kApplicationData, std::vector<uint8_t>(50, 1), 0, record);
  record.back() ^= 1;
  std::vector<uint8_t> buf(20);
  auto opened = opener.Open(std::span<const uint8_t>(record).first(engine::kRecordHeaderSize),
                            std::span<uint8_t>(record).subspan(engine::kRecordHeaderSize), buf.data(), buf.size());
  ASSERT_TRUE(std::holds_alternative<engine::Fault>(opened));
  EXPECT_EQ(std::get<engine::Fault>(opened).alert, engine::AlertCode::kBadRecordMac);
}

}  // namespace
}  // namespace ferrox::component::tls
