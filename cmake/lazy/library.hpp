// Shared libraries bound on first use, for the release link (cmake/deps.cmake).
//
// A few libraries the engine's static archives reference are there for features it never or rarely
// reaches: libssh's GSSAPI login (with Kerberos, seven libraries) and GnuTLS's PKCS#11 tokens (p11-kit and
// libffi). Linked normally, each is mapped, relocated and initialised at start and stays resident.
// Instead, the link gets definitions of exactly the functions the archives call, each declared by
// the library's own header (a definition that does not match its declaration does not compile).
// On its first call a definition opens the library, looks its function up once and forwards to it;
// where the library cannot be opened it answers with the library's own failure.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

namespace ferrox::lazy {

// A shared library opened the first time one of its symbols is asked for, with RTLD_LOCAL so that
// nothing it defines takes the place of the engine's own symbols. It stays open for the process's
// lifetime. Constant-initialised, so forwarders may run before any constructor (from another
// library's initialiser). Safe from any thread.
class Library {
 public:
  constexpr explicit Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of `name` in the library, or nullptr where the library cannot be opened or lacks it.
  void* Symbol(const char* name) const {
    std::call_once(opened_, [this] { handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
    return handle_ ? ::dlsym(handle_, name) : nullptr;
  }

 private:
  const char* soname_;
  mutable std::once_flag opened_;
  mutable void* handle_ = nullptr;
};

// The implementation in `library` of the function `declared` names, typed by its declaration: looked
// up on the first call and kept. nullptr where the library or the function is missing.
template <const Library& library, auto& declared>
auto Real(const char* name) {
  using Function = decltype(&declared);
  static const Function real = reinterpret_cast<Function>(library.Symbol(name));
  return real;
}

// Calls the implementation in `library` of `declared` (named `name`) with `args`, or returns
// `fallback(args...)` where it is missing.
template <const Library& library, auto& declared, class Fallback, class... Args>
auto Forward(const char* name, Fallback fallback, Args... args) -> std::invoke_result_t<decltype(&declared), Args...> {
  if (auto real = Real<library, declared>(name)) return real(args...);
  return fallback(args...);
}

// A fallback answering `value` (a fixed failure code, nullptr) whatever the arguments.
template <auto value>
inline constexpr auto kReturns = [](auto...) { return value; };
// A fallback for functions that return nothing.
inline constexpr auto kNothing = [](auto...) {};

}  // namespace ferrox::lazy
