/*
 * Builds error values as shared nodes that link to a cause or to a list of joined errors, and
 * answers questions by walking those links. A node is filled first and handed to an Error last,
 * when it becomes const, so copies can share it without a lock. System codes are turned into errno
 * values where a mapping exists, and FromErrno then picks the text and the kind.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include "base/error_text.hpp"
#include "base/os.hpp"

namespace ferrox {

Error Error::New(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view message, const Error& cause) {
  // With an empty cause there is nothing to append, so the text stays without a trailing colon.
  if (!cause) return New(std::string(message));
  return WrapText(fmt::format("{}: {}", message, cause.Message()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(text);
  // The kind stays kNone: Kind() on a wrapped timeout says kNone, while IsKind() finds kTimeout
  // one link down.
  node->cause = cause;
  return Error(std::move(node));
}

Error Error::Sentinel(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->sentinel = true;
  return Error(std::move(node));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const auto& e : errors) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  auto node = std::make_shared<Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    // The newline goes between texts only: {a, empty, b} reads a, newline, b.
    if (i) node->message += '\n';
    node->message += kept[i].Message();
  }
  node->joined = std::move(kept);
  return Error(std::move(node));
}

Error Error::FromCode(const std::error_code& code) {
  if (!code) return {};
  if (code.category() == std::generic_category()) return FromErrno(code.value());
  if (code.category() == std::system_category()) {
    // Zero is taken as no matching errno, and the code's own message is used instead.
    if (int err = os::ErrnoOfSystemError(code.value()); err != 0) return FromErrno(err);
  }
  return New(code.message());
}

Error Error::FromSystemCode(int code) {
  if (code == 0) return {};
  if (int err = os::ErrnoOfSystemError(code); err != 0) return FromErrno(err);
  return New(std::system_category().message(code));
}

// System texts in the lower-case form users see in logs ("connection refused").
static std::string ErrnoText(int err) {
  if (std::string_view stable = StableErrnoText(err); !stable.empty()) return std::string(stable);
  std::string text = std::strerror(err);
  // Only a capital with no second capital after it is lowered: "Bad address" becomes "bad
  // address", while a text starting with "RPC" stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Error::FromErrno(int err) {
  switch (err) {
    case 0:
      return {};
    case ETIMEDOUT:
      return New(ErrnoText(err), ErrorKind::kTimeout);
    case ECANCELED:
      // The shared sentinel, so the text is "canceled" and not the "operation canceled" of the
      // errno table.
      return Canceled();
    default:
      return New(ErrnoText(err));
  }
}

const Error& Error::EOF_() {
  // Made once on first use, even with several threads calling, so each call hands out the same
  // node and SameAs() can compare pointers.
  static const Error e = Sentinel("EOF", ErrorKind::kEOF);
  return e;
}
const Error& Error::UnexpectedEOF() {
  static const Error e = Sentinel("unexpected EOF", ErrorKind::kUnexpectedEOF);
  return e;
}
const Error& Error::Timeout() {
  static const Error e = Sentinel("i/o timeout", ErrorKind::kTimeout);
  return e;
}
const Error& Error::Closed() {
  static const Error e = Sentinel("use of closed network connection", ErrorKind::kClosed);
  return e;
}
const Error& Error::Canceled() {
  static const Error e = Sentinel("canceled", ErrorKind::kCanceled);
  return e;
}
const Error& Error::DeadlineExceeded() {
  static const Error e = Sentinel("deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::kNone; }

Error Error::Unwrap() const { return node_ ? node_->cause : Error{}; }

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> none;
  return node_ ? node_->joined : none;
}

// The canonical errors of the built-in kinds: as the target of Is, each matches its whole kind.
static bool IsBuiltinKind(const Error& e) {
  return e.SameAs(Error::EOF_()) || e.SameAs(Error::UnexpectedEOF()) || e.SameAs(Error::Timeout()) ||
         e.SameAs(Error::Closed()) || e.SameAs(Error::Canceled()) || e.SameAs(Error::DeadlineExceeded());
}

bool Error::Is(const Error& target) const {
  if (!target) return !node_;
  // Only the canonical errors of the built-in kinds stand for their whole kind; any other target,
  // a package's sentinel included, is matched by identity.
  const bool by_kind = IsBuiltinKind(target);
  // Follows causes in the loop and recurses only into joined errors. FromErrno(ETIMEDOUT) matches
  // Timeout() by kind, though its node and text differ; with the two swapped the kinds are not
  // compared and the answer is false.
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
    if (by_kind && n->kind == target.node_->kind) return true;
    for (const auto& j : n->joined) {
      if (j.Is(target)) return true;
    }
  }
  return false;
}

bool Error::IsKind(ErrorKind kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n->kind == kind) return true;
    for (const auto& j : n->joined) {
      if (j.IsKind(kind)) return true;
    }
  }
  return false;
}

bool Error::IsTimeout() const {
  return IsKind(ErrorKind::kTimeout) || IsKind(ErrorKind::kDeadlineExceeded);
}

Error Error::WithPayloadAny(std::any payload) const {
  auto node = std::make_shared<Node>();
  // On an empty error the copy is still a non-empty error, with no text and only the payload.
  if (node_) {
    node->message = node_->message;
    node->kind = node_->kind;
    node->cause = node_->cause;
    node->joined = node_->joined;
  }
  node->payload = std::move(payload);
  // Keep identity checks working: the original error becomes the cause of the copy.
  if (node_ && node_->sentinel) node->cause = *this;
  return Error(std::move(node));
}

}  // namespace ferrox
