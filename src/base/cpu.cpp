/*
 * Reads the CPUID feature bits once, on the first call of Cpu(), and keeps them for the life of
 * the process.
 */
#include "base/cpu.hpp"

#include <cpuid.h>

#include <cstdint>

namespace ferrox::base {
namespace {

CpuFeatures Probe() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.pclmul = c & (1u << 1);
  f.popcnt = c & (1u << 23);
  f.aes = c & (1u << 25);
  if (c & (1u << 27)) {  // OSXSAVE: xgetbv may be asked
    // XCR0: SSE, AVX, opmask, ZMM0-15 upper halves, ZMM16-31.
    uint32_t xcr0 = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    // 0xe6 is bits 1, 2, 5, 6 and 7, and all must be set: 0x07 (no 512-bit state) gives false.
    f.saves_avx512_state = (xcr0 & 0xe6) == 0xe6;
  }
  // Without leaf 7 the flags set so far are kept and the rest stay false.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.avx2 = b & (1u << 5);
  f.avx512f = b & (1u << 16);
  f.avx512dq = b & (1u << 17);
  f.avx512bw = b & (1u << 30);
  f.avx512vl = b & (1u << 31);
  f.avx512vbmi = c & (1u << 1);
  f.avx512vbmi2 = c & (1u << 6);
  f.vaes = c & (1u << 9);
  f.vpclmulqdq = c & (1u << 10);
  return f;
}

}  // namespace

const CpuFeatures& Cpu() {
  static const CpuFeatures features = Probe();
  return features;
}

}  // namespace ferrox::base
