// The chunks stream data lives in, both directions: byte vectors whose growth leaves the new
// bytes uninitialised, so that room handed out for a writer to fill costs no clearing first.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace ferrox::transport::quic {

template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  // Value-initialisation (what resize does) becomes default-initialisation: none for bytes.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using StreamChunk = std::vector<std::byte, UninitAllocator<std::byte>>;

}  // namespace ferrox::transport::quic
