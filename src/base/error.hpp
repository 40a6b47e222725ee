// Error values: a message, an optional wrapped cause, a kind for identity checks, an optional typed
// payload. Errors are cheap to copy (one shared pointer) and immutable once made.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace ferrox {

class Error;
namespace detail {
struct ErrorNode;
}

// What an error is, for checks that must hold through any wrapping. Sentinels of individual
// packages are compared by identity instead (see Error::Sentinel and Is).
enum class ErrorKind : uint8_t {
  kNone = 0,       // an ordinary error: only its text and chain say what it is
  kEOF,            // the stream ended cleanly ("EOF")
  kUnexpectedEOF,  // the stream ended inside a record ("unexpected EOF")
  kTimeout,        // a deadline passed ("i/o timeout")
  kClosed,         // the object was closed before or during the operation
  kCanceled,       // the operation's context was canceled
  kDeadlineExceeded,  // the operation's context passed its deadline
  kNoSupport,      // the object does not offer the operation
};

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kNone);
  // fmt-style construction: Error::Format("dial {}: {}", addr, cause_text).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // `message` wrapped around `cause`: the text reads "message: cause" unless `text` is given whole
  // (Wrapf in the style of "%s: %w", or any text that embeds the cause's text somewhere else).
  static Error Wrap(std::string_view message, const Error& cause);
  static Error WrapText(std::string text, const Error& cause);
  // A sentinel: a process-wide error that callers compare with Is(). Define each once, as a
  // function-local static or a namespace-scope const.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kNone);
  // Several errors joined; the text is each text on its own line. Empty errors are skipped; no
  // errors at all give the empty Error.
  static Error Join(const std::vector<Error>& errors);
  // An error from a system error code, with a stable text.
  static Error FromCode(const std::error_code& code);
  static Error FromErrno(int err);
  // An error from a code of the system's own error space (std::system_category(): errno values on
  // Linux, Win32 and Windows sockets errors on Windows), with the same stable text on each.
  static Error FromSystemCode(int code);

  // Canonical errors of the common kinds.
  static const Error& EOF_();
  static const Error& UnexpectedEOF();
  static const Error& Timeout();   // "i/o timeout"
  static const Error& Closed();    // "use of closed network connection"
  static const Error& Canceled();  // "canceled"
  static const Error& DeadlineExceeded();  // "deadline exceeded"

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text, causes included.
  const std::string& Message() const;
  ErrorKind Kind() const;
  // The directly wrapped cause, or the empty error.
  Error Unwrap() const;
  // The errors of a joined error (empty for any other error).
  const std::vector<Error>& Joined() const;

  // True when this error, any error it wraps or any error it joins is `target` (by identity for
  // sentinels, by kind for the canonical kinds).
  bool Is(const Error& target) const;
  bool IsKind(ErrorKind kind) const;
  // True for deadline expiry anywhere in the chain (the "timeout" property survives wrapping).
  bool IsTimeout() const;
  bool IsEOF() const { return IsKind(ErrorKind::kEOF); }
  bool IsClosed() const { return IsKind(ErrorKind::kClosed); }

  // A copy carrying a typed payload (a path error's path, a datagram size limit …).
  template <typename T>
  Error WithPayload(T value) const {
    return WithPayloadAny(std::any(std::move(value)));
  }
  // The first payload of type T found along the chain, or nullptr.
  template <typename T>
  const T* Payload() const;

  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  using Node = detail::ErrorNode;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error WithPayloadAny(std::any payload) const;

  std::shared_ptr<const Node> node_;
};

namespace detail {
struct ErrorNode {
  std::string message;
  Error cause;
  ErrorKind kind = ErrorKind::kNone;
  bool sentinel = false;
  std::any payload;
  std::vector<Error> joined;
};
}  // namespace detail

template <typename T>
const T* Error::Payload() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

// The result of a stream or packet operation: bytes moved and an error, both possibly set.
struct IoResult {
  size_t n = 0;
  Error err;

  bool ok() const noexcept { return !err; }
};

}  // namespace ferrox

template <>
struct fmt::formatter<ferrox::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrox::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
