// A random number engine per thread for values that only need to vary (ids, jitter, padding).
#pragma once

#include <memory>
#include <random>

namespace ferrox {

// This thread's `Engine`, seeded from the operating system on first use. It lives on the heap: a
// thread's static thread-local block is zeroed when the thread starts, so a few KB of generator
// state kept there would cost every thread of the process, used or not.
template <class Engine>
Engine& ThreadEngine() {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) engine = std::make_unique<Engine>(std::random_device{}());
  return *engine;
}

}  // namespace ferrox
