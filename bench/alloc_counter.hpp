// Counts heap allocations for the benchmarks that prove a path allocates nothing: malloc,
// aligned_alloc and posix_memalign are replaced (Asio allocates coroutine frames through
// aligned_alloc, so counting operator new alone would show nothing). Include it in exactly one
// source file of a benchmark executable.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_memalign(size_t, size_t);
}

namespace bench {
inline std::atomic<uint64_t> g_allocs{0};
// The same count for the calling thread alone, for paths that run on one thread while the rest of
// the process (idle I/O threads, timers) may allocate now and then.
inline thread_local uint64_t t_allocs = 0;
}

extern "C" void* malloc(size_t n) {
  bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++bench::t_allocs;
  return __libc_malloc(n);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++bench::t_allocs;
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
  bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  ++bench::t_allocs;
  *out = __libc_memalign(align, n);
  return *out ? 0 : ENOMEM;
}
