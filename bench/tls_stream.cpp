// Bulk transfer over loopback with TLS 1.3 and AES-128-GCM: through our TLS stream over the
// engine's TCP connections (client and server on the engine's executor) against OpenSSL on plain
// blocking sockets (one thread per side).
// Prints both rates and, last, "tls stream/openssl socket throughput ratio: R".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "pair_support.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/stream.hpp"

using namespace ferrox;
using namespace ferrox::component;
using tcp = asio::ip::tcp;

namespace {

// Each round of main moves the same number of bytes first between two blocking OpenSSL endpoints,
// then between the two ends of the engine's stream, and the best rate of each is kept. Both sides
// use one generated key pair, the same cipher suite and TLS 1.3 as the minimum, so these settings
// do not tilt the comparison. Each run opens its own sockets and io_context; only the key pair is
// carried over. Rates are handled as bytes per second until they are printed.
constexpr size_t kChunk = bench::kBulkChunk;
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

// Plain connected sockets for the OpenSSL side.
std::pair<tcp::socket, tcp::socket> SocketPair(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ioc), b(ioc);
  // The kernel completes the connection into the listen backlog, so connect returns before accept
  // is called and one thread can open both ends. The acceptor asked for port 0, so the port
  // actually chosen has to be read back here.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

double OurStream(const ca::KeyPairPtr& pair, size_t total) {
  asio::io_context ioc;
  auto [a, b] = bench::LoopbackConnPair(ioc);
  auto server_cfg = std::make_shared<tls::Config>();
  server_cfg->certificates.push_back(pair);
  server_cfg->min_version = tls::kVersionTLS13;
  server_cfg->cipher_suites = {kSuite};
  auto client_cfg = std::make_shared<tls::Config>();
  // The key pair is freshly generated and no root vouches for it, so a verifying client would
  // refuse it. OpenSSL's client does not verify by default, which keeps the two handshakes alike.
  client_cfg->insecure_skip_verify = true;
  client_cfg->min_version = tls::kVersionTLS13;
  client_cfg->cipher_suites = {kSuite};
  auto client = *tls::Stream::Client(a, client_cfg);
  auto server = *tls::Stream::Server(b, server_cfg);

  return bench::BulkRate(ioc, bench::AfterHandshake(server), bench::AfterHandshake(client), total);
}

SSL_CTX* OpensslContext(bool server, const ca::KeyPairPtr& pair) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, kSuite);
  if (server) {
    // The context takes its own references to the certificate and key; pair remains valid for the
    // other runs.
    SSL_CTX_use_certificate(ctx, pair->chain[0].get());
    SSL_CTX_use_PrivateKey(ctx, pair->key.get());
  }
  return ctx;
}

double OpensslSockets(const ca::KeyPairPtr& pair, size_t total) {
  asio::io_context ioc;
  auto [a, b] = SocketPair(ioc);
  // release() ends Asio's ownership of the descriptors, so they are closed by hand below.
  int cfd = a.release(), sfd = b.release();
  SSL_CTX* sctx = OpensslContext(true, pair);
  SSL_CTX* cctx = OpensslContext(false, pair);
  std::thread sender([&] {
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, sfd);
    if (SSL_accept(ssl) != 1) return;
    std::vector<char> chunk(kChunk, 0x5a);
    // Whole chunks are sent, so the amount is total rounded up to a multiple of kChunk and covers
    // what the reader waits for.
    for (size_t sent = 0; sent < total; sent += kChunk) {
      if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
    }
    SSL_free(ssl);
  });
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, cfd);
  double rate = 0;
  if (SSL_connect(ssl) == 1) {
    // The clock starts after the handshake, so the rate covers bulk data alone.
    auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(kChunk);
    size_t got = 0;
    while (got < total) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
    rate = static_cast<double>(got) / secs.count();
  }
  // The sender uses sctx and sfd by reference, so it must have ended before either is released.
  sender.join();
  SSL_free(ssl);
  close(cfd);
  close(sfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The default of 1024 MiB gives 1073741824 bytes; moved in one second, that prints as 1073.7
  // MB/s, because the output divides by 1e6.
  size_t total = mib * 1024 * 1024;
  auto generated = ca::NewRandomTLSKeyPair("p256");
  auto pair = *ca::X509KeyPair(generated->cert_pem, generated->key_pem);
  double ours = 0, theirs = 0;
  // Alternate the two so that drift of the machine's load affects both alike; keep the best.
  for (int i = 0; i < runs; ++i) {
    theirs = std::max(theirs, OpensslSockets(pair, total));
    ours = std::max(ours, OurStream(pair, total));
  }
  std::printf("openssl socket: %.1f MB/s\n", theirs / 1e6);
  std::printf("tls stream: %.1f MB/s\n", ours / 1e6);
  std::printf("tls stream/openssl socket throughput ratio: %.2f\n", ours / theirs);
  return 0;
}
