// What the processor offers beyond the baseline the build assumes, and whether the system saves
// the 512-bit vector state: read once, for the code paths that choose wide instructions at run time.
#pragma once

namespace ferrox::base {

struct CpuFeatures {
  bool aes = false, pclmul = false, popcnt = false, avx2 = false;
  bool avx512f = false, avx512dq = false, avx512bw = false, avx512vl = false;
  bool avx512vbmi = false, avx512vbmi2 = false, vaes = false, vpclmulqdq = false;
  // The system saves SSE, AVX, the opmask and all 512-bit register state across switches: without
  // it no AVX-512 instruction may run, whatever the processor offers.
  bool saves_avx512_state = false;
};

const CpuFeatures& Cpu();

}  // namespace ferrox::base
