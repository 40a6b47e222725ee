// Sniffing costs: the server name of a TLS ClientHello record (the TCP path, per connection), the
// removal of QUIC Initial protection from one 1200-byte datagram (key derivation, header
// protection, AES-GCM; per datagram while a UDP session is sniffed), and a whole QUIC sniff of a
// ClientHello spread over two Initials. Reported time is per operation.
#include <benchmark/benchmark.h>

#include "../tests/component/sniffer/hello_builder.hpp"
#include "component/sniffer/quic_initial.hpp"
#include "component/sniffer/quic_sender.hpp"
#include "component/sniffer/sniff.hpp"

namespace {

using namespace ferrox;
using testing::hello::Bytes;

// A browser-sized ClientHello (about 500 bytes with its padding extension).
const Bytes& Record() {
  static const Bytes r = testing::hello::TlsRecord(testing::hello::ClientHello("www.example.com", 300));
  return r;
}

void BM_SniffTLS(benchmark::State& state) {
  const Bytes& record = Record();
  for (auto _ : state) {
    auto host = component::sniffer::SniffTLS(record);
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_SniffTLS);

void BM_QuicInitialOpen(benchmark::State& state) {
  const Bytes packet = testing::hello::SealInitial({}, testing::hello::CryptoFrame(0, testing::hello::ClientHello("www.example.com")));
  for (auto _ : state) {
    auto opened = component::sniffer::quic::OpenInitial(packet);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_QuicInitialOpen);

void BM_QuicKeyDerivation(benchmark::State& state) {
  const Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  for (auto _ : state) {
    auto keys = component::sniffer::quic::ClientInitialKeys(component::sniffer::quic::kVersion1, dcid);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_QuicKeyDerivation);

void BM_QuicSniffTwoInitials(benchmark::State& state) {
  const Bytes hello = testing::hello::ClientHello("www.example.com", 1500);
  testing::hello::InitialSpec second;
  second.packet_number = 3;
  const Bytes a = testing::hello::SealInitial({}, testing::hello::CryptoFrame(0, std::span(hello).first(1200)));
  const Bytes b = testing::hello::SealInitial(second, testing::hello::CryptoFrame(1200, std::span(hello).subspan(1200)));
  for (auto _ : state) {
    component::sniffer::QuicPacketSender sender(nullptr, [](constant::Metadata&, const std::string&) {});
    benchmark::DoNotOptimize(sender.ReadQuicData(a));
    benchmark::DoNotOptimize(sender.ReadQuicData(b));
    if (!sender.SniffResult()) state.SkipWithError("no result");
  }
}
BENCHMARK(BM_QuicSniffTwoInitials);

}  // namespace

BENCHMARK_MAIN();
