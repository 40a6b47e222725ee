// The HTTP/1.1 head writer and the body streamer: a body read in three-byte pieces comes out whole
// in the framing asked for, and a cut, malformed or oversized body says which side failed.
#include <gtest/gtest.h>

#include "component/http/h1.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::http {
namespace {

// Pairs the outcome with the bytes written, because a failed copy may already have sent part of
// the body.
struct Copied {
  BodyCopy result;
  std::string written;
};

// Reads the head of `message` (a response to a GET) and streams its body framed as `framing`.
Task<Copied> CopyResponse(std::string message, BodyFraming framing, uint64_t limit = 0) {
  const Executor ex = co_await asio::this_coro::executor;
  testing::BytesConn src(ex, std::move(message));
  testing::BytesConn dst(ex, "");
  // The same buffer and parser serve both calls, so body bytes read along with the head are not
  // lost.
  InputBuffer in;
  StreamParser<false> parser;
  // Turns off the parser's own limit, leaving `limit` as the only cap. Zero sets none: the
  // 70000-byte case passes with it.
  parser.body_limit(boost::none);
  Copied out;
  out.result.read = co_await ReadHead(src, in, parser);
  // On a bad head the body is never started, and `written` stays empty.
  if (!out.result.read.ok()) co_return out;
  out.result = co_await CopyBody(&dst, framing, src, in, parser, limit);
  out.written = dst.Written();
  co_return out;
}

TEST(H1Stream, BodiesComeOutWholeInTheFramingAsked) {
  struct Case {
    std::string what;
    std::string message;
    BodyFraming framing;
    std::string written;
  };
  const std::string big(70000, 'b');  // more than one piece of the streamer
  const std::vector<Case> cases = {
      {"length to length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", BodyFraming::kLength,
       "hello world"},
      {"chunks to chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
       BodyFraming::kChunked, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"until close to chunks", "HTTP/1.1 200 OK\r\n\r\nhello", BodyFraming::kChunked, "5\r\nhello\r\n0\r\n\r\n"},
      {"chunks to until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       BodyFraming::kUntilClose, "abc"},
      {"empty to chunks", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", BodyFraming::kChunked, "0\r\n\r\n"},
      {"large length", "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + big, BodyFraming::kLength, big},
  };
  testing::CoRunner run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Copied got = run.Run(CopyResponse(c.message, c.framing));
    EXPECT_TRUE(got.result.ok()) << got.result.read.parse.message() << got.result.read.io.Message();
    if (c.framing == BodyFraming::kChunked) {
      // Pieces may be cut anywhere: compare what the chunks carry, and the last chunk.
      Copied decoded = run.Run(CopyResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + got.written,
                                            BodyFraming::kUntilClose));
      EXPECT_TRUE(decoded.result.ok());
      // The expected text is decoded the same way, so only the content counts: "hello world" in
      // two chunks equals the same text cut elsewhere.
      Copied expected = run.Run(
          CopyResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.written, BodyFraming::kUntilClose));
      EXPECT_EQ(decoded.written, expected.written);
      // The source's trailer X-T is not passed on: the output must end in a bare last chunk.
      EXPECT_TRUE(got.written.ends_with("0\r\n\r\n"));
    } else {
      EXPECT_EQ(got.written, c.written);
    }
  }
}

TEST(H1Stream, FailuresNameTheirSide) {
  testing::CoRunner run;
  // Cut short: the source ended early.
  for (std::string cut : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}) {
    // The first source has five of its ten bytes, the second lacks the last chunk. Both must show
    // as an early end on the read side, with no write error.
    Copied got = run.Run(CopyResponse(cut, BodyFraming::kChunked));
    EXPECT_TRUE(got.result.read.io.IsKind(ErrorKind::kUnexpectedEOF)) << cut;
    EXPECT_FALSE(got.result.write);
    EXPECT_FALSE(got.written.ends_with("0\r\n\r\n")) << "a cut body must not look complete";
  }
  // "zz" is not a hexadecimal chunk size, so this is a parse error and not an I/O one.
  Copied bad = run.Run(CopyResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                                    BodyFraming::kChunked));
  EXPECT_TRUE(bad.result.read.parse);
  // Eleven bytes against a limit of five: the excess is reported as a parse error on the read
  // side.
  Copied over =
      run.Run(CopyResponse("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", BodyFraming::kLength, 5));
  EXPECT_EQ(over.result.read.parse, bhttp::error::body_limit);
}

TEST(H1Stream, HeadWriter) {
  // Fields must come out in the order and spelling they were added, with the two X-Two entries
  // kept apart.
  Fields fields;
  fields.Add("Host", "a.b");
  fields.Add("X-Two", "1");
  fields.Add("x-two", "2");
  EXPECT_EQ(HeadText(RequestLine("CONNECT", "a.b:443", kHttp11), fields),
            "CONNECT a.b:443 HTTP/1.1\r\nHost: a.b\r\nX-Two: 1\r\nx-two: 2\r\n\r\n");
  EXPECT_EQ(HeadText(StatusLine(kHttp10, 502), {}), "HTTP/1.0 502 Bad Gateway\r\n\r\n");
  // An unknown status has no reason text, but the space after the code stays, as the status line's
  // grammar demands.
  EXPECT_EQ(StatusLine(kHttp11, 799), "HTTP/1.1 799 ");
}

}  // namespace
}  // namespace ferrox::component::http
