// TypedValue<T>: an atomic cell for values too large or too rich for one machine word (deadlines,
// interface names, the interface finder). A store publishes a new immutable box; readers copy the
// value out of the box they loaded, so a reader never sees a half-written T, and a replaced box
// lives on while a reader still holds it.
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/type_traits.hpp"
#include "common/atomic/json_decode.hpp"
#include "common/atomic/type.hpp"
#include "common/json/writer.hpp"

namespace ferrox::common::atomic {

namespace detail {
using ferrox::IsSharedPtr;

template <typename T>
concept JsonDecodable = requires(std::string_view json, T& v) {
  { DecodeJSON(json, v) } -> std::same_as<Error>;
};
template <typename T>
concept SelfDecoding = requires(std::string_view json, T& v) {
  { v.UnmarshalJSON(json) } -> std::same_as<Error>;
};

// Values compare with == where T has it, else with Equal (instants in different zones are equal).
template <typename T>
bool Same(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return a.Equal(b);
  }
}
}  // namespace detail

// T must be copyable, default-constructible (the zero T is what an empty cell reads as) and
// equality-comparable (CompareAndSwap). Interface-typed values are held as std::shared_ptr and
// compared by identity; the null pointer is the absent value.
template <typename T>
class TypedValue {
 public:
  // An empty cell: Load gives the zero T, LoadOk false.
  TypedValue() = default;
  // A cell holding `initial` from the start.
  explicit TypedValue(T initial) : box_(std::make_shared<const T>(std::move(initial))) {}

  T Load() const {
    auto box = Get();
    return box ? *box : T{};
  }
  std::pair<T, bool> LoadOk() const {
    auto box = Get();
    return box ? std::pair<T, bool>(*box, true) : std::pair<T, bool>(T{}, false);
  }
  void Store(T v) { Exchange(std::make_shared<const T>(std::move(v))); }
  // Returns the value replaced (the zero T when none).
  T Swap(T v) {
    auto old = Exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // Stores `new_v` only when the current value (the zero T when empty) equals `old_v`.
  bool CompareAndSwap(const T& old_v, T new_v) {
    auto fresh = std::make_shared<const T>(std::move(new_v));
    for (;;) {
      // T's comparison runs outside the lock; the swap happens only if the box it judged is
      // still the current one, else the newer box is judged again.
      auto cur = Get();
      if (!detail::Same(cur ? *cur : T{}, old_v)) return false;
      std::lock_guard lock(mu_);
      if (box_ == cur) {
        box_ = std::move(fresh);
        return true;
      }
    }
  }

  void WriteJSON(json::Writer& w) const {
    const T v = Load();
    if constexpr (detail::IsSharedPtr<T>::value) {
      if (v) {
        w.Value(*v);
      } else {
        w.Null();
      }
    } else {
      w.Value(v);
    }
  }
  std::string MarshalJSON() const {
    json::Writer w;
    WriteJSON(w);
    return w.Take();
  }
  Error UnmarshalJSON(std::string_view json) {
    return DecodeInto<T>(*this, [&](T& v) -> Error {
      if constexpr (detail::JsonDecodable<T>) {
        return DecodeJSON(json, v);
      } else {
        static_assert(detail::SelfDecoding<T>, "TypedValue<T>::UnmarshalJSON needs a JSON decoder for T");
        return v.UnmarshalJSON(json);
      }
    });
  }
  T MarshalYAML() const { return Load(); }
  template <typename Decode>
  Error UnmarshalYAML(Decode&& decode) {
    return DecodeInto<T>(*this, std::forward<Decode>(decode));
  }

 private:
  // A short lock around the pointer: the library's atomic shared pointer is itself a lock, one that
  // race detectors cannot follow.
  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return box_;
  }
  std::shared_ptr<const T> Exchange(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    box_.swap(v);
    return v;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> box_;
};

}  // namespace ferrox::common::atomic
