/*
 * Opens a smux client session over a carrier connection and presents its single stream as an
 * ordinary connection. The wrapper holds the session next to the stream, so ending the connection
 * ends both.
 */
#include "transport/gost_plugin/mux_conn.hpp"

#include "common/net/wrapper_conn.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/smux.hpp"

namespace ferrox::transport::gost_plugin {
namespace {

namespace net = common::net;

class MuxConn final : public net::WrapperConn {
 public:
  MuxConn(mux::StreamPtr stream, mux::SessionPtr session) : WrapperConn(std::move(stream)), session_(std::move(session)) {}
  // Covers a connection dropped without Close; after Close it is a second call on the same
  // session.
  ~MuxConn() override { session_->Close(); }

  Error Close() override {
    // The stream goes first, while its session still runs, and its error is the one reported.
    Error err = inner_->Close();
    session_->Close();
    return err;
  }

 private:
  const mux::SessionPtr session_;
};

}  // namespace

Task<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr carrier) {
  mux::SessionOptions options;
  options.client = true;
  options.keep_alive = false;
  options.session_buffer = 4194304;
  auto session = mux::Session::Start(
      std::move(carrier), std::make_unique<mux::SmuxCodec>(mux::SmuxOptions{.version = 1, .max_frame = 32768,
                                                                            .stream_buffer = 65536}),
      options);
  auto stream = co_await session->Open();
  if (!stream) {
    session->Close();
    co_return stream.error();
  }
  co_return net::ConnPtr(std::make_shared<MuxConn>(std::move(*stream), std::move(session)));
}

}  // namespace ferrox::transport::gost_plugin
