// AES-128-GCM sealing and opening in place, 13 bytes of associated data (a TLS record's header):
// libgcrypt's GCM against ours over VAES/VPCLMULQDQ, for a full TLS record (16 KiB), a packet-
// sized frame (1,400 bytes) and a small one (64 bytes). Bytes per second count the text.
#include <vector>

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include "common/frame/aead.hpp"
#include "common/frame/gcm_vaes.hpp"

namespace {

using ferrox::common::frame::GcmVaes;

// Each BM_ wrapper at the bottom fixes an implementation and a direction, and Arg gives the text
// length. Libgcrypt and Vaes both fill their own Buffers and set up the cipher before the loop, so
// key setup stays out of the timing. One iteration then handles one whole message, with the same
// key, nonce and associated data each time.
constexpr size_t kAad = 13;

struct Buffers {
  explicit Buffers(size_t n) : key(16, std::byte{7}), nonce(12, std::byte{1}), aad(kAad, std::byte{2}), text(n) {}
  std::vector<std::byte> key, nonce, aad, text;
  std::byte tag[16] = {};
};

void Libgcrypt(benchmark::State& state, bool seal) {
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(n);
  ferrox::common::frame::InitGcrypt();
  gcry_cipher_hd_t h = nullptr;
  gcry_cipher_open(&h, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 0);
  gcry_cipher_setkey(h, b.key.data(), b.key.size());
  for (auto _ : state) {
    // GCM needs this order for each message: the nonce starts a fresh state, the associated data
    // goes in before any text, and the tag comes last.
    gcry_cipher_setiv(h, b.nonce.data(), b.nonce.size());
    gcry_cipher_authenticate(h, b.aad.data(), b.aad.size());
    if (seal) {
      // A null input with length 0 makes libgcrypt work in place. Key and nonce repeat, so the
      // keystream does too, and successive rounds flip the text between two values.
      gcry_cipher_encrypt(h, b.text.data(), n, nullptr, 0);
      gcry_cipher_gettag(h, b.tag, sizeof b.tag);
    } else {
      gcry_cipher_decrypt(h, b.text.data(), n, nullptr, 0);
      benchmark::DoNotOptimize(gcry_cipher_checktag(h, b.tag, sizeof b.tag));
    }
    // Makes the compiler assume the buffers are read here, so the writes to text and tag can't be
    // dropped.
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Vaes(benchmark::State& state, bool seal) {
  // Checked before GcmVaes is constructed, so an unsupported processor reports a skipped
  // benchmark.
  if (!GcmVaes::Usable()) {
    state.SkipWithError("this processor lacks VAES, VPCLMULQDQ or AVX-512");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  Buffers b(n);
  const GcmVaes gcm(b.key);
  for (auto _ : state) {
    if (seal) {
      gcm.Seal(b.nonce.data(), b.aad, {b.text.data(), b.text.data(), n}, b.tag);
    } else {
      benchmark::DoNotOptimize(gcm.Open(b.nonce.data(), b.aad, {b.text.data(), b.text.data(), n}, b.tag));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_LibgcryptSeal(benchmark::State& state) { Libgcrypt(state, true); }
void BM_LibgcryptOpen(benchmark::State& state) { Libgcrypt(state, false); }
void BM_VaesSeal(benchmark::State& state) { Vaes(state, true); }
void BM_VaesOpen(benchmark::State& state) { Vaes(state, false); }

BENCHMARK(BM_LibgcryptSeal)->Arg(16384)->Arg(1400)->Arg(64);
BENCHMARK(BM_VaesSeal)->Arg(16384)->Arg(1400)->Arg(64);
BENCHMARK(BM_LibgcryptOpen)->Arg(16384)->Arg(1400)->Arg(64);
BENCHMARK(BM_VaesOpen)->Arg(16384)->Arg(1400)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
